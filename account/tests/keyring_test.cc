/*
 * Stores a session's refresh token in a real keyring, then rebuilds the account service and checks
 * that it can carry on from the stored entries and remove them at sign-out.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "account_fixture.h"

namespace qm::account::keyring_test {

// The session secret in a real gnome-keyring on a private bus
// (account.libsecret); skipped elsewhere.
class AccountKeyring : public fixture::AccountFixture {
 protected:
  // The skip returns before the base SetUp() runs. make_service() has to follow the keychain swap,
  // or the service would not be built on the new one.
  void SetUp() override {
    if (std::getenv("QM_LIBSECRET_TEST") == nullptr) {
      GTEST_SKIP() << "runs under dbus-run-session (account.libsecret)";
    }
    fixture::AccountFixture::SetUp();
    service_keychain_ = std::make_shared<keys::LibsecretKeychain>();
    make_service();
  }
};

TEST_F(AccountKeyring, ARebuiltServiceRefreshesFromTheSplitEntries) {
  // A token this long is split: the head entry starts with qm-parts:3: and a further entry has #1
  // after its name. session_keychain() joins them again.
  cognito_.set_refresh_token_length(3000);
  sign_in("k@example.com");
  auto stored = session_keychain(service_keychain_)->get("sub-k@example.com");
  ASSERT_TRUE(stored.ok()) << stored.error().full_text();
  EXPECT_EQ(stored->value_or(""), cognito_.refresh_token_of("k@example.com"));
  auto head = service_keychain_->get(kSessionService, "sub-k@example.com");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->value_or("").rfind("qm-parts:3:", 0), 0u);
  // The new service has to get the token from the keyring, and one request must be enough.
  make_service();
  const size_t before = cognito_.http().request_count();
  auto token = service_->refresh({});
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_TRUE(cognito_.live_access_token(*token));
  EXPECT_EQ(cognito_.http().request_count(), before + 1);
  ASSERT_TRUE(service_->sign_out_command({}).ok());
  EXPECT_FALSE(service_keychain_->get(kSessionService, "sub-k@example.com")->has_value());
  EXPECT_FALSE(service_keychain_->get(kSessionService, "sub-k@example.com#1")->has_value());
}

}  // namespace qm::account::keyring_test
