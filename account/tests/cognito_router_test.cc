/*
 * Runs the Cognito client against a local fake HTTP server, and the account service against the
 * shared account fixture. The client tests set a reply or a fault for POST /, make a call through
 * a freshly built client, and look at the request sent or at the kind of failure that comes back:
 * refused, bad_reply or unreachable. The service tests follow how a failure becomes an account
 * state, such as signed out, or stays a plain error. gtest builds a new fixture object for each
 * test, so routes set in one don't reach the next.
 */
#include <gtest/gtest.h>

#include "account/cognito.h"
#include "account_fixture.h"

namespace qm::account::cognito_router_test {

using testing::FakeReply;
using testing::FakeRequest;
using testing::FaultKind;

constexpr const char* kTokens =
    R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":60}})";

class CognitoCalls : public ::testing::Test {
 protected:
  // The tables call this again on the same path for each row, so they depend on the newest route
  // taking the place of the one before.
  void answer(FakeReply reply) {
    fake_.route("POST", "/", [reply](const FakeRequest&) { return reply; });
  }
  // Trusts the fake's own root, without which its certificate would not verify, and adds the slash
  // so that the request lands on the path answer() routes.
  CognitoClient client() {
    router::HttpSettings trust;
    trust.trusted_roots_pem = fake_.ca_pem();
    return CognitoClient(fake_.base_url() + "/", "the-client", trust);
  }
  testing::FakeHttp fake_;
};

TEST_F(CognitoCalls, RequestFormReplacesClientId) {
  // A 200 with an empty body counts as success and reads as an empty object.
  answer(FakeReply::text(200, "", "application/x-amz-json-1.1"));
  auto reply = client().call("SignUp", Json{{"ClientId", "caller's"}, {"Username", "u"}}, {});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, Json::object());
  const auto request = fake_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(*request.header("X-Amz-Target"), "AWSCognitoIdentityProviderService.SignUp");
  EXPECT_EQ(*request.header("Content-Type"), "application/x-amz-json-1.1");
  // The client's own id wins over the caller's, and the other field goes through as given.
  EXPECT_EQ(request.body, R"({"ClientId":"the-client","Username":"u"})");
}

TEST_F(CognitoCalls, RefusalsNameTheirType) {
  struct Case {
    FakeReply reply;
    const char* name;
    bool signup_closed;
  };
  auto with_header = [](FakeReply reply, std::string value) {
    reply.headers.push_back({"x-amzn-ErrorType", std::move(value)});
    return reply;
  };
  // Declared before the table because one row keeps a pointer into it. A name of exactly this
  // length is kept, while the rows of 129 letters fall back to Http400.
  const std::string longest(kMaxErrorTypeLength, 'N');
  // signup_closed is set by finding that exact lower-case text within the message, so
  // SIGNUP_CLOSED leaves it false. Message is read when message is not a string. A 302 is a
  // refusal like a 400, not an address to follow.
  const Case cases[] = {
      {FakeReply::json({{"__type", "aws#UserNotFoundException:http://x/y"}}, 400),
       "UserNotFoundException", false},
      {with_header(FakeReply::json({{"__type", "BodyName"}}, 400), "HeaderName"), "BodyName",
       false},
      {with_header(FakeReply::json({{"__type", 7}}, 400), "HeaderName:extra"), "HeaderName", false},
      {with_header(FakeReply::text(400, "x"), "Bad\x01Name"), "Http400", false},
      {FakeReply::text(502, "<html>bad gateway</html>", "text/html"), "Http502", false},
      {FakeReply::text(302, "", "text/html"), "Http302", false},
      {FakeReply::json({{"__type", "X"}, {"message", "PreSignUp failed with error signup_closed."}},
                       400),
       "X", true},
      {FakeReply::json({{"__type", "X"}, {"message", "SIGNUP_CLOSED"}}, 400), "X", false},
      {FakeReply::json({{"__type", "X"}, {"message", 1}, {"Message", "signup_closed"}}, 400), "X",
       true},
      {FakeReply::text(400, std::string(100000, '[')), "Http400", false},
      // The name is shown in a sentence: control characters or a length
      // no real name has make it none, in the body as in the header.
      {FakeReply::json({{"__type", std::string(500000, 'E')}}, 400), "Http400", false},
      {FakeReply::json({{"__type", std::string("Bad\x1b[2JName\0x", 14)}}, 400), "Http400", false},
      {with_header(FakeReply::json({{"__type", "aws#Bad\x1b[2J"}}, 400), "HeaderName"),
       "HeaderName", false},
      {FakeReply::json({{"__type", "Caf\u00e9Exception"}}, 400), "Http400", false},
      {FakeReply::json({{"__type", longest}}, 400), longest.c_str(), false},
      {FakeReply::json({{"__type", std::string(129, 'N')}}, 400), "Http400", false},
      {with_header(FakeReply::text(400, "x"), std::string(129, 'H')), "Http400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto reply = client().call("SignUp", Json::object(), {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, CognitoFailure::Kind::refused);
    EXPECT_EQ(reply.error().name, c.name);
    EXPECT_EQ(reply.error().signup_closed, c.signup_closed);
  }
}

TEST_F(CognitoCalls, HostileSuccessRepliesAreUnreadable) {
  // ExpiresIn has to be a whole number that fits uint64_t: 18446744073709551616 is one past
  // UINT64_MAX and fails, as do -1 and 1.5. A repeated AccessToken is refused rather than letting
  // the first or last one win, and text after the closing brace spoils an otherwise good reply.
  const std::string cases[] = {
      std::string(kTokens) + " trailing",
      R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":-1}})",
      R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":1.5}})",
      R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":18446744073709551616}})",
      R"({"AuthenticationResult":{"AccessToken":"a","ExpiresIn":1}})",
      R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i"}})",
      R"({"AuthenticationResult":{"AccessToken":"a","AccessToken":"b","IdToken":"i","ExpiresIn":1}})",
      R"({"AuthenticationResult":{"AccessToken":"a","IdToken":7,"ExpiresIn":1}})",
      R"({"Session":5})",
      R"({"AuthenticationResult":)",
      std::string(100000, '[') + std::string(100000, ']'),
      "[1]",
  };
  for (const std::string& body : cases) {
    // One body is 200000 characters long, so only its start goes into the failure message.
    SCOPED_TRACE(body.substr(0, 100));
    answer(FakeReply::text(200, body, "application/x-amz-json-1.1"));
    auto reply = client().refresh("r", {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, CognitoFailure::Kind::bad_reply);
  }
  // The edges that must still be read: UINT64_MAX itself, a lifetime of 0, an unknown member X,
  // and a null RefreshToken, which counts as absent.
  const std::pair<std::string, uint64_t> readable[] = {
      {R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":18446744073709551615,"X":1}})",
       UINT64_MAX},
      {R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":0,"RefreshToken":null}})",
       0},
  };
  for (const auto& [body, expires] : readable) {
    answer(FakeReply::text(200, body, "application/x-amz-json-1.1"));
    auto reply = client().refresh("r", {});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->authentication_result->expires_in, expires);
    EXPECT_FALSE(reply->authentication_result->refresh_token.has_value());
  }
  // An empty 200 is a success with nothing in it, so callers must test authentication_result
  // before reading through it.
  answer(FakeReply::text(200, "", "application/x-amz-json-1.1"));
  auto empty = client().refresh("r", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->authentication_result || empty->session || empty->challenge_name);
  // These tokens lack a RefreshToken. refresh() can do without one, as the rows above show, but
  // initiate_auth() can't.
  answer(FakeReply::text(200, kTokens, "application/x-amz-json-1.1"));
  EXPECT_EQ(client().initiate_auth("u", {}).error().kind, CognitoFailure::Kind::bad_reply);
}

TEST_F(CognitoCalls, BrokenTransportsAndTheSizeCap) {
  struct Case {
    testing::Fault fault;
    CognitoFailure::Kind kind;
  };
  // With good tokens routed, a fault that failed to take effect would show up as a success and
  // stop the test.
  answer(FakeReply::text(200, kTokens, "application/x-amz-json-1.1"));
  const Case cases[] = {
      {{FaultKind::cut_off}, CognitoFailure::Kind::unreachable},
      {{FaultKind::huge, 200, 1, {}, {}, 2u << 20}, CognitoFailure::Kind::bad_reply},
      {{FaultKind::huge, 200, 1, {}, {}, 2u << 20, false}, CognitoFailure::Kind::bad_reply},
      {{FaultKind::malformed_json}, CognitoFailure::Kind::bad_reply},
  };
  for (const Case& c : cases) {
    fake_.fault("POST", "/", c.fault);
    auto reply = client().refresh("r", {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, c.kind);
  }
  // An address that can't be parsed, and plain http to a host that isn't loopback, give the same
  // kind as a dead connection, so callers need no separate case for them.
  CognitoClient nowhere("not an address", "c", {});
  EXPECT_EQ(nowhere.refresh("r", {}).error().kind, CognitoFailure::Kind::unreachable);
  CognitoClient plain("http://example.com/", "c", {});
  EXPECT_EQ(plain.refresh("r", {}).error().kind, CognitoFailure::Kind::unreachable);
}

class AccountRouterAuth : public fixture::AccountFixture {};

TEST_F(AccountRouterAuth, BaseAddressTrimmedAndBlockedWhenSignedOut) {
  EXPECT_EQ(service_->api_base_url(), "https://127.0.0.1:9/");
  auto token = service_->access_token({});
  ASSERT_FALSE(token.ok());
  ASSERT_NE(token.error().account_blocked(), nullptr);
  EXPECT_EQ(token.error().account_blocked()->code, "unauthenticated");
  EXPECT_EQ(token.error().account_blocked()->message, "Sign in to Quenmoor.");
  sign_in("a@example.com");
  // The rebuilt service has to go to Cognito for a token and meets the 500. That is a plain
  // internal error and not an account block: an outage must not look like being signed out.
  make_service();
  cognito_.http().fault("POST", "/", {FaultKind::server_error, 500});
  auto other = service_->access_token({});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().account_blocked(), nullptr);
  EXPECT_EQ(other.error().text(), "Quenmoor's sign-in service failed (Http500). (internal)");
}

// An older token changes nothing, so a late answer to an old request can't throw away a fresh
// token, while refusing the held one makes the next access_token() fetch another. With true as the
// second argument the account is signed out whatever the token is.
TEST_F(AccountRouterAuth, RefusedTokensExpireThenSignOut) {
  sign_in("a@example.com");
  const std::string first = *service_->access_token({});
  service_->token_refused("some older token", false, {});
  EXPECT_EQ(*service_->access_token({}), first);
  service_->token_refused(first, false, {});
  const std::string second = *service_->access_token({});
  EXPECT_NE(second, first);
  service_->token_refused("not even the held one", true, {});
  // A single state in the list also shows that the two earlier refusals reported nothing.
  EXPECT_EQ(states(), (std::vector<AccountStateKind>{AccountStateKind::signed_out}));
  EXPECT_EQ(kv_->signed_out_notices(), 1u);
  EXPECT_TRUE(account_entries().empty());
  EXPECT_EQ(service_->access_token({}).error().account_blocked()->message, "Sign in to Quenmoor.");
}

TEST_F(AccountRouterAuth, NoteRefusalReportsOnlyTheBlockedStates) {
  service_->note_refusal(RouterCode::payment_required);
  service_->note_refusal(RouterCode::unauthenticated);
  service_->note_refusal(RouterCode::model_not_allowed);
  service_->note_refusal(RouterCode::unknown);
  service_->note_refusal(RouterCode::removed);
  EXPECT_EQ(states(), (std::vector<AccountStateKind>{AccountStateKind::payment_required,
                                                     AccountStateKind::removed}));
  // With the notifier cleared, a refusal must return without calling it, so the list stays at two.
  service_->set_state_notifier({});
  service_->note_refusal(RouterCode::suspended);
  EXPECT_EQ(states().size(), 2u);
}

}  // namespace qm::account::cognito_router_test
