/*
 * Checks the client's side of talking to the router, first the helpers that work on plain values,
 * then router_post as a whole. For the latter, a test queues replies on a FakeRouter, posts with a
 * FakeAuth that supplies the tokens, and looks at the result, the requests received and what the
 * auth object was told. A failed post holds either a RouterError, for refusals and sign-in
 * trouble, or an HttpFailure, for the transport. Replies are used in the order they were pushed,
 * so they must be queued before the post that needs them.
 */
#include "router-client/router.h"

#include <gtest/gtest.h>

#include "base/ascii.h"

#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::router::router_test {
namespace {

using testing::FakeAuth;
using testing::FakeRouter;
using testing::ScriptedReply;

HttpHeaders headers(std::vector<HttpHeader> list) { return HttpHeaders{std::move(list)}; }

TEST(RouterClient, UrlHostAndDigest) {
  // All trailing slashes of the base are dropped before the path is added, so the address gets
  // exactly one slash at the joint.
  FakeAuth slashes("https://router.example.com///");
  EXPECT_EQ(router_url(slashes, "/v1/client-report"),
            "https://router.example.com/v1/client-report");
  // A path in the base is kept in front of the added one. The port stays in the address but is
  // left out of the host.
  FakeAuth plain("https://router.example.com:8443/base");
  EXPECT_EQ(router_url(plain, "/v1/x"), "https://router.example.com:8443/base/v1/x");
  EXPECT_EQ(router_host(plain), "router.example.com");
  // An address that cannot be parsed gives an empty host rather than an error.
  EXPECT_EQ(router_host(FakeAuth("not a url")), "");
  // The well-known SHA-256 values of the empty text and of "abc", which also fix the form as
  // lower-case hex.
  EXPECT_EQ(body_sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(body_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RouterClient, ClientHeaderNamesTheRunningPlatform) {
  // Written out in full, so a new version or a build for another platform needs a change here and
  // in the header test further down.
  EXPECT_EQ(client_header_value(), "0.12.0 linux-x86_64");
}

TEST(RouterClient, CodesReadWholeWordsCaseSensitively) {
  EXPECT_EQ(router_code_from_text("too_many_streams"), RouterCode::too_many_streams);
  // Case counts: "Removed" is not the word "removed", and falls back to unknown as any other
  // strange text does.
  EXPECT_EQ(router_code_from_text("Removed"), RouterCode::unknown);
  EXPECT_EQ(router_code_from_text(""), RouterCode::unknown);
  EXPECT_EQ(router_code_from_text("unknown"), RouterCode::unknown);
  // Takes each code to its word and back. This relies on the values running without gaps from zero
  // and on unknown being the last; a code placed after it would not be checked.
  for (int i = 0; i <= static_cast<int>(RouterCode::unknown); ++i) {
    const auto code = static_cast<RouterCode>(i);
    EXPECT_EQ(router_code_from_text(router_code_word(code)), code);
  }
}

TEST(RouterClient, RequestIdsAndErrorCodesFromHeaders) {
  struct Case {
    std::string value;
    std::optional<std::string> id;
  };
  // An id is accepted with letters, digits and hyphens, up to 64 characters, after blanks and tabs
  // around it are removed. The cases at 64 and 65 mark the limit; an underscore, a byte outside
  // ASCII or an empty value leaves no id at all.
  for (const auto& c : std::vector<Case>{{"Abc-123", "Abc-123"},
                                         {"  req-9 \t", "req-9"},
                                         {"a_b", std::nullopt},
                                         {std::string(64, 'a'), std::string(64, 'a')},
                                         {std::string(65, 'a'), std::nullopt},
                                         {"", std::nullopt},
                                         {"id\xc3\xa9", std::nullopt}}) {
    EXPECT_EQ(router_request_id(headers({{"X-Quenmoor-Request-Id", c.value}})), c.id) << c.value;
  }
  EXPECT_EQ(router_request_id(headers({})), std::nullopt);

  // The header has three outcomes: a known word gives its code, an empty or strange word gives
  // unknown and so still counts as a refusal, and a value with bytes outside ASCII is treated as
  // if the header were absent.
  EXPECT_EQ(router_error_code(headers({{"x-quenmoor-error", " removed "}})), RouterCode::removed);
  EXPECT_EQ(router_error_code(headers({{"x-quenmoor-error", ""}})), RouterCode::unknown);
  EXPECT_EQ(router_error_code(headers({{"x-quenmoor-error", "nonsense"}})), RouterCode::unknown);
  EXPECT_EQ(router_error_code(headers({{"x-quenmoor-error", "removed\xff"}})), std::nullopt);
  EXPECT_EQ(router_error_code(headers({})), std::nullopt);
}

TEST(RouterClient, ErrorBodies) {
  EXPECT_EQ(
      read_error_body(R"( {"error":{"code":"suspended","message":"Paused.","extra":[1]},"x":2} )"),
      "Paused.");
  // The code has to be present and a string, but need not be a word the client knows; only the
  // message is returned.
  EXPECT_EQ(read_error_body(R"({"error":{"code":"whatever","message":"m"}})"), "m");
  // The error part comes first and is well formed, yet the 100000 nested arrays after it make the
  // whole body unreadable. The depth also shows that parsing does not run out of stack.
  EXPECT_EQ(read_error_body(R"({"error":{"code":"c","message":"m"},"x":)" +
                            std::string(100000, '[') + std::string(100000, ']') + "}"),
            std::nullopt);
  // Reading is strict: a missing or mistyped field, a repeated key at either level, or text after
  // the object gives nothing, even where a usable message could be picked out.
  for (
      const char* unreadable : {
          R"({"error":{"message":"m"}})",
          R"({"error":{"code":5,"message":"m"}})",
          R"({"error":{"code":"internal"}})",
          R"({"error":{"code":"internal","message":"m","message":"n"}})",
          R"({"error":{"code":"internal","message":"m"}} trailing)",
          R"({"error":{"code":"internal","message":"m"},"error":{"code":"internal","message":"m"}})",
          R"({"error":"text"})",
          "plain text",
          "",
      }) {
    EXPECT_EQ(read_error_body(unreadable), std::nullopt) << unreadable;
  }
}

TEST(RouterClient, DisplayTexts) {
  // A refusal is shown with its source in front and its code in parentheses, while a blocked
  // account below shows the bare message.
  EXPECT_EQ((RouterRefusal{RouterCode::too_many_streams, "Slow down.", {}}.text()),
            "Quenmoor's servers: Slow down. (too_many_streams)");
  EXPECT_EQ(RouterError::blocked({"removed", "You were removed.", "r1"}).text(),
            "You were removed.");
  EXPECT_EQ(server_error_text(403), "Quenmoor's servers returned an error (403).");
  // Having no sign-in is expressed as a blocked account, so callers handle it the same way as a
  // block that came from the router.
  const RouterError sign_in = sign_in_required();
  ASSERT_NE(sign_in.account_blocked(), nullptr);
  EXPECT_EQ(sign_in.account_blocked()->code, "unauthenticated");
  EXPECT_EQ(sign_in.text(), "Sign in to Quenmoor to chat.");
}

TEST(RouterClient, TokenOnlyOverHttpsOrLoopback) {
  EXPECT_TRUE(may_carry_token("https://router.example.com/v1/x"));
  EXPECT_TRUE(may_carry_token("http://127.0.0.1:8080/v1/x"));
  EXPECT_TRUE(may_carry_token("http://localhost/v1/x"));
  EXPECT_TRUE(may_carry_token("http://[::1]:9/v1/x"));
  EXPECT_FALSE(may_carry_token("http://router.example.com/v1/x"));
  // This host only begins like the loopback address and belongs to someone else, so comparing the
  // start of the name would not be enough.
  EXPECT_FALSE(may_carry_token("http://127.0.0.1.example.com/v1/x"));
  // Loopback alone does not suffice; the scheme has to be http or https.
  EXPECT_FALSE(may_carry_token("ftp://127.0.0.1/v1/x"));
  EXPECT_FALSE(may_carry_token("not a url"));
}

// Each exchange over the loopback's http and over https where the router
// offers HTTP/2 (as a real host does): there every header name arrives in
// lower case and no reply is chunked.
class RouterPost : public ::testing::TestWithParam<testing::Wire> {
 protected:
  static HttpSettings settings_for(const FakeRouter& router) {
    HttpSettings settings{Millis(2000), Millis(2000), std::nullopt, KeepAlive{}};
    // Over plain http the fake has no CA, and the trusted roots stay unset instead of being set to
    // an empty text.
    if (!router.ca_pem().empty()) settings.trusted_roots_pem = router.ca_pem();
    return settings;
  }
  // The order of these members matters: auth and client are built from router, and being destroyed
  // in reverse order they are gone before the server is.
  FakeRouter router{testing::options_for(GetParam())};
  // The added slash makes every post also check the joining of addresses, since a doubled slash
  // would show in the recorded path.
  FakeAuth auth{router.base_url() + "/"};
  HttpClient client{settings_for(router)};

  Result<std::unique_ptr<HttpResponse>, RouterPostError> post(std::string body = "{}") {
    return router_post(client, auth, "/v1/firecrawl/search", "application/json", body, {});
  }
  // Only for a result that failed with a RouterError. On a transport failure std::get throws,
  // which fails the test at once.
  static const RouterError& error_of(
      const Result<std::unique_ptr<HttpResponse>, RouterPostError>& r) {
    return std::get<RouterError>(r.error());
  }
};

TEST_P(RouterPost, SendsTheHeadersInOrderWithTheDigestOfTheBody) {
  router.push(ScriptedReply::with_status(200, "fine"));
  const std::string body = R"({"limit":5,"query":"q"})";
  auto result = post(body);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)->status(), 200);
  EXPECT_EQ(*read_all(**result, {}, 1u << 20), "fine");
  const auto requests = router.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/firecrawl/search");
  EXPECT_EQ(r.body, body);
  // Only the headers that router_post sets are compared, in their order; those the transport adds,
  // such as Host, are left out.
  std::vector<std::string> ours;
  for (const auto& name : r.header_names()) {
    if (name.starts_with("x-") || name.starts_with("X-") || ascii_iequals(name, "Content-Type"))
      ours.push_back(name);
  }
  // HTTP/2 allows only lower-case header names, so the two names written with capitals arrive
  // changed there. The other two are lower case on both wires.
  const bool lower = GetParam() == testing::Wire::http2;
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "x-quenmoor-client",
                      lower ? "x-quenmoor-authorization" : "X-Quenmoor-Authorization",
                      "x-amz-content-sha256", lower ? "content-type" : "Content-Type"}));
  EXPECT_EQ(r.version, lower ? "HTTP/2" : "HTTP/1.1");
  EXPECT_EQ(*r.header("x-quenmoor-client"), "0.12.0 linux-x86_64");
  EXPECT_EQ(*r.header("X-Quenmoor-Authorization"), "Bearer token-1");
  EXPECT_EQ(*r.header("x-amz-content-sha256"), body_sha256_hex(body));
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  // An Expect header would make the client wait for an interim answer before it sends the body.
  EXPECT_EQ(r.header("Expect"), nullptr);
}

TEST_P(RouterPost, EmptyBodyStillCarriesItsDigest) {
  router.push(ScriptedReply::with_status(200));
  ASSERT_TRUE(post("").ok());
  EXPECT_EQ(*router.requests()[0].header("x-amz-content-sha256"), body_sha256_hex(""));
}

TEST_P(RouterPost, ErrorStatusWithoutRefusalHeaderIsAResponse) {
  // Without the router's error header even a 500 is handed to the caller as a response; the status
  // alone does not make it a refusal.
  router.push(ScriptedReply::with_status(500, "boom"));
  auto result = post();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)->status(), 500);
}

TEST_P(RouterPost, RefusalHeaderMakesARefusalWhateverTheStatus) {
  // The opposite case: a status of 200 with the error header is a refusal, with its message taken
  // from the body and its id from the request id header.
  router.push(ScriptedReply::with_status(
      200, R"({"error":{"code":"model_not_allowed","message":"Not on your plan."}})",
      {{"x-quenmoor-error", "model_not_allowed"}, {"x-quenmoor-request-id", "req-1"}}));
  auto result = post();
  ASSERT_FALSE(result.ok());
  const RouterRefusal* refusal = error_of(result).router_refusal();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(*refusal, (RouterRefusal{RouterCode::model_not_allowed, "Not on your plan.", "req-1"}));
}

TEST_P(RouterPost, BlockedStatesAreNotedAndTheHeaderCodeWins) {
  // The header says removed and the body says suspended. The code comes from the header, without
  // its blanks, and the message from the body.
  router.push(ScriptedReply::with_status(
      403, R"({"error":{"code":"suspended","message":"Removed from the team.","extra":true}})",
      {{"x-quenmoor-error", " removed "}}));
  auto result = post();
  ASSERT_FALSE(result.ok());
  const AccountBlocked* blocked = error_of(result).account_blocked();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->code, "removed");
  EXPECT_EQ(blocked->message, "Removed from the team.");
  // The auth object is told of the block once, with the code from the header.
  EXPECT_EQ(auth.noted(), std::vector<RouterCode>{RouterCode::removed});
}

TEST_P(RouterPost, UnreadableRefusalBodyUsesTheServerErrorText) {
  router.push(ScriptedReply::with_status(403, "nope", {{"x-quenmoor-error", "forbidden"}}));
  auto result = post();
  ASSERT_FALSE(result.ok());
  // The body gives no message, so the general text for the status takes its place inside the
  // refusal's own wording; that is why the servers are named twice.
  EXPECT_EQ(error_of(result).text(),
            "Quenmoor's servers: Quenmoor's servers returned an error (403). (forbidden)");
}

TEST_P(RouterPost, RefusalBodiesAreReadUpToTheirLimit) {
  // The text around the padding is 62 bytes, 60 before it and 2 after, so the body is exactly as
  // long as the limit allows.
  const std::string fits = R"({"error":{"code":"forbidden","message":"Not yours."},"pad":")" +
                           std::string(kMaxRefusalBody - 62, 'p') + R"("})";
  ASSERT_EQ(fits.size(), kMaxRefusalBody);
  router.push(ScriptedReply::with_status(403, fits, {{"x-quenmoor-error", "forbidden"}}));
  auto read = post();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(error_of(read).text(), "Quenmoor's servers: Not yours. (forbidden)");

  // A space after the object is still valid JSON, so only the one extra byte can be the reason for
  // rejecting it. The code survives because it comes from the header.
  router.push(ScriptedReply::with_status(403, fits + " ", {{"x-quenmoor-error", "forbidden"}}));
  auto too_long = post();
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(
      error_of(too_long).text(),
      "Quenmoor's servers: Quenmoor's servers returned an error (403). Its error reply was larger "
      "than 64 KiB and was not read. (forbidden)");
}

TEST_P(RouterPost, UnknownWordsAndNonAsciiHeaders) {
  router.push(ScriptedReply::with_status(429, "", {{"x-quenmoor-error", "brand_new_code"}}));
  auto unknown = post();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(error_of(unknown).router_refusal()->code, RouterCode::unknown);

  // The value holds bytes outside ASCII, so it is not taken as a refusal and the 200 stands.
  router.push(ScriptedReply::with_status(200, "ok", {{"x-quenmoor-error", "removed\xc3\xa9"}}));
  EXPECT_TRUE(post().ok());
}

TEST_P(RouterPost, RefusedTokenIsRenewedOnce) {
  // The first token is refused, the auth object is told so and supplies token-2, and the same body
  // goes out again. The caller sees only the second answer.
  router.push(ScriptedReply::with_status(401, "", {{"x-quenmoor-error", "unauthenticated"}}));
  router.push(ScriptedReply::with_status(200, "second"));
  auto result = post();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*read_all(**result, {}, 1u << 20), "second");
  EXPECT_EQ(auth.refused(), (std::vector<std::pair<std::string, bool>>{{"token-1", false}}));
  const auto requests = router.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[1].header("X-Quenmoor-Authorization"), "Bearer token-2");
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_P(RouterPost, TokenRefusedTwiceBlocksTheAccount) {
  // The replies differ only in their ids, r0 and r1, so the id in the result shows which of the
  // two was used.
  for (int i = 0; i < 2; ++i) {
    router.push(ScriptedReply::with_status(
        401, R"({"error":{"code":"unauthenticated","message":"Sign in again."}})",
        {{"x-quenmoor-error", "unauthenticated"},
         {"x-quenmoor-request-id", "r" + std::to_string(i)}}));
  }
  auto result = post();
  ASSERT_FALSE(result.ok());
  const AccountBlocked* blocked = error_of(result).account_blocked();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->code, "unauthenticated");
  EXPECT_EQ(blocked->message, "Sign in again.");
  EXPECT_EQ(blocked->request_id, "r1");
  // The flag is false for the first refusal and true for the second, which lets the auth object
  // tell a token worth renewing from a renewal that was refused too.
  EXPECT_EQ(auth.refused(),
            (std::vector<std::pair<std::string, bool>>{{"token-1", false}, {"token-2", true}}));
  EXPECT_EQ(router.request_count(), 2u);
  // The block after a second refusal reaches the auth object through refused() alone and is not
  // noted a second time.
  EXPECT_TRUE(auth.noted().empty());
}

TEST_P(RouterPost, AccessTokenFailureSendsNothing) {
  // The failure to get a token becomes the result with its text unchanged, and no request is made
  // without a token.
  auth.fail_with(RouterError::plain("Your Quenmoor sign-in has ended. Sign in again."));
  auto result = post();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_of(result).text(), "Your Quenmoor sign-in has ended. Sign in again.");
  EXPECT_EQ(router.request_count(), 0u);
}

// Runs each RouterPost test once per wire. The wire's name becomes part of the test's name, so it
// must be unique and hold only characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Wires, RouterPost,
                         ::testing::Values(testing::Wire::http, testing::Wire::http2),
                         [](const auto& info) { return testing::wire_name(info.param); });

TEST(RouterPostTransport, TokenIsNotSentOverPlainHttpToAnotherHost) {
  FakeAuth remote("http://router.example.com");
  HttpClient client{HttpSettings{}};
  auto result = router_post(client, remote, "/v1/x", "application/json", "{}", {});
  ASSERT_FALSE(result.ok());
  const auto& failure = std::get<HttpFailure>(result.error());
  EXPECT_EQ(failure.stage, HttpStage::build);
  // The address is checked before a token is asked for, so none is handed out for a request that
  // may not carry it.
  EXPECT_EQ(remote.tokens_handed_out(), 0);
}

TEST(RouterPostTransport, ConnectionRefusedIsAConnectingFailure) {
  uint16_t port;
  {
    // Started only to obtain a port that was in use a moment ago; leaving the scope stops the
    // server, so the connection below is refused.
    FakeRouter gone;
    port = gone.port();
  }
  FakeAuth auth("http://127.0.0.1:" + std::to_string(port));
  HttpClient client{HttpSettings{Millis(2000), Millis(2000), std::nullopt, std::nullopt}};
  auto result = router_post(client, auth, "/v1/x", "application/json", "{}", {});
  ASSERT_FALSE(result.ok());
  const auto& failure = std::get<HttpFailure>(result.error());
  EXPECT_EQ(failure.stage, HttpStage::connect);
  // A refusal is an answer in itself and must not be reported as the two-second limit running out.
  EXPECT_FALSE(failure.timed_out);
  EXPECT_FALSE(failure.message.empty());
}

}  // namespace
}  // namespace qm::router::router_test
