// The Microsoft sign-in and disconnect over the real loopback listeners,
// the real HTTP client and the fake Microsoft over TLS, with a real
// encrypted store and an in-memory keychain; the test browser plays the
// user's.
#include <thread>

#include "connectors_common/loopback.h"
#include "connectors_microsoft/connector.h"
#include "keys/split_secret.h"
#include "microsoft_fixture.h"
#include "sign_in_steps.h"

namespace qm::desktop::microsoft_account_test {
namespace {

namespace microsoft = connectors::microsoft;
using sign_in_steps::refuse_account_writes;
using sign_in_steps::replace_pair;
using MicrosoftSignIn = microsoft_testing::MicrosoftCommandsTest;
using MicrosoftDisconnect = microsoft_testing::MicrosoftCommandsTest;
using qm::testing::FakeMicrosoft;
using qm::testing::OpenedPage;
using Form = FakeMicrosoft::IdTokenForm;
using Op = keys::MemoryKeychain::Op;
using namespace std::chrono_literals;

// Runs the connect, status and disconnect commands against a fake Microsoft and checks the answer,
// the browser's page, the keychain entries, the stored accounts and the cached token. Both suite
// names are aliases of one fixture. Two tests walk tables of cases: each round resets the fake and
// the injected faults, arranges its own, runs the command and then removes what is left, because
// the cases share one store, keychain and token cache. The last test fixes the order of a refresh
// and a disconnect by watching how many wait for the token lock.
constexpr const char* kDash = "\xE2\x80\x94";
// The consent_required case expects this text twice: as the command's sentence and, with a closing
// remark added, as the page in the tab.
constexpr const char* kAdmin =
    "Your IT admin needs to approve Quenmoor before this Microsoft account can connect. Ask them "
    "to approve Quenmoor for your organisation in the Microsoft Entra admin centre, then connect "
    "again.";

// Whether this machine has ::1 to listen on (some containers have none;
// the sign-in then listens on 127.0.0.1 alone).
bool has_ipv6_loopback() {
  // ::1 is added to a listener that is already bound, so the answer is false if either step fails.
  auto probe = connectors::bind_loopback();
  return probe.ok() && connectors::add_ipv6_loopback_listener(*probe);
}

// Gives a rewrite of the first "localhost" in a URL, 9 being the length of that word: with
// "[::1]", localhost:5000/cb becomes [::1]:5000/cb. A URL without the word comes back unchanged.
qm::testing::Alter reached_on(const std::string& host) {
  return [host](std::string url) {
    const auto at = url.find("localhost");
    return at == std::string::npos ? url : url.replace(at, 9, host);
  };
}

TEST_F(MicrosoftSignIn, EachWayItEndsWithItsSentenceAndLeavesOnlyWhatItMay) {
  const std::string failed = kMicrosoftFailedPage;
  struct Case {
    const char* name;
    std::function<void(MicrosoftSignIn&)> arrange;
    std::string sentence;  // empty: connected
    std::string page;      // what the browser's tab shows
    size_t entries;        // keychain entries left
    std::string account;   // the stored account's id, if any
  };
  const std::string id = MicrosoftSignIn::default_id();
  // Turns an id_token form into an arrange step. The form is captured by value because the step
  // runs in the loop, long after this call has returned.
  const auto form = [](Form f) {
    return [f](MicrosoftSignIn& t) { t.behave([f](auto& b) { b.id_token_form = f; }); };
  };
  // A case that connects leaves one account and its keychain entries: one for a short token, three
  // for the 3000-character one. A case that fails leaves no account and no entry, except where the
  // store refuses after the keychain was written.
  const std::vector<Case> cases = {
      {"through ::1",
       [](MicrosoftSignIn& t) {
         // On a machine without ::1 the case keeps the default route and must still connect.
         if (has_ipv6_loopback()) t.via_ = reached_on("[::1]");
       },
       "", kMicrosoftConnectedPage, 1, id},
      {"through 127.0.0.1", [](MicrosoftSignIn& t) { t.via_ = reached_on("127.0.0.1"); }, "",
       kMicrosoftConnectedPage, 1, id},
      {"a token long enough to be split",
       [](MicrosoftSignIn& t) { t.behave([](auto& b) { b.refresh_token_length = 3000; }); }, "",
       kMicrosoftConnectedPage, 3, id},
      {"consent_required",
       [](MicrosoftSignIn& t) {
         // The error name decides here: the description carries AADSTS65004, which in the next
         // case gives a different sentence, yet consent_required leads to the one about the admin.
         t.behave([](auto& b) {
           b.decline_error = "consent_required";
           b.decline_description = "AADSTS65004: whatever follows";
         });
       },
       kAdmin, std::string(kAdmin) + " You can close this tab.", 0, ""},
      {"AADSTS65004",
       [](MicrosoftSignIn& t) {
         // access_denied alone does not choose the sentence. With AADSTS65004 in the description
         // the user gets the consent-screen wording; the case after this one has the same error
         // without the code and gets the general wording.
         t.behave([](auto& b) {
           b.decline_error = "access_denied";
           b.decline_description = "AADSTS65004: User declined to consent.\r\nTrace ID: 1";
         });
       },
       "Microsoft access was declined on the consent screen.",
       "Microsoft access was declined on the consent screen. You can close this tab.", 0, ""},
      {"two lines matching no row",
       [](MicrosoftSignIn& t) {
         // Just the first line of the description is quoted, trimmed at both ends: " The user
         // cancelled. " becomes "The user cancelled." and the trace line is dropped.
         t.behave([](auto& b) {
           b.decline_error = "access_denied";
           b.decline_description = " The user cancelled. \r\nTrace ID: 1";
         });
       },
       "Microsoft sign-in was declined in the browser (access_denied: The user cancelled.)",
       kMicrosoftDeclinedPage, 0, ""},
      {"state mismatch",
       [](MicrosoftSignIn& t) {
         t.alter_ = [](std::string url) { return replace_pair(url, "state", "forged"); };
       },
       std::string("OAuth state mismatch ") + kDash +
           " the redirect did not come from this sign-in",
       "State mismatch.", 0, ""},
      {"the challenge altered on the way",
       [](MicrosoftSignIn& t) {
         // A SHA-256 challenge is 32 bytes, which is 43 characters in base64url without padding.
         // The replacement keeps that length, so it is wrong in value and not in shape, and the
         // mismatch shows when the code is exchanged.
         t.alter_ = [](std::string url) {
           return replace_pair(url, "code_challenge", std::string(43, 'A'));
         };
       },
       std::string("Microsoft rejected the stored credentials (AADSTS501481: The Code_Verifier "
                   "does not match the code_challenge.) ") +
           kDash + " disconnect and reconnect",
       failed, 0, ""},
      {"an HTML 500",
       [](MicrosoftSignIn& t) { t.behave([](auto& b) { b.token_html_status = 500; }); },
       "Microsoft token endpoint returned 500 Internal Server Error: unknown_error ", failed, 0,
       ""},
      {"no refresh token",
       [](MicrosoftSignIn& t) { t.behave([](auto& b) { b.give_refresh_token = false; }); },
       std::string("Microsoft returned no refresh token ") + kDash +
           " the offline_access permission may have been refused",
       failed, 0, ""},
      {"no id_token",
       [](MicrosoftSignIn& t) { t.behave([](auto& b) { b.give_id_token = false; }); },
       "Microsoft returned no id_token", failed, 0, ""},
      {"an id_token with padding", form(Form::padded), "", kMicrosoftConnectedPage, 1, id},
      {"an id_token with one dot", form(Form::one_dot), "", kMicrosoftConnectedPage, 1, id},
      {"an id_token without a dot", form(Form::no_dot), "the id_token is not a JWT", failed, 0, ""},
      {"an id_token with bits left over", form(Form::trailing_bits),
       "the id_token payload is not base64url", failed, 0, ""},
      {"an id_token payload not JSON", form(Form::not_json), "the id_token payload is not JSON",
       failed, 0, ""},
      {"an id_token payload an array", form(Form::array), "the id_token payload is not JSON",
       failed, 0, ""},
      {"no oid: the profile's id",
       [](MicrosoftSignIn& t) {
         // Without an oid the account id is built from the profile's id in lower case, a dot and
         // the tenant id, so "Profile-ID" gives an id that starts with "profile-id.".
         t.behave([](auto& b) {
           b.identity.oid.reset();
           b.identity.profile_id = "Profile-ID";
         });
       },
       "", kMicrosoftConnectedPage, 1, "profile-id.9188040d-6c67-4c5b-b112-36a304b66dad"},
      {"no tid", [](MicrosoftSignIn& t) { t.behave([](auto& b) { b.identity.tid.reset(); }); },
       "Microsoft's id_token had no tenant id", failed, 0, ""},
      {"profile 403", [](MicrosoftSignIn& t) { t.behave([](auto& b) { b.profile_status = 403; }); },
       "could not read the Microsoft profile for the connected account", failed, 0, ""},
      {"keychain refused",
       [](MicrosoftSignIn& t) { t.keychain_->fail(Op::kSet, "the keyring is locked"); },
       "could not store the refresh token in the OS keychain", failed, 0, ""},
      // The credential written before the refusal stays; the next sign-in replaces it.
      {"store refused", [](MicrosoftSignIn& t) { refuse_account_writes(t.db(), true); },
       "*refused*", failed, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The behaviour, URL changes and keychain fault of the previous case are cleared first;
    // arrange then adds this case's own, so the order matters.
    fake_.set({});
    alter_ = nullptr;
    via_ = nullptr;
    keychain_->fail(Op::kSet, std::nullopt);
    c.arrange(*this);
    Answer a = call("microsoft_connect", Json::object());
    const OpenedPage page = last_page();
    sign_in_steps::expect_sign_in(a, page, c.sentence, status_text(), c.page);
    if (c.sentence.empty()) {
      // The tab was answered only once the account was saved.
      EXPECT_EQ(saved_at_page_.load(), 1u);
      // A successful connect also leaves an access token in the cache, so the first use of the
      // account need not refresh.
      EXPECT_TRUE(microsoft::cached_microsoft_token(c.account));
    }
    // Lifted after each case, whether or not it was set, since the refusal would also stop the
    // clean-up below from removing the account.
    refuse_account_writes(store(), false);
    EXPECT_EQ(entries().size(), c.entries);
    const auto stored = microsoft::microsoft_accounts(store());
    ASSERT_EQ(stored.size(), c.account.empty() ? 0u : 1u);
    if (!c.account.empty()) {
      EXPECT_EQ(stored[0].account_id, c.account);
      // The address keeps Microsoft's letter case.
      EXPECT_EQ(stored[0].email, "Ada.Lovelace@contoso.example");
      // Even when the token is split over three entries, the first one listed is named by the bare
      // account id.
      EXPECT_EQ(entries()[0], c.account);
    }
    // Clean for the next case.
    for (const auto& e : entries()) (void)keychain_->remove(microsoft::kKeychainService, e);
    for (const auto& s : stored) {
      (void)store().remove_connected_account("microsoft", s.account_id);
      // The token cache is reached through free functions and not through the fixture, so a token
      // left here could satisfy the cache check of a later case.
      microsoft::forget_token(s.account_id);
    }
  }
}

TEST_F(MicrosoftSignIn, ScopesAreStoredAsGrantedOrAsRequested) {
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  auto stored = microsoft::microsoft_accounts(store());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].scopes.size(), 8u);
  EXPECT_EQ(stored[0].scopes[3], "User.Read");
  // The time is stored in UTC with a numeric offset, not with a "Z".
  EXPECT_TRUE(stored[0].connected_at.ends_with("+00:00")) << stored[0].connected_at;
  // Runs of spaces and spaces at the ends must not produce empty scopes: this string gives exactly
  // two. The reconnect also replaces the eight scopes stored earlier and does not merge with them.
  behave([](auto& b) { b.scope = " Mail.Send    Calendars.ReadWrite "; });
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  stored = microsoft::microsoft_accounts(store());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].scopes, (std::vector<std::string>{"Mail.Send", "Calendars.ReadWrite"}));
}

TEST_F(MicrosoftSignIn, TheBrowserLimitEndsAWaitNobodyAnswers) {
  // With no browser to follow the sign-in URL no redirect arrives, so the shortened limit is what
  // ends the wait.
  browser_opens_ = false;
  services_->sign_in_limit = 300ms;
  Answer a = call("microsoft_connect", Json::object());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.value.get<std::string>(), kMicrosoftTimedOut);
  EXPECT_TRUE(entries().empty());
}

TEST_F(MicrosoftSignIn, ALabelledDisabledAccountIsReconnectedInItsPlace) {
  FakeMicrosoft::Identity other;
  other.oid = "22222222-0000-4000-8000-000000000002";
  other.mail = "bob@fabrikam.example";
  // The first two connects take these identities in turn. The third finds none left and gets the
  // default one again, which is the first account.
  behave([&](auto& b) { b.next_identities = {FakeMicrosoft::Identity{}, other}; });
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  const std::string id = default_id();
  // Gives the account a label and switches it off, so that the reconnect has something to keep and
  // something to undo.
  ASSERT_TRUE(store().update_connection("microsoft", id, "Work", false).ok());
  const std::string before = microsoft::microsoft_accounts(store())[0].connected_at;
  // The two connect times are compared below, and the pause keeps them from falling on the same
  // instant.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  auto stored = microsoft::microsoft_accounts(store());
  ASSERT_EQ(stored.size(), 2u);
  // The reconnect updates the row where it stands: place and label are kept, the account is
  // enabled again and the time is new. Bob's account stays second.
  EXPECT_EQ(stored[0].account_id, id);
  EXPECT_EQ(stored[0].label, "Work");
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_NE(stored[0].connected_at, before);
  EXPECT_EQ(stored[1].email, "bob@fabrikam.example");
  // One entry for each account: the reconnect overwrote the first credential and did not add a
  // third.
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(MicrosoftSignIn, WithoutARegistrationNothingIsBoundAndDisconnectStillWorks) {
  const std::string id = default_id();
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  // An id made of blanks counts as no registration, just as an empty one would.
  services_->microsoft.client_id = " \t";
  // Counted before the refused connect, so that an equal count afterwards shows that Microsoft was
  // not contacted.
  const size_t requests = fake_.http().request_count();
  Answer a = call("microsoft_connect", Json::object());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.value.get<std::string>(), microsoft::kNotSetUp);
  EXPECT_EQ(fake_.http().request_count(), requests);
  {
    // The pages are shared with the code that plays the browser, hence the lock. The one page is
    // from the first connect; the refused one opened none.
    std::lock_guard lock(mu_);
    EXPECT_EQ(pages_.size(), 1u);
  }
  EXPECT_EQ(call("microsoft_status", Json::object()).json_text(), status_text(false));
  Answer gone = call("microsoft_disconnect", Json{{"accountId", id}});
  ASSERT_TRUE(gone.ok()) << gone.json_text();
  EXPECT_EQ(gone.json_text(), "{\"configured\":false,\"accounts\":[]}");
  EXPECT_TRUE(entries().empty());
}

TEST_F(MicrosoftSignIn, AReconnectAfterADisconnectWorksAgain) {
  const std::string id = default_id();
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  ASSERT_TRUE(call("microsoft_disconnect", Json{{"accountId", id}}).ok());
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  // Without this the token cached by the reconnect would answer. Dropping it makes the connector
  // refresh from the keychain, which shows that the reconnect lifted the refusal left by the
  // disconnect.
  microsoft::forget_token(id);
  microsoft::MicrosoftConnector connector(services_->microsoft, keychain_, runtime_);
  auto token = connector.access_token(id);
  ASSERT_TRUE(token.ok()) << token.error().text();
}

TEST_F(MicrosoftDisconnect, GoesAsFarAsItMayAndGivesTheAccountBackOnFailure) {
  // The end of the connector's sentence; the check below puts the account id in front, so the
  // leading space matters.
  const std::string disconnected =
      " was disconnected. Ask the user to reconnect it under Connections; no other account was "
      "used";
  struct Case {
    const char* name;
    std::function<void(MicrosoftDisconnect&)> arrange;
    std::string account_id;  // as passed; "@" for the id
    std::string sentence;    // empty: disconnected
    bool still_listed;
    size_t entries_left;
  };
  // Each case starts with one account whose token takes three keychain entries. Three left means
  // that the disconnect removed none; none left with the account still listed means that the
  // entries went before the store refused, which is the order the disconnect keeps.
  const std::vector<Case> cases = {
      {"every part gone, id trimmed and in other case", [](auto&) {}, " UPPER ", "", false, 0},
      {"no keychain entry left to delete",
       [](MicrosoftDisconnect& t) {
         // Empties the keychain before the disconnect, which must treat an entry that is already
         // gone as success.
         for (const auto& e : t.entries())
           (void)t.keychain_->remove(microsoft::kKeychainService, e);
       },
       "@", "", false, 0},
      {"deletion refused",
       [](MicrosoftDisconnect& t) { t.keychain_->fail(Op::kRemove, "the keyring is locked"); }, "@",
       "could not delete the keychain entry", true, 3},
      {"store refused", [](MicrosoftDisconnect& t) { refuse_account_writes(t.db(), true); }, "@",
       "*", true, 0},
      {"an unknown id", [](auto&) {}, " nobody.tenant",
       "the Microsoft account  nobody.tenant is not connected", true, 3},
      {"a Google account's id",
       [](MicrosoftDisconnect& t) {
         // The id does exist in the store, but under google, so the refusal shows that the lookup
         // goes by provider as well as by id.
         ASSERT_TRUE(
             t.db()
                 .save_connected_account(
                     {"google", "ada@example.com", "ada@example.com", std::nullopt, {}, "t", true})
                 .ok());
       },
       "ada@example.com", "the Microsoft account ada@example.com is not connected", true, 3},
  };
  const std::string id = default_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set({});
    behave([](auto& b) { b.refresh_token_length = 3000; });
    // Cleared before the connect, so that the refusal left by the previous case cannot touch this
    // case's sign-in; arrange sets it again where it is wanted.
    keychain_->fail(Op::kRemove, std::nullopt);
    ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
    c.arrange(*this);
    // A known id is matched after trimming and without regard to case. An unknown one is quoted in
    // the error just as it was passed, which is why that case's sentence has two spaces before
    // "nobody.tenant".
    std::string passed = c.account_id == "@" ? id : c.account_id;
    if (passed == " UPPER ") {
      passed = " " + id + " ";
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char may hold.
      for (char& ch : passed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    auto done = microsoft_disconnect(runtime_, *cell_->handle(), *services_, passed, {});
    refuse_account_writes(store(), false);
    // A fatal failure inside the helper would return from the helper alone; the wrapper makes it
    // end the test too.
    ASSERT_NO_FATAL_FAILURE(sign_in_steps::expect_disconnect(done, c.sentence));
    // Counts Microsoft accounts alone, so the row saved by the Google case does not disturb the
    // number.
    EXPECT_EQ(microsoft::microsoft_accounts(store()).size(), c.still_listed ? 1u : 0u);
    EXPECT_EQ(entries().size(), c.entries_left);
    // A refused disconnect gives the account its use back; a done one keeps
    // refusing tokens, without asking Microsoft.
    microsoft::MicrosoftConnector connector(services_->microsoft, keychain_, runtime_);
    // Taken before the token is asked for, so that a refresh sent for a disconnected account would
    // show as one more post.
    const size_t posts = fake_.count(FakeMicrosoft::kTokenPath);
    auto token = connector.access_token(id);
    if (c.sentence.empty()) {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().message, "the Microsoft account " + id + disconnected);
      EXPECT_EQ(fake_.count(FakeMicrosoft::kTokenPath), posts);
    } else if (c.entries_left > 0) {
      EXPECT_TRUE(token.ok()) << token.error().text();
    } else {
      // The entry went before the store refused: once the cached token has
      // gone, the missing-token sentence.
      EXPECT_TRUE(token.ok()) << token.error().text();
      microsoft::forget_token(id);
      token = connector.access_token(id);
      ASSERT_FALSE(token.ok());
      EXPECT_NE(token.error().message.find("is missing from the OS keychain"), std::string::npos);
    }
    // With the fault cleared, a second disconnect takes away whatever the case left behind, so the
    // next connect starts from nothing.
    keychain_->fail(Op::kRemove, std::nullopt);
    (void)microsoft_disconnect(runtime_, *cell_->handle(), *services_, id, {});
    (void)store().remove_connected_account("google", "ada@example.com");
    // Done last, because the disconnect above may mark the id as disconnected again. The set of
    // marks is reached through a free function, and the other cases and tests use the same default
    // id.
    microsoft::disconnected_microsoft_accounts().forget(id);
  }
}

// A refresh waiting for the lock when the disconnect starts fails with the
// disconnected sentence and sends nothing; the disconnect, which waits
// behind it, goes through.
TEST_F(MicrosoftDisconnect, ARefreshWaitingForTheLockIsRefusedUnsent) {
  const std::string id = default_id();
  ASSERT_TRUE(call("microsoft_connect", Json::object()).ok());
  // A cached token would be returned without a refresh, and the call would then never queue for
  // the lock.
  microsoft::forget_token(id);
  const size_t posts = fake_.count(FakeMicrosoft::kTokenPath);
  // Held by the test so that the refresh and the disconnect both have to queue behind it.
  auto held = microsoft::microsoft_token_lock().acquire({});
  ASSERT_TRUE(held);
  microsoft::MicrosoftConnector connector(services_->microsoft, keychain_, runtime_);
  auto refresh = std::async(std::launch::async, [&] { return connector.access_token(id); });
  while (microsoft::microsoft_token_lock().waiting() < 1) std::this_thread::sleep_for(1ms);
  // Started only after the waiting count has reached 1, which puts the refresh first in the queue;
  // the loop below waits for 2, so both are queued before the lock is released.
  auto gone = std::async(std::launch::async, [&] {
    return microsoft_disconnect(runtime_, *cell_->handle(), *services_, id, {});
  });
  while (microsoft::microsoft_token_lock().waiting() < 2) std::this_thread::sleep_for(1ms);
  // The refresh now runs first and still fails as disconnected. The disconnect must therefore mark
  // the account before it waits for the lock, and the refresh must look at the mark after it gets
  // the lock.
  held.reset();
  auto token = refresh.get();
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().message.find(" was disconnected."), std::string::npos);
  ASSERT_TRUE(gone.get().ok());
  // Neither the refused refresh nor the disconnect posted to the token endpoint.
  EXPECT_EQ(fake_.count(FakeMicrosoft::kTokenPath), posts);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace qm::desktop::microsoft_account_test
