/*
 * Checks how Firecrawl replies are parsed and how post_firecrawl sends a request and words its
 * failures. The parsing rules are tried on plain strings; the other tests run a real HttpClient
 * against a scripted router on this computer. Replies are queued with push before the call that
 * consumes them. Failures of Firecrawl or of the transfer gain a "Firecrawl ... failed" label,
 * while sign-in errors and router refusals keep their own text.
 */
#include "router-client/firecrawl.h"

#include <gtest/gtest.h>

#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::router::firecrawl_test {
namespace {

using testing::FakeAuth;
using testing::FakeRouter;
using testing::ScriptedReply;

TEST(FirecrawlReply, ParsingRules) {
  EXPECT_EQ(parse_firecrawl_reply(200, R"({"success":true,"data":{"web":[]}})").value(),
            (Json{{"web", Json::array()}}));
  // A JSON reply with neither "success" nor "data" is a success with a null value, not an error.
  EXPECT_EQ(parse_firecrawl_reply(201, R"({"other":1})").value(), Json(nullptr));
  EXPECT_EQ(parse_firecrawl_reply(200, "not json").error(), "the reply was not JSON");
  // Well-formed but 100000 levels deep: it must come back as an ordinary error instead of
  // exhausting the stack.
  EXPECT_EQ(parse_firecrawl_reply(200, std::string(100000, '[') + std::string(100000, ']')).error(),
            "the reply was not JSON");
  EXPECT_EQ(parse_firecrawl_reply(502, "<html>").error(), "HTTP error 502");
  EXPECT_EQ(parse_firecrawl_reply(200, R"({"success":false,"error":"blocked site"})").error(),
            "blocked site");
  // The status decides here even though "success" is true, and an "error" that is not a string is
  // not used as the message.
  EXPECT_EQ(parse_firecrawl_reply(500, R"({"success":true,"error":5})").error(), "HTTP error 500");
}

// The router is declared before auth because auth takes its address during construction. The
// client's 400 ms limit keeps the tests that wait for a timeout short.
class PostFirecrawl : public ::testing::Test {
 protected:
  FakeRouter router;
  FakeAuth auth{router.base_url()};
  HttpClient client{HttpSettings{Millis(2000), std::nullopt, Millis(400), std::nullopt}};

  Result<Json, RouterError> search() {
    return post_firecrawl(&auth, "search", Json{{"query", "q"}, {"limit", 5}}, {}, &client);
  }
};

// The fixture lists "query" before "limit", yet the body has them in key order and without spaces.
// The caller gets what is under "data", without the envelope.
TEST_F(PostFirecrawl, SendsSortedCompactJsonAndAnswersTheData) {
  router.push(ScriptedReply::with_status(200, R"({"success":true,"data":{"web":[{"url":"u"}]}})"));
  auto result = search();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(*result, (Json{{"web", Json::array({Json{{"url", "u"}}})}}));
  const auto requests = router.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/firecrawl/search");
  EXPECT_EQ(requests[0].body, R"({"limit":5,"query":"q"})");
}

// A null account is reported as a blocked account asking for sign-in, and the request count shows
// that the router was not contacted.
TEST_F(PostFirecrawl, NoAccountServiceSendsNothing) {
  auto result = post_firecrawl(nullptr, "search", Json::object(), {}, &client);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Sign in to Quenmoor to chat.");
  EXPECT_NE(result.error().account_blocked(), nullptr);
  EXPECT_EQ(router.request_count(), 0u);
}

TEST_F(PostFirecrawl, FailuresAreLabelled) {
  ScriptedReply silent = ScriptedReply::with_status(200, "{}");
  // Outlasts the client's 400 ms limit. The expected text says 90 s all the same, so the wording
  // does not follow the client's settings.
  silent.head_delay = Millis(1500);
  router.push(std::move(silent));
  EXPECT_EQ(search().error().text(),
            "Firecrawl search failed: Firecrawl did not answer within 90 s");

  router.push(ScriptedReply::with_status(502, "<html>bad gateway</html>"));
  auto scrape = post_firecrawl(&auth, "scrape", Json{{"url", "https://example.com"}}, {}, &client);
  EXPECT_EQ(scrape.error().text(), "Firecrawl scrape failed: HTTP error 502");
}

TEST_F(PostFirecrawl, RepliesAreReadUpToTheirLimit) {
  const std::string head = R"({"success":true,"data":")";
  // Fills the reply to exactly the limit: the head takes 24 characters and the closing quote and
  // brace 2, so the data gets the limit less 26.
  const std::string fits = head + std::string(kMaxFirecrawlReply - head.size() - 2, 'd') + R"("})";
  ASSERT_EQ(fits.size(), kMaxFirecrawlReply);
  // Sixteen megabytes take a while on a loaded machine: a client without
  // the fixture's short limit.
  HttpClient patient{HttpSettings{Millis(5000), std::nullopt, Millis(60000), std::nullopt}};
  auto patient_search = [&] {
    return post_firecrawl(&auth, "search", Json{{"query", "q"}, {"limit", 5}}, {}, &patient);
  };
  router.push(ScriptedReply::with_status(200, fits));
  auto read = patient_search();
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->get_ref<const std::string&>().size(), kMaxFirecrawlReply - head.size() - 2);

  // The added space leaves the JSON valid, so the size, one byte past the limit, is the sole
  // reason to fail.
  router.push(ScriptedReply::with_status(200, fits + " "));
  EXPECT_EQ(patient_search().error().text(),
            "Firecrawl search failed: the reply is larger than 16 MiB");
}

TEST_F(PostFirecrawl, ABodyThatStopsIsAFailedExchange) {
  ScriptedReply cut = ScriptedReply::with_status(200, R"({"success":true,"data":{"web":[]}})");
  cut.close_after = 12;
  router.push(std::move(cut));
  const std::string short_body = search().error().text();
  // Only the beginning is compared, as the rest is the transport's own detail.
  EXPECT_TRUE(short_body.starts_with("Firecrawl search failed: the request to Firecrawl failed: "))
      << short_body;

  ScriptedReply endless = ScriptedReply::with_status(200, R"({"success":true,"data":{}})");
  // The 3000 ms pause falls within the body, so the silence limit must hold after the headers have
  // arrived too, with the same text as a late head.
  endless.pieces = {{8, Millis(3000)}};
  router.push(std::move(endless));
  EXPECT_EQ(search().error().text(),
            "Firecrawl search failed: Firecrawl did not answer within 90 s");
}

TEST_F(PostFirecrawl, RefusalsComeBackUnchanged) {
  // Two replies, to match the two attempts router_post makes when a token is refused. Their empty
  // bodies hold no message, so the text falls back to the status.
  for (int i = 0; i < 2; ++i) {
    router.push(ScriptedReply::with_status(401, "", {{"x-quenmoor-error", "unauthenticated"}}));
  }
  auto blocked = search();
  ASSERT_NE(blocked.error().account_blocked(), nullptr);
  EXPECT_EQ(blocked.error().text(), "Quenmoor's servers returned an error (401).");

  // This code is neither unauthenticated nor a blocked state, so one reply is enough and the error
  // carries a refusal instead of a blocked account.
  router.push(
      ScriptedReply::with_status(429, R"({"error":{"code":"too_many_reports","message":"Later."}})",
                                 {{"x-quenmoor-error", "too_many_reports"}}));
  auto refused = search();
  ASSERT_NE(refused.error().router_refusal(), nullptr);
  EXPECT_EQ(refused.error().text(), "Quenmoor's servers: Later. (too_many_reports)");
}

TEST(PostFirecrawlTransport, OtherTransportFailuresKeepTheAddress) {
  uint16_t port;
  {
    // Lives only for this block, which leaves a port number where the router is no longer
    // listening when the request goes out.
    FakeRouter gone;
    port = gone.port();
  }
  FakeAuth auth("http://127.0.0.1:" + std::to_string(port));
  HttpClient client{HttpSettings{Millis(2000), std::nullopt, Millis(2000), std::nullopt}};
  auto result = post_firecrawl(&auth, "search", Json::object(), {}, &client);
  ASSERT_FALSE(result.ok());
  const std::string text = result.error().text();
  // Unlike the timeout text, this one includes the full URL, so the port and path that could not
  // be reached can be read from the error.
  EXPECT_TRUE(
      text.starts_with("Firecrawl search failed: the request to Firecrawl failed: error "
                       "sending request for url (http://127.0.0.1:" +
                       std::to_string(port) + "/v1/firecrawl/search)"))
      << text;
}

}  // namespace
}  // namespace qm::router::firecrawl_test
