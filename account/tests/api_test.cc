/*
 * Tests the account API client from URL building and error parsing up to whole calls against a
 * fake server. The first tests call api_url and api_error_from_reply directly. The others use the
 * AccountApi fixture, which signs a user in and then sends requests through service_->call_api.
 * They queue replies or faults on the fake, make a call, and compare the result with the requests
 * received, the states reported and what is left in the store. Replies must be queued before the
 * call that is to receive them.
 */
#include <gtest/gtest.h>

#include "account/api.h"
#include "account_fixture.h"
#include "fake_account/fake_account_api.h"

namespace qm::account::api_test {

using router::HttpMethod;
using testing::FakeReply;
using testing::Fault;
using testing::FaultKind;

// Segments are joined to the base path after the base is trimmed and its trailing slash dropped,
// and a query or fragment of the base stays behind the new path. Inside a segment "/" becomes %2F,
// so "a/b c" remains one level. "." and ".." are left out rather than resolved: members followed
// by ".." still ends in /members, not one level up. An empty segment is kept as a double slash.
TEST(AccountApiUrl, SegmentsUnderTheBaseAddress) {
  struct Case {
    const char* base;
    std::vector<std::string> segments;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.example.com", {"v1", "me"}, "https://api.example.com/v1/me"},
      {"https://api.example.com/", {"v1", "me"}, "https://api.example.com/v1/me"},
      {"  https://api.example.com/api/ \n", {"v1", "me"}, "https://api.example.com/api/v1/me"},
      {"https://api.example.com/api", {"v1", "me"}, "https://api.example.com/api/v1/me"},
      {"https://api.example.com/api/?k=v#f",
       {"v1", "me"},
       "https://api.example.com/api/v1/me?k=v#f"},
      {"https://api.example.com",
       {"v1", "me", "invites", "a/b c", "accept"},
       "https://api.example.com/v1/me/invites/a%2Fb%20c/accept"},
      {"https://api.example.com", {"v1", "x", "?#%+"}, "https://api.example.com/v1/x/%3F%23%25+"},
      {"https://api.example.com",
       {"v1", "x", "\"<>\\^`{}\x01\x7f"},
       "https://api.example.com/v1/x/%22%3C%3E%5C%5E%60%7B%7D%01%7F"},
      {"https://api.example.com", {"v1", "x", "é"}, "https://api.example.com/v1/x/%C3%A9"},
      {"https://api.example.com",
       {"v1", "me", "invites", "", "accept"},
       "https://api.example.com/v1/me/invites//accept"},
      {"https://api.example.com",
       {"v1", "org", "members", ".."},
       "https://api.example.com/v1/org/members"},
      {"https://api.example.com",
       {"v1", "org", ".", "members"},
       "https://api.example.com/v1/org/members"},
  };
  for (const auto& c : cases) {
    auto url = api_url(c.base, c.segments);
    ASSERT_TRUE(url.ok()) << c.base;
    EXPECT_EQ(*url, c.url) << c.base;
  }
  // None of these is an address with a host to send to: two are blank, one has no scheme, one is
  // mailto and one is a bare path. They all give the same not_configured error.
  for (const char* base : {"", "   ", "not a url", "mailto:a@example.com", "/v1"}) {
    auto url = api_url(base, {"v1", "me"});
    ASSERT_FALSE(url.ok()) << base;
    EXPECT_EQ(
        url.error().to_json(),
        R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})");
  }
}

TEST(AccountApiUrl, RefusalsWithoutAReadableBodyFollowTheStatus) {
  // Without a readable error body the status alone picks the word: 401, 404 and 429 have their
  // own, and the other statuses here fall back to internal.
  const std::pair<int, const char*> cases[] = {{401, "unauthenticated"},  {404, "not_found"},
                                               {429, "too_many_streams"}, {402, "internal"},
                                               {403, "internal"},         {502, "internal"}};
  for (const auto& [status, word] : cases) {
    const AccountError e = api_error_from_reply(status, "<html>nope</html>");
    EXPECT_EQ(e.word(), word) << status;
    EXPECT_EQ(e.message, "Quenmoor's servers returned an error (" + std::to_string(status) + ").");
  }
  // With a readable body the server's code and message replace those derived from the status.
  const AccountError read =
      api_error_from_reply(409, R"({"error":{"code":"last_admin","message":"Keep one."}})");
  EXPECT_EQ(read.to_json(), R"({"code":"last_admin","message":"Keep one."})");
  // A code the client does not know becomes "unknown", which keeps it apart from the "internal" of
  // an unreadable body.
  EXPECT_EQ(api_error_from_reply(400, R"({"error":{"code":"brand_new","message":"M"}})").word(),
            "unknown");
}

// The service's own message reaches the screen: only what shows, capped.
TEST(AccountApiUrl, TheServicesMessageIsShownAsVisibleTextOnly) {
  using namespace std::string_literals;
  const auto reply = [](const std::string& message) {
    return "{\"error\":{\"code\":\"last_admin\",\"message\":" + to_json_text(Json(message)) + "}}";
  };
  // The ellipsis counts towards the cap: one character fewer of the message is kept to make room
  // for it.
  const std::string cut = std::string(kMaxShownServiceMessage - 1, 'a') + "\u2026";
  // Runs of white space shrink to one space, and control or invisible characters vanish. Only the
  // ESC byte of a colour sequence goes, so its "[31m" stays as text. U+0085 counts as white space
  // and leaves a space, while U+009B leaves nothing. The s suffix keeps the text after a NUL.
  const struct {
    const char* name;
    std::string message;
    std::string shown;
  } cases[] = {
      {"plain", "Keep one admin.", "Keep one admin."},
      {"NUL, ESC and a bell", "Keep\0 one\x1b[31m admin\a."s, "Keep one[31m admin."},
      {"line breaks and tabs", "Keep\r\n\n\tone   admin.", "Keep one admin."},
      {"invisible characters", "Ke\u200bep one\u2066 admin.\ufeff", "Keep one admin."},
      {"C1 controls", "Keep\u0085one\u009b admin.", "Keep one admin."},
      {"60,000 characters", std::string(60000, 'a'), cut},
      {"nothing visible", "\0\x1b\u200b"s, "Quenmoor's servers returned an error (409)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The code survives even when nothing of the message is visible; only the text falls back to
    // the status sentence.
    const AccountError e = api_error_from_reply(409, reply(c.message));
    EXPECT_EQ(e.word(), "last_admin");
    EXPECT_EQ(e.message, c.shown);
  }
}

class AccountApi : public fixture::AccountFixture {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which builds the service from it. The blanks check that
    // trimming also works on a whole call.
    api_base_ = " " + api_.base_url() + " ";
    fixture::AccountFixture::SetUp();
    sign_in("a@example.com");
  }
  template <class T>
  Result<T, AccountError> call(HttpMethod method, std::vector<std::string> segments,
                               std::optional<std::string> body = std::nullopt) {
    return service_->call_api<T>(method, segments, body, {});
  }
  std::vector<testing::FakeRequest> api_requests() {
    std::vector<testing::FakeRequest> out;
    // Keeps only requests below the API's own path, so the counts in the tests leave out other
    // traffic.
    for (auto& r : api_.http().requests())
      if (r.path.starts_with("/api/")) out.push_back(r);
    return out;
  }
  // Replaces the next answers to GET me; times says how many, which matters when the client
  // repeats a request.
  void reply_me(FakeReply reply, int times = 1) { api_.reply_next("GET", "me", reply, times); }

  // As a member of the derived class it is built after cognito_ and destroyed before it, so its
  // reference stays valid.
  testing::FakeAccountApi api_{cognito_};
};

TEST_F(AccountApi, HeadersInTheirOrderAndTheBodyDigest) {
  api_.make_org("a@example.com", "Harbour");
  auto member = call<Me>(HttpMethod::patch, {"v1", "org"}, R"({"name":"Dock"})");
  ASSERT_TRUE(member.ok()) << member.error().text();
  EXPECT_EQ(member->account_name, "Dock");
  auto me = call<Me>(HttpMethod::get, {"v1", "me"});
  ASSERT_TRUE(me.ok()) << me.error().text();
  const auto requests = api_requests();
  ASSERT_EQ(requests.size(), 2u);
  // Collects just the headers the client sets itself, in the order they arrived, because the
  // comparison below checks the order as well as the names.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers)
    if (name.starts_with("x-") || name.starts_with("X-") || name == "Content-Type")
      names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-quenmoor-client", "x-amz-content-sha256",
                                             "Content-Type", "X-Quenmoor-Authorization"}));
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].body, R"({"name":"Dock"})");
  EXPECT_EQ(requests[1].header("Content-Type"), nullptr) << "no body, no type";
  // The digest header is sent without a body too, unlike Content-Type.
  EXPECT_EQ(*requests[1].header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Searching from position 0 and expecting 0 makes this a prefix check, since the rest of the
  // token varies.
  EXPECT_EQ(requests[1].header("X-Quenmoor-Authorization")->rfind("Bearer access-", 0), 0u);
}

TEST_F(AccountApi, ARefusedTokenIsRenewedOnceWithTheSameBodyBytes) {
  api_.make_org("a@example.com", "Harbour");
  api_.add_member("b@example.com", "sub-b", "member");
  const std::string old_token = *service_->refresh({});
  // The pool forgets the token while the service still holds it, so the first request is refused
  // and the client has to renew it.
  cognito_.drop_access_token(old_token);
  const std::string body = R"({"role":"admin"})";
  auto member = call<Member>(HttpMethod::patch, {"v1", "org", "members", "sub-b"}, body);
  ASSERT_TRUE(member.ok()) << member.error().text();
  EXPECT_EQ(member->role, Role::admin);
  const auto requests = api_requests();
  // Exactly two: the refused request and its repeat. The body must be the same bytes both times,
  // and only the token may differ.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].body, body);
  EXPECT_EQ(*requests[0].header("X-Quenmoor-Authorization"), "Bearer " + old_token);
  EXPECT_NE(*requests[1].header("X-Quenmoor-Authorization"), "Bearer " + old_token);
  EXPECT_EQ(cognito_.operations().back(), "InitiateAuth") << "renewed through the pool";
  EXPECT_TRUE(service_->held_session({}).has_value()) << "still signed in";
  // A renewal that works is invisible to the listener. Signing in during SetUp reports no state
  // either, or the list would not be empty.
  EXPECT_TRUE(states().empty());
}

TEST_F(AccountApi, ASecondRefusalSignsOutWithoutAThirdRequest) {
  // Even a 401 whose body names a blocking code is a refused token.
  reply_me(FakeReply::json(Json{{"error", {{"code", "suspended"}, {"message", "Gone."}}}}, 401), 5);
  auto me = call<Me>(HttpMethod::get, {"v1", "me"});
  ASSERT_FALSE(me.ok());
  // The caller gets the server's own code and message, yet the state reported is signed_out and
  // not suspended, because a 401 is about the token.
  EXPECT_EQ(me.error().to_json(), R"({"code":"suspended","message":"Gone."})");
  EXPECT_EQ(api_requests().size(), 2u);
  EXPECT_EQ(states(), std::vector<AccountStateKind>{AccountStateKind::signed_out});
  EXPECT_FALSE(service_->held_session({}).has_value());
  // Signing out also clears the stored identity and leaves one notice, so a restart does not bring
  // the session back.
  EXPECT_EQ(kv_->value(kActiveSub), std::nullopt);
  EXPECT_EQ(kv_->signed_out_notices(), 1u);
  auto again = call<Me>(HttpMethod::get, {"v1", "me"});
  EXPECT_EQ(again.error().to_json(),
            R"({"code":"unauthenticated","message":"Sign in to Quenmoor."})");
  EXPECT_EQ(api_requests().size(), 2u) << "nothing sent without a session";
}

// The state follows the code in the body, not the status: a 429 with limit_reached reports one,
// while a 429 with plain text does not. Only suspended, payment_required, removed and
// limit_reached report a state here. A 302 is treated as an error and not followed.
TEST_F(AccountApi, RefusalsAndTheStatesTheyReport) {
  struct Case {
    FakeReply reply;
    const char* error;
    std::vector<AccountStateKind> states;
  };
  const auto body = [](const char* code, int status) {
    return FakeReply::json(Json{{"error", {{"code", code}, {"message", "Said so."}}}}, status);
  };
  const Case cases[] = {
      {body("suspended", 403),
       R"({"code":"suspended","message":"Said so."})",
       {AccountStateKind::suspended}},
      {body("payment_required", 402),
       R"({"code":"payment_required","message":"Said so."})",
       {AccountStateKind::payment_required}},
      {body("removed", 403),
       R"({"code":"removed","message":"Said so."})",
       {AccountStateKind::removed}},
      {body("limit_reached", 429),
       R"({"code":"limit_reached","message":"Said so."})",
       {AccountStateKind::limit_reached}},
      {body("last_admin", 409), R"({"code":"last_admin","message":"Said so."})", {}},
      {body("what_is_this", 400), R"({"code":"unknown","message":"Said so."})", {}},
      {FakeReply::text(402, "<html>pay</html>", "text/html"),
       R"({"code":"internal","message":"Quenmoor's servers returned an error (402)."})",
       {}},
      {FakeReply::text(403, ""),
       R"({"code":"internal","message":"Quenmoor's servers returned an error (403)."})",
       {}},
      {FakeReply::text(429, "slow down"),
       R"({"code":"too_many_streams","message":"Quenmoor's servers returned an error (429)."})",
       {}},
      {FakeReply::text(404, ""),
       R"({"code":"not_found","message":"Quenmoor's servers returned an error (404)."})",
       {}},
      {FakeReply::text(502, "<html><body>Bad gateway</body></html>", "text/html"),
       R"({"code":"internal","message":"Quenmoor's servers returned an error (502)."})",
       {}},
      {FakeReply::text(302, ""),
       R"({"code":"internal","message":"Quenmoor's servers returned an error (302)."})",
       {}},
  };
  for (const auto& c : cases) {
    {
      // The notifier appends under the same mutex. Without the clearing, states of earlier cases
      // would count towards this one.
      std::lock_guard lock(states_mutex_);
      states_.clear();
    }
    // One queued reply is enough, since none of these statuses is 401 and only a refused token
    // leads to a second request.
    reply_me(c.reply);
    auto me = call<Me>(HttpMethod::get, {"v1", "me"});
    ASSERT_FALSE(me.ok()) << c.error;
    EXPECT_EQ(me.error().to_json(), c.error);
    EXPECT_EQ(states(), c.states) << c.error;
  }
}

TEST_F(AccountApi, SuccessBodiesMustBeTheRecord) {
  const std::string unreadable =
      R"({"code":"internal","message":"Quenmoor's servers sent a reply this version can't read."})";
  // All arrive with status 200, so only the body can fail: empty, null, missing fields, text after
  // the object, cut-off JSON, 100,000 nested arrays, and 9 MiB of blanks (9 << 20 is 9,437,184
  // bytes). The nested arrays are balanced, so it is their depth or their type that must be
  // refused without exhausting the stack.
  const FakeReply cases[] = {
      FakeReply::text(200, ""),
      FakeReply::text(200, "null"),
      FakeReply::text(200, "{}"),
      FakeReply::text(200, R"({"sub":"s"} trailing)"),
      FakeReply::text(200, "{\"sub\":"),
      FakeReply::text(200, std::string(100000, '[') + std::string(100000, ']')),
      FakeReply::text(200, std::string(9u << 20, ' ')),
  };
  for (const auto& reply : cases) {
    reply_me(reply);
    auto me = call<Me>(HttpMethod::get, {"v1", "me"});
    ASSERT_FALSE(me.ok());
    EXPECT_EQ(me.error().to_json(), unreadable) << reply.body.substr(0, 40);
  }
  // The calls that answer nothing take an empty body or null, never {}.
  api_.make_org("a@example.com", "Harbour");
  // Two invites, so that each accepted form of an empty answer is tried on a deletion of its own.
  api_.add_invite("x@example.com");
  api_.add_invite("y@example.com");
  EXPECT_TRUE(call<NoContent>(HttpMethod::delete_, {"v1", "org", "invites", "x@example.com"}).ok());
  api_.reply_next("DELETE", "org/invites/y@example.com", FakeReply::text(200, " null "));
  EXPECT_TRUE(call<NoContent>(HttpMethod::delete_, {"v1", "org", "invites", "y@example.com"}).ok());
  // An empty object is refused even here, so a record sent by mistake is not taken for success.
  api_.reply_next("DELETE", "org/invites/z@example.com", FakeReply::json(Json::object()));
  auto object = call<NoContent>(HttpMethod::delete_, {"v1", "org", "invites", "z@example.com"});
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error().to_json(), unreadable);
}

TEST_F(AccountApi, BrokenTransports) {
  const std::string network =
      R"({"code":"network","message":"Quenmoor's servers couldn't be reached. Check your internet connection and try again."})";
  // The connection breaks off during the reply, which counts as a network problem and not as an
  // unreadable reply.
  api_.http().fault("GET", api_.path("me"), Fault{FaultKind::cut_off});
  EXPECT_EQ(call<Me>(HttpMethod::get, {"v1", "me"}).error().to_json(), network);
  Fault huge{FaultKind::huge};
  // An oversized reply did arrive from the servers, so it is reported as internal and not as
  // network.
  huge.bytes = 9u << 20;
  api_.http().fault("GET", api_.path("me"), huge);
  EXPECT_EQ(call<Me>(HttpMethod::get, {"v1", "me"}).error().word(), "internal");
  // A body that never ends runs into the request limit: the servers were
  // slow, not out of reach.
  request_limit_ = std::chrono::milliseconds(600);
  // The limit is read when the service is built, so it needs a new one. Data every 100 ms keeps
  // the connection busy, which shows that the 600 ms cover the whole request and not just a silent
  // gap.
  make_service();
  Fault endless{FaultKind::endless};
  endless.interval = std::chrono::milliseconds(100);
  api_.http().fault("GET", api_.path("me"), endless);
  EXPECT_EQ(
      call<Me>(HttpMethod::get, {"v1", "me"}).error().to_json(),
      R"({"code":"network","message":"Quenmoor's servers didn't answer in time. Try again."})");
  // A base the client cannot use fails before any token is asked for.
  api_base_ = "mailto:x@example.com";
  make_service();
  // Counted after the restart and compared after the call, so a token request made in between
  // would show.
  const size_t pool_requests = cognito_.operations().size();
  EXPECT_EQ(call<Me>(HttpMethod::get, {"v1", "me"}).error().word(), "not_configured");
  EXPECT_EQ(cognito_.operations().size(), pool_requests);
}

TEST_F(AccountApi, TheSessionViewAsksNoNetwork) {
  const auto text = [](const SessionView& v) {
    // Each flag prints as 1 or 0, so "11" is enabled and signed in, and "10" is enabled but signed
    // out. A dash marks a missing value, which keeps it apart from an empty one.
    return std::to_string(v.enabled) + std::to_string(v.signed_in) + " " + v.email.value_or("-") +
           " " + v.sub.value_or("-");
  };
  const std::string sub = cognito_.sub_of("a@example.com");
  EXPECT_EQ(text(*service_->session_view({})), "11 a@example.com " + sub);
  // After a restart, offline, with the token long expired: the stored sign-in counts.
  advance(std::chrono::hours(100));
  // The new address leads away from the fake API, and the service made next has to find the
  // sign-in in the store and keychain.
  api_base_ = "https://127.0.0.1:9/";
  make_service();
  const size_t requests = cognito_.operations().size();
  EXPECT_EQ(text(*service_->session_view({})), "11 a@example.com " + sub);
  ASSERT_TRUE(kv_->set(kActiveEmail, "").ok());
  ASSERT_TRUE(kv_->remove(kActiveEmail).ok());
  // The two blanks show that the email is present but empty; a missing one would print a dash.
  EXPECT_EQ(text(*service_->session_view({})), "11  " + sub) << "no stored address: empty text";
  // The secret deleted outside the application: the identity is forgotten.
  for (const auto& [key, value] : keychain_->entries())
    ASSERT_TRUE(keychain_->remove(key.first, key.second).ok());
  // Looking at the view is what notices the missing secret and clears the stored sub. Unlike a
  // refused token, this reports no state.
  EXPECT_EQ(text(*service_->session_view({})), "10 - -");
  EXPECT_EQ(kv_->value(kActiveSub), std::nullopt);
  EXPECT_EQ(cognito_.operations().size(), requests);
  EXPECT_TRUE(states().empty()) << "no event";
  kv_->fail(true);
  // A store that cannot be read is an error and must not pass for being signed out.
  EXPECT_EQ(service_->session_view({}).error().word(), "internal");
}

}  // namespace qm::account::api_test
