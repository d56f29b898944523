// The Google sign-in and disconnect over the real loopback listener, the
// real HTTP client and the fake Google over TLS, with a real encrypted
// store and an in-memory keychain; the test browser plays the user's.
#include "connectors_google/connector.h"
#include "google_fixture.h"
#include "keys/split_secret.h"
#include "sign_in_steps.h"

namespace qm::desktop::google_account_test {
namespace {

namespace google = connectors::google;
using sign_in_steps::refuse_account_writes;
using sign_in_steps::replace_pair;
using GoogleAccountTest = google_testing::GoogleCommandsTest;
using qm::testing::FakeGoogle;
using qm::testing::OpenedPage;
using Op = keys::MemoryKeychain::Op;

// The em dash as UTF-8 bytes. It's joined to the sentences at run time, which keeps the letters
// after it out of the hex escapes.
constexpr const char* kDash = "\xE2\x80\x94";

// Each case sets up one condition, signs in through the dispatcher, and compares the answer, the
// browser's page, the keychain entries and the stored accounts. The loop then removes what was
// left, so the counts belong to one case alone.
TEST_F(GoogleAccountTest, SignInEndsWithItsSentenceAndLeavesOnlyWhatItMay) {
  const std::string five = FakeGoogle::all_scopes();
  struct Case {
    const char* name;
    std::function<void(GoogleAccountTest&)> arrange;
    std::string sentence;  // empty: connected
    std::string page;      // what the browser's tab shows
    size_t entries;        // keychain entries left
    bool account;          // an account stored
  };
  // A refresh token of 3000 characters is split over three keychain entries, which is why the
  // first case expects 3.
  const std::vector<Case> cases = {
      {"connected, token split over parts",
       [](GoogleAccountTest& t) { t.behave([](auto& b) { b.refresh_token_length = 3000; }); }, "",
       kGoogleConnectedPage, 3, true},
      {"declined", [](GoogleAccountTest& t) { t.behave([](auto& b) { b.decline = true; }); },
       "Google authorisation was declined in the browser (access_denied)", kGoogleDeclinedPage, 0,
       false},
      {"state mismatch",
       [](GoogleAccountTest& t) {
         // alter_ changes the URL between the app and the browser, so the redirect comes back with
         // a state this sign-in didn't issue.
         t.alter_ = [](std::string url) { return replace_pair(url, "state", "forged"); };
       },
       std::string("OAuth state mismatch ") + kDash +
           " the redirect did not come from this sign-in",
       "State mismatch.", 0, false},
      {"the challenge altered on the way",
       [](GoogleAccountTest& t) {
         t.alter_ = [](std::string url) {
           // 43 characters is the length of a real S256 challenge, so the request still looks well
           // formed. The app's verifier no longer matches it, and that shows up only when the code
           // is exchanged for tokens.
           return replace_pair(url, "code_challenge", std::string(43, 'A'));
         };
       },
       std::string("Google rejected the stored credentials (Bad Request) ") + kDash +
           " disconnect and reconnect",
       kGoogleFailedPage, 0, false},
      {"no refresh token",
       [](GoogleAccountTest& t) { t.behave([](auto& b) { b.give_refresh_token = false; }); },
       std::string("Google returned no refresh token ") + kDash +
           " the consent screen may have been dismissed",
       kGoogleFailedPage, 0, false},
      {"an HTML 400",
       [](GoogleAccountTest& t) { t.behave([](auto& b) { b.token_html_status = 400; }); },
       "Google token endpoint returned 400 Bad Request: unknown_error ", kGoogleFailedPage, 0,
       false},
      {"profile 403",
       [](GoogleAccountTest& t) { t.behave([](auto& b) { b.profile_status = 403; }); },
       "could not read the Gmail profile for the connected account", kGoogleFailedPage, 0, false},
      {"profile without an address",
       [](GoogleAccountTest& t) { t.behave([](auto& b) { b.profile_without_email = true; }); },
       "Gmail profile had no email address", kGoogleFailedPage, 0, false},
      {"keychain refused",
       [](GoogleAccountTest& t) { t.keychain_->fail(Op::kSet, "the keyring is locked"); },
       "could not store the refresh token in the OS keychain", kGoogleFailedPage, 0, false},
      // The refresh token written before the refusal stays; the next sign-in replaces it.
      {"store refused", [](GoogleAccountTest& t) { refuse_account_writes(t.db(), true); },
       "*refused*", kGoogleFailedPage, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults outlive the case that set them, so the fake's behaviour, the URL change and the
    // keychain refusal are reset before arrange adds its own.
    google_.set({});
    alter_ = nullptr;
    keychain_->fail(Op::kSet, std::nullopt);
    c.arrange(*this);
    Answer a = call("google_connect", Json::object());
    const OpenedPage page = last_page();
    sign_in_steps::expect_sign_in(a, page, c.sentence, accounts_text(), c.page);
    if (c.sentence.empty()) {
      // The tab was answered only once the account was saved and its token cached.
      EXPECT_EQ(saved_at_page_.load(), 1u);
      EXPECT_TRUE(cached_at_page_.load());
    }
    // The store has to accept writes again before the clean-up below, since removing an account is
    // a write. The clean-up ignores its results because most cases leave nothing to remove.
    refuse_account_writes(store(), false);
    EXPECT_EQ(entries().size(), c.entries);
    EXPECT_EQ(google::google_accounts(store()).size(), c.account ? 1u : 0u);
    // Clean for the next case.
    for (const auto& e : entries()) (void)keychain_->remove(google::kKeychainService, e);
    (void)store().remove_connected_account("google", "ada@example.com");
  }
}

TEST_F(GoogleAccountTest, ScopesAreStoredAsGrantedOrAsRequested) {
  const std::string prefix = "https://www.googleapis.com/auth/";
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  auto stored = google::google_accounts(store());
  ASSERT_EQ(stored.size(), 1u);
  std::string joined;
  // Joined with single spaces to compare with the fake's full scope string, so the order counts as
  // well.
  for (const auto& s : stored[0].scopes) joined += (joined.empty() ? "" : " ") + s;
  EXPECT_EQ(joined, FakeGoogle::all_scopes());
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_FALSE(stored[0].label);
  EXPECT_TRUE(stored[0].connected_at.ends_with("+00:00")) << stored[0].connected_at;

  // The answer's scope has a space at each end and a tab in the middle. Two clean entries must
  // come out, with no empty ones, and they replace the scopes of the first sign-in instead of
  // adding to them.
  behave(
      [&](auto& b) { b.scope = " " + prefix + "gmail.readonly\t" + prefix + "calendar.events "; });
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  stored = google::google_accounts(store());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].scopes,
            (std::vector<std::string>{prefix + "gmail.readonly", prefix + "calendar.events"}));
}

TEST_F(GoogleAccountTest, TheBrowserLimitEndsAWaitNobodyAnswers) {
  browser_opens_ = false;
  // The wait is cut to 300 ms for the test, yet the sentence still says 3 minutes: its text is
  // fixed and isn't worked out from this limit.
  services_->sign_in_limit = std::chrono::milliseconds(300);
  Answer a = call("google_connect", Json::object());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.value.get<std::string>(), "timed out waiting for the browser sign-in (3 minutes)");
  EXPECT_TRUE(entries().empty());
}

TEST_F(GoogleAccountTest, ABrowserThatCannotOpenIsSaidInItsOwnWords) {
  browser_refusal_ = "No application is registered as handling this file";
  Answer a = call("google_connect", Json::object());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.value.get<std::string>(),
            "could not open the browser: No application is registered as handling this file");
  EXPECT_TRUE(entries().empty());
}

TEST_F(GoogleAccountTest, TheUnconfiguredClientIsSaidBeforeAnythingOpens) {
  unsetenv("GOOGLE_OAUTH_CLIENT_ID");
  Answer a = call("google_connect", Json::object());
  ASSERT_FALSE(a.ok());
  // Only the start is compared; the rest of the sentence isn't fixed by this test.
  EXPECT_TRUE(
      a.value.get<std::string>().starts_with("Google OAuth client is not configured: fill "))
      << a.json_text();
  // pages_ is read under mu_, the lock it shares with the test browser. Empty means the missing
  // client id was noticed before a page was opened.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(pages_.empty());
}

TEST_F(GoogleAccountTest, AReconnectInOtherLetterCaseKeepsItsPlaceAndLabel) {
  behave([](auto& b) {
    b.next_emails = {"Ada@Example.com", "bob@example.com", "ada@example.com"};
  });
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  ASSERT_TRUE(store().update_connection("google", "ada@example.com", "Work", false).ok());
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  auto stored = google::google_accounts(store());
  // Two accounts and not three, because the third sign-in is matched to the first without regard
  // to case. It keeps first place and the label, takes the new spelling as its id, and is enabled
  // again.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].account_id, "ada@example.com");
  EXPECT_EQ(stored[0].email, "ada@example.com");
  EXPECT_EQ(stored[0].label, "Work");
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[1].account_id, "bob@example.com");
  // The old spelling's still-valid token went with its account.
  EXPECT_EQ(entries(), (std::vector<std::string>{"ada@example.com", "bob@example.com"}));
}

// launch::async puts each sign-in on its own thread, so both can be waiting for their redirects
// together. Which one gets which address isn't fixed, so only the counts are checked.
TEST_F(GoogleAccountTest, TwoSignInsAtOnceBothConnect) {
  behave([](auto& b) { b.next_emails = {"ada@example.com", "bob@example.com"}; });
  auto first =
      std::async(std::launch::async, [&] { return call("google_connect", Json::object()); });
  auto second =
      std::async(std::launch::async, [&] { return call("google_connect", Json::object()); });
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(google::google_accounts(store()).size(), 2u);
  EXPECT_EQ(entries().size(), 2u);
}

// The cases fix the order of a disconnect: revoke at Google, delete the keychain entries, then
// remove the account from the store. A failed revocation is passed over, while a refusal in either
// later step ends the disconnect with the account still listed.
TEST_F(GoogleAccountTest, DisconnectGoesOnWhateverGoogleAnswers) {
  struct Case {
    const char* name;
    // arrange also gets the copy of the services that the disconnect will use, so a case can point
    // it at another host without touching the fixture's own.
    std::function<void(GoogleAccountTest&, ConnectionServices&)> arrange;
    std::string account_id;
    std::string sentence;  // empty: disconnected
    size_t revoked;        // revocations Google recorded
    bool still_listed;
    size_t entries_left;
  };
  const std::vector<Case> cases = {
      {"every part gone", [](auto&, auto&) {}, " ADA@example.com ", "", 1, false, 0},
      {"revocation unreachable",
       [](auto&, ConnectionServices& s) { s.google_hosts.oauth = "https://127.0.0.1:9"; },
       "ada@example.com", "", 0, false, 0},
      {"revocation answered 500",
       [](GoogleAccountTest& t, auto&) {
         // The fake answers 500 and records no revocation, so revoked is 0 here although the
         // disconnect succeeds.
         t.google_.http().fault("POST", "/revoke", {qm::testing::FaultKind::server_error});
       },
       "ada@example.com", "", 0, false, 0},
      {"deletion refused",
       [](GoogleAccountTest& t, auto&) { t.keychain_->fail(Op::kRemove, "the keyring is locked"); },
       "ada@example.com", "could not delete the keychain entry", 1, true, 3},
      {"store refused", [](GoogleAccountTest& t, auto&) { refuse_account_writes(t.db(), true); },
       "ada@example.com", "*", 1, true, 0},
      {"an unknown id", [](auto&, auto&) {}, " nobody@example.com",
       "the Google account  nobody@example.com is not connected", 0, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_.set({});
    // The long token makes three entries, so entries_left tells the outcomes apart: 3 means none
    // was deleted, 0 means every part went.
    behave([](auto& b) { b.refresh_token_length = 3000; });
    keychain_->fail(Op::kRemove, std::nullopt);
    ASSERT_TRUE(call("google_connect", Json::object()).ok());
    // The count is taken after the sign-in and subtracted later, so only this case's disconnect is
    // measured.
    const size_t revoked_before = google_.revoked().size();
    ConnectionServices services = *services_;
    c.arrange(*this, services);
    // Called directly and not through the dispatcher, so that the altered copy of the services can
    // be passed in.
    auto done = google_disconnect(runtime_, *cell_->handle(), services, c.account_id, {});
    refuse_account_writes(store(), false);
    // A fatal failure inside the helper returns from the helper only; this macro makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(sign_in_steps::expect_disconnect(done, c.sentence));
    EXPECT_EQ(google_.revoked().size() - revoked_before, c.revoked);
    EXPECT_EQ(google::google_accounts(store()).size(), c.still_listed ? 1u : 0u);
    EXPECT_EQ(entries().size(), c.entries_left);
    // A refused disconnect gives the account its use back; a done one keeps
    // refusing tokens, without asking Google.
    google::GoogleConnector connector(services_->google_hosts, keychain_, runtime_);
    // Counted before the refresh, to show below that a disconnected account is refused without a
    // request to the token endpoint.
    const size_t token_requests = google_.count("/token");
    auto token = connector.refresh("ada@example.com");
    if (c.sentence.empty()) {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().message,
                "the Google account ada@example.com was disconnected. Ask the user to reconnect it "
                "under Connections; no other account was used");
      EXPECT_EQ(google_.count("/token"), token_requests);
    } else if (c.entries_left > 0) {
      EXPECT_TRUE(token.ok()) << token.error().text();
    } else {
      // The entry went before the store refused: once the cached token has
      // gone, the missing-token sentence.
      EXPECT_TRUE(token.ok()) << token.error().text();
      // The cached token would go on answering, so it's dropped to make refresh look in the
      // keychain, where the entries are already gone.
      google::forget_google_token("ada@example.com");
      token = connector.refresh("ada@example.com");
      ASSERT_FALSE(token.ok());
      EXPECT_NE(token.error().message.find("is missing from the OS keychain"), std::string::npos);
    }
    // Lets the closing disconnect delete entries again. It uses the fixture's unaltered services,
    // so a case that ended in a refusal leaves no account for the next one.
    keychain_->fail(Op::kRemove, std::nullopt);
    (void)google_disconnect(runtime_, *cell_->handle(), *services_, "ada@example.com", {});
  }
}

TEST_F(GoogleAccountTest, AReconnectAfterADisconnectWorksAgain) {
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  Answer gone = call("google_disconnect", Json{{"accountId", "ada@example.com"}});
  ASSERT_TRUE(gone.ok()) << gone.json_text();
  // The answer lists the accounts that remain, here none.
  EXPECT_EQ(gone.json_text(), "{\"accounts\":[]}");
  ASSERT_TRUE(call("google_connect", Json::object()).ok());
  // Without this the token cached by the sign-in could answer. Dropping it makes refresh use the
  // newly stored refresh token, and shows that the new sign-in ended the refusal left by the
  // disconnect.
  google::forget_google_token("ada@example.com");
  google::GoogleConnector connector(services_->google_hosts, keychain_, runtime_);
  auto token = connector.refresh("ada@example.com");
  ASSERT_TRUE(token.ok()) << token.error().text();
}

}  // namespace
}  // namespace qm::desktop::google_account_test
