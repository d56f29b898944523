/*
 * Tests how the connector gets an access token for an address and how its API calls use that
 * token. A refresh is expected to heed the disconnected record first, then the process-wide cache,
 * then the keychain's refresh token, which it redeems at the fake's token endpoint. The later
 * tests go through the JSON calls, where a 401 leads to one new token and one repeat. Counts of
 * requests at the fake show which of these steps really ran.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/records.h"
#include "fake_google/fake_google.h"
#include "keys/split_secret.h"

namespace qm::connectors::google::refresh_test {
namespace {

using qm::testing::FakeGoogle;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using Op = keys::MemoryKeychain::Op;

// The process's clients trust the fakes' authority, and the client is the
// fake's; each case uses addresses of its own, since the cache and the
// record of disconnected accounts live for the whole process.
class GoogleRefresh : public ::testing::Test {
 public:
  // Also called by hand between the cases of the first test, so it must set everything a new case
  // needs, including a new address and a newly registered refresh token.
  void SetUp() override {
    configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    setenv("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret, 1);
    hosts_.accounts = hosts_.oauth = hosts_.gmail = hosts_.calendar = google_.base_url();
    // The capitals are deliberate: they make the address differ from its account key, which
    // several cases rely on.
    address_ = "Ada." + random_hex(4) + "@Example.com";
    refresh_token_ = google_.mint_refresh_token(40);
    google_.add_refresh_token(refresh_token_);
  }
  // Clears the process-wide state of the current address, so it has to run before SetUp replaces
  // address_.
  void TearDown() override {
    forget_google_token(address_);
    disconnected_google_accounts().forget(address_);
    unsetenv("GOOGLE_OAUTH_CLIENT_ID");
    unsetenv("GOOGLE_OAUTH_CLIENT_SECRET");
  }
  void store_token(const std::string& token) {
    // A failed assertion here leaves only this helper; the test marks the failure and goes on.
    ASSERT_TRUE(keys::split_secret_set(*keychain_, kKeychainService, address_, token).ok());
  }
  // Each call makes a new connector, so a token that is remembered between two calls must come
  // from the shared cache and not from the object.
  GoogleConnector connector() { return GoogleConnector(hosts_, keychain_, runtime_); }

  FakeGoogle google_;
  GoogleHosts hosts_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  Runtime runtime_{1, 1};
  std::string address_;
  std::string refresh_token_;
};

// Every case is one state of cache, keychain, record or token endpoint, with the result it must
// give and the number of token requests it may cost.
TEST_F(GoogleRefresh, EachStoredStateGivesItsTokenOrItsSentence) {
  const std::string disconnected =
      " was disconnected. Ask the user to reconnect it under Connections; no other account was "
      "used";
  struct Case {
    const char* name;
    std::function<void(GoogleRefresh&)> arrange;
    // The word "token" stands for the latest token the fake issued; other text is a literal cached
    // token or an error. An @ in an error marks where the case's address goes, since that is
    // random and unknown when the table is built.
    std::string expected;  // "token" for a token, else the sentence
    size_t token_requests;
    // Whether the keychain still has an entry under the address afterwards. It is false only where
    // the case never stored one, so a failed or refused refresh must not delete the user's entry.
    bool entry_kept = true;
  };
  const std::vector<Case> cases = {
      {"redeemed, then cached", [](GoogleRefresh& t) { t.store_token(t.refresh_token_); }, "token",
       1},
      {"cached with a lower-cased key",
       [](GoogleRefresh& t) {
         t.store_token(t.refresh_token_);
         cache_google_token(account_key(t.address_), "cached-token", 3600);
       },
       "cached-token", 0},
      {"cached, about to expire",
       [](GoogleRefresh& t) {
         t.store_token(t.refresh_token_);
         // A token with 60 seconds left is already treated as too old to hand out, so a new one is
         // redeemed.
         cache_google_token(t.address_, "stale-token", 60);
       },
       "token", 1},
      {"missing", [](GoogleRefresh&) {},
       "the Google refresh token for @ is missing from the OS keychain \xE2\x80\x94 reconnect that "
       "account under Connections",
       0, false},
      {"a part of a split entry missing",
       [](GoogleRefresh& t) {
         // A token of 3000 characters is stored in parts. Removing one part leaves the main entry
         // in place, and the connector reports the same missing token as for an empty keychain.
         t.store_token(std::string(3000, 'r'));
         ASSERT_TRUE(
             t.keychain_->remove(kKeychainService, keys::part_entry_name(t.address_, 1)).ok());
       },
       "the Google refresh token for @ is missing from the OS keychain \xE2\x80\x94 reconnect that "
       "account under Connections",
       0},
      {"a split entry with a bad count",
       [](GoogleRefresh& t) {
         // The value looks like the head of a split entry but its count is not a number, so it is
         // a read error and not a missing token.
         ASSERT_TRUE(t.keychain_->set(kKeychainService, t.address_, "qm-parts:x:abc").ok());
       },
       "could not read the OS keychain", 0},
      {"the keychain refuses",
       [](GoogleRefresh& t) { t.keychain_->fail(Op::kGet, "the keyring is locked"); },
       "could not read the OS keychain", 0, false},
      {"refused by Google", [](GoogleRefresh& t) { t.store_token("revoked-elsewhere"); },
       "Google rejected the stored credentials (Token has been expired or revoked.) "
       "\xE2\x80\x94 disconnect and reconnect",
       1},
      {"an HTML page from the token endpoint",
       [](GoogleRefresh& t) {
         // The reply is a page and not JSON, so there is no error code to quote: the sentence
         // falls back to unknown_error with nothing after it.
         t.store_token(t.refresh_token_);
         auto b = t.google_.behaviour();
         b.token_html_status = 503;
         t.google_.set(b);
       },
       "Google token endpoint returned 503 Service Unavailable: unknown_error ", 1},
      {"a 200 without expires_in",
       [](GoogleRefresh& t) {
         t.store_token(t.refresh_token_);
         // Without a lifetime the token cannot be cached properly, so the reply is refused
         // although it carries an access token.
         t.google_.http().route("POST", "/token", [](const FakeRequest&) {
           return FakeReply::json(Json{{"access_token", "a"}});
         });
       },
       "invalid token response", 1},
      {"disconnected, with a token still cached",
       [](GoogleRefresh& t) {
         t.store_token(t.refresh_token_);
         // The record must win over the cache: a live token is at hand, and still neither it nor a
         // token request is used.
         cache_google_token(t.address_, "cached-token", 3600);
         disconnected_google_accounts().mark(account_key(t.address_), "2026-01-01T00:00:00+00:00");
       },
       "the Google account @" + disconnected, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework prepares the fixture once for the whole test, so each case renews it here. The
    // order matters: clean up the old address, swap the keychain, then set up the new address.
    TearDown();
    keychain_ = std::make_shared<keys::MemoryKeychain>();
    SetUp();
    // The fake itself is not replaced between cases and its log goes on growing, so only the
    // difference belongs to this case.
    const size_t before = google_.count("/token");
    c.arrange(*this);
    // Taken after arranging, because store_token writes the keychain too.
    const int sets = keychain_->calls(Op::kSet);
    auto token = connector().refresh(address_);
    std::string expected = c.expected;
    if (auto at = expected.find('@'); at != std::string::npos && expected != "token")
      expected.replace(at, 1, address_);
    if (expected == "token") {
      ASSERT_TRUE(token.ok()) << token.error().text();
      EXPECT_EQ(*token, google_.access_tokens().back());
      // The next call is answered from the cache.
      EXPECT_EQ(connector().refresh(address_).value(), *token);
    } else if (token.ok()) {
      EXPECT_EQ(*token, expected);
    } else {
      EXPECT_EQ(token.error().message, expected);
    }
    EXPECT_EQ(google_.count("/token") - before, c.token_requests);
    EXPECT_EQ(keychain_->calls(Op::kSet), sets) << "a refresh never writes the keychain";
    // Lifts the refusal that one case planted, or the check of the entry below would fail for that
    // reason alone.
    keychain_->fail(Op::kGet, std::nullopt);
    auto entry = keychain_->get(kKeychainService, address_);
    EXPECT_EQ(entry.ok() && entry->has_value(), c.entry_kept);
  }
}

TEST_F(GoogleRefresh, TheKeychainIsReadWithTheAddressAsGiven) {
  // The lower-cased spelling has to be tried first, while the cache is still empty, to show that
  // it does not find the keychain entry. After the exact address has filled the cache, the same
  // spelling succeeds without the keychain.
  store_token(refresh_token_);
  // Another spelling shares the cache entry, not the keychain entry.
  auto other = connector().refresh(account_key(address_));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message.find("is missing from the OS keychain"), std::string::npos);
  ASSERT_TRUE(connector().refresh(address_).ok());
  EXPECT_TRUE(connector().refresh(account_key(address_)).ok());
}

TEST_F(GoogleRefresh, A401IsRepeatedOnceWithAFreshToken) {
  store_token(refresh_token_);
  auto profile_calls = [&] { return google_.count("/gmail/v1/users/me/profile"); };
  const std::string url = hosts_.gmail_base() + "/profile";
  // The cached token went stale at Google: one repeat with a fresh one.
  cache_google_token(address_, "stale-at-google", 3600);
  // The cache believes this token has an hour left, so only Google's 401 can reveal that it is
  // stale.
  google_.http().expire_token("stale-at-google");
  auto once = connector().get_json(address_, url, {});
  ASSERT_TRUE(once.ok()) << once.error().text();
  EXPECT_EQ((*once)["emailAddress"], "ada@example.com");
  // The refused request and its repeat make two profile calls, with one token redeemed in between.
  EXPECT_EQ(profile_calls(), 2u);
  EXPECT_EQ(google_.count("/token"), 1u);

  // Both tokens refused: the second 401 is the API's answer, and nothing more is sent.
  google_.http().route("GET", "/gmail/v1/users/me/profile", [](const FakeRequest&) {
    return FakeReply::text(401, "{\"error\":\"Invalid Credentials\"}", "application/json");
  });
  // Each try is refused here, so the call adds two profile requests and one token request, giving
  // the totals of 4 and 2 below.
  auto twice = connector().get_json(address_, url, {{"a", "1 2"}, {"a", "3"}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message,
            "Google API returned 401 Unauthorized: {\"error\":\"Invalid Credentials\"}");
  EXPECT_EQ(profile_calls(), 4u);
  EXPECT_EQ(google_.count("/token"), 2u);
  // The repeat must carry the whole query again: both values of the repeated name stay, in order,
  // and the space is sent as a plus.
  EXPECT_EQ(google_.http().requests().back().target, "/gmail/v1/users/me/profile?a=1+2&a=3");
}

// A 200 is no success if its body is empty or cut short. For an error status the body need not be
// JSON, because it is quoted in the message as it came.
TEST_F(GoogleRefresh, ApiRepliesThatAreNotJsonAreRefused) {
  store_token(refresh_token_);
  const std::string url = google_.base_url() + "/gmail/v1/users/me/labels";
  struct Case {
    FakeReply reply;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {FakeReply::text(200, ""), "invalid API response"},
      {FakeReply::text(200, "{\"labels\":"), "invalid API response"},
      {FakeReply::text(404, "not here"), "Google API returned 404 Not Found: not here"},
  };
  for (const auto& c : cases) {
    // The handler refers to the current case, so it may only be called within this round of the
    // loop.
    google_.http().route("POST", "/gmail/v1/users/me/labels",
                         [&](const FakeRequest&) { return c.reply; });
    auto got = connector().post_json(address_, url, Json{{"name", "x"}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.sentence);
  }
  // The body is sent as compact JSON with its content type, even though the reply to it was an
  // error.
  const auto last = google_.http().requests().back();
  EXPECT_EQ(last.body, "{\"name\":\"x\"}");
  EXPECT_EQ(*last.header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace qm::connectors::google::refresh_test
