/*
 * Checks what router_post and the account service do together when the router refuses a request.
 * The fake router plays back scripted refusals, and the fake sign-in service counts the calls that
 * follow. A refused token is renewed once and the request repeated; a second refusal signs the
 * account out, while a demand for payment is only reported and leaves the session in place.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "fake_router/fake_router.h"
#include "router-client/router.h"

namespace qm::account::router_post_test {

using testing::ScriptedReply;

class AccountRouterPost : public fixture::AccountFixture {
 protected:
  void SetUp() override {
    fixture::AccountFixture::SetUp();
    // Set before make_service() so that the service is built with the fake router's address.
    api_base_ = router_.base_url();
    make_service();
    router::HttpSettings settings;
    // The two root certificates are joined so that one client accepts both fakes.
    settings.trusted_roots_pem = router_.ca_pem() + cognito_.http().ca_pem();
    settings.total_timeout = std::chrono::seconds(30);
    client_ = std::make_unique<router::HttpClient>(settings);
  }
  static ScriptedReply refusal(const char* code) {
    // Comparing with a std::string compares the text; two plain pointers would compare addresses.
    // Codes other than unauthenticated get status 402.
    return ScriptedReply::with_status(
        code == std::string("unauthenticated") ? 401 : 402,
        std::string(R"({"error":{"code":")") + code + R"(","message":"no"}})",
        {{"content-type", "application/json"}, {"x-quenmoor-error", code}});
  }
  std::string sent_token(size_t i) {
    // The header is looked up in this local list, so the text is returned as a copy. A request
    // without the header gives an empty string.
    const auto requests = router_.requests();
    const std::string* header = requests.at(i).header("X-Quenmoor-Authorization");
    return header != nullptr ? *header : std::string();
  }
  testing::FakeRouter router_{testing::FakeRouterOptions{true}};
  std::unique_ptr<router::HttpClient> client_;
};

TEST_F(AccountRouterPost, RefreshedOnceThenSignedOutAfterASecondRefusal) {
  sign_in("a@example.com");
  const std::string first = *service_->refresh({});
  router_.push(refusal("unauthenticated"));
  router_.push(refusal("unauthenticated"));
  const size_t cognito_before = cognito_.http().request_count();
  auto reply = router::router_post(*client_, *service_, "/v1/test", "application/json", "{}", {});
  ASSERT_FALSE(reply.ok());
  ASSERT_EQ(router_.request_count(), 2u);
  EXPECT_EQ(sent_token(0), "Bearer " + first);
  EXPECT_NE(sent_token(1), "Bearer " + first);
  // Skips the seven characters of "Bearer " to leave the bare token.
  EXPECT_TRUE(cognito_.live_access_token(sent_token(1).substr(7)));
  // One refresh, then the revocation of the sign-out.
  EXPECT_EQ(cognito_.http().request_count(), cognito_before + 2);
  EXPECT_EQ(cognito_.operations().back(), "RevokeToken");
  EXPECT_EQ(states(), (std::vector<AccountStateKind>{AccountStateKind::signed_out}));
  EXPECT_FALSE(kv_->value(kActiveSub).has_value());
  EXPECT_EQ(kv_->signed_out_notices(), 1u);
}

TEST_F(AccountRouterPost, PaymentRequiredIsReportedAndTheSessionKept) {
  sign_in("a@example.com");
  router_.push(refusal("payment_required"));
  auto reply = router::router_post(*client_, *service_, "/v1/test", "application/json", "{}", {});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(states(), (std::vector<AccountStateKind>{AccountStateKind::payment_required}));
  EXPECT_TRUE(kv_->value(kActiveSub).has_value());
}

}  // namespace qm::account::router_post_test
