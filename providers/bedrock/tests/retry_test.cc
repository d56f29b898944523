/*
 * Runs send_with_retry against a fake router that serves scripted replies in order, and checks
 * which failures are repeated, how long each wait is and what error finally reaches the caller.
 * Waits are recorded instead of slept, so the back-off of 0.5, 1 and 2 seconds can be compared
 * exactly. Most rules sit in one table of cases, and the tests after it cover results that are not
 * plain model failures, the size limits and connection trouble. The last tests check the header
 * parsing on its own and the shared transport.
 */
#include "bedrock/retry.h"

#include <gtest/gtest.h>

#include "test_transport.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::retry_test {
namespace {

using qm::testing::FakeRouter;
using qm::testing::HeaderList;
using qm::testing::ScriptedReply;
using router::HttpHeaders;

constexpr std::string_view kPath = "/v1/bedrock/converse-stream/au.anthropic.claude-sonnet-4-6";

// The waits and the request count are copied out because the harness is destroyed when run()
// returns.
struct Outcome {
  Result<std::unique_ptr<router::HttpResponse>, ModelError> result;
  std::vector<double> waits;
  size_t requests;
};

// Each call gets a fresh harness, so counts and waits start from zero. Replies are served front to
// back, one for each request.
Outcome run(std::vector<ScriptedReply> replies, std::string body = "{}") {
  test::Harness h;
  for (auto& r : replies) h.router.push(std::move(r));
  auto result = send_with_retry(*h.transport, *h.auth, kPath, body, {});
  return Outcome{std::move(result), h.sleeper->waits(), h.router.request_count()};
}

ScriptedReply status(int code, std::string body = {}, HeaderList headers = {}) {
  return ScriptedReply::with_status(code, std::move(body), std::move(headers));
}

// The returned reference points into the Outcome, which must outlive it. An error with another
// marker, such as ContextOverflow, makes std::get throw and fails the test.
const ModelFailure& failure_of(const Outcome& o) {
  EXPECT_FALSE(o.result.ok());
  return std::get<ModelFailure>(o.result.error().marker);
}

TEST(SendWithRetry, RetryTable) {
  struct Case {
    const char* what;
    std::vector<ScriptedReply> replies;
    std::vector<double> waits;
    size_t requests;
    std::optional<ErrorKind> kind;  // none: the response comes back
    std::string detail;
  };
  std::vector<Case> cases;
  // Four attempts have three waits between them. After the fourth 503 the function gives up and
  // reports that last reply.
  cases.push_back({"503 four times",
                   {status(503), status(503), status(503), status(503)},
                   {0.5, 1, 2},
                   4,
                   ErrorKind::server_busy,
                   "Bedrock 503 Service Unavailable"});
  cases.push_back({"503 twice then 200",
                   {status(503), status(503), status(200)},
                   {0.5, 1},
                   3,
                   std::nullopt,
                   ""});
  // The first 20 s wait is made. A second would bring the total to 40 s, and the call gives up
  // after two requests although attempts are left.
  cases.push_back(
      {"429 asking for 20 s twice",
       {status(429, "", {{"retry-after", "20"}}), status(429, "", {{"retry-after", "20"}})},
       {20},
       2,
       ErrorKind::server_busy,
       "Bedrock 429 Too Many Requests"});
  // 1500 ms is recorded as 1.5 s and replaces the first back-off step of 0.5 s.
  cases.push_back({"retry-after-ms 1500",
                   {status(503, "", {{"retry-after-ms", "1500"}}), status(200)},
                   {1.5},
                   2,
                   std::nullopt,
                   ""});
  // A negative number in retry-after-ms still counts as the answer: the 9 s in the other header is
  // not used, and the wait falls to 0.5 s.
  cases.push_back({"negative retry-after-ms uses the back-off",
                   {status(503, "", {{"retry-after-ms", "-5"}, {"retry-after", "9"}}), status(200)},
                   {0.5},
                   2,
                   std::nullopt,
                   ""});
  // Here retry-after-ms is not a number at all, so retry-after is read in its place, with the
  // blanks around the 2 ignored.
  cases.push_back(
      {"a word in retry-after-ms, a number in retry-after",
       {status(503, "", {{"retry-after-ms", "soon"}, {"retry-after", " 2 "}}), status(200)},
       {2},
       2,
       std::nullopt,
       ""});
  cases.push_back(
      {"an HTTP date uses the back-off",
       {status(503, "", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), status(200)},
       {0.5},
       2,
       std::nullopt,
       ""});
  // Zero is a valid request and is recorded as a wait of 0, unlike an unusable value, which would
  // give 0.5.
  cases.push_back({"retry-after 0 retries at once",
                   {status(503, "", {{"retry-after", "0"}}), status(200)},
                   {0},
                   2,
                   std::nullopt,
                   ""});
  // The 503 itself could be retried. The length of the wait alone ends the call, after one request
  // and with no shorter wait in its place.
  cases.push_back({"a wait over 30 s is not made",
                   {status(503, "", {{"retry-after", "45"}})},
                   {},
                   1,
                   ErrorKind::server_busy,
                   "Bedrock 503 Service Unavailable"});
  cases.push_back({"400 without context words",
                   {status(400, R"({"message":"bad field"})")},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 400 Bad Request: bad field"});
  cases.push_back({"403 is not retried",
                   {status(403, "no access")},
                   {},
                   1,
                   ErrorKind::model_unavailable,
                   "Bedrock 403 Forbidden: no access"});
  // The error type overrules the status: a 400 is otherwise final. Everything from the colon on is
  // cut off, both for the comparison and in the text shown to the user.
  cases.push_back(
      {"throttling type on 400 is retried",
       {status(400, "", {{"x-amzn-errortype", "ThrottlingException:http://internal/"}}),
        status(400, "", {{"x-amzn-errortype", "ThrottlingException:http://internal/"}}),
        status(400, "", {{"x-amzn-errortype", "ThrottlingException:http://internal/"}}),
        status(400, "", {{"x-amzn-errortype", "ThrottlingException:http://internal/"}})},
       {0.5, 1, 2},
       4,
       ErrorKind::server_busy,
       "Bedrock 400 Bad Request (ThrottlingException)"});
  // The unknown type does not trigger a retry but is still quoted in the detail.
  cases.push_back({"the type's spelling matters",
                   {status(400, "", {{"x-amzn-errortype", "throttlingexception"}})},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 400 Bad Request (throttlingexception)"});
  cases.push_back({"model timeout keeps the status's kind",
                   {status(500, "", {{"x-amzn-errortype", "ModelTimeoutException"}}), status(200)},
                   {0.5},
                   2,
                   std::nullopt,
                   ""});
  cases.push_back({"Message when there is no message",
                   {status(400, R"({"Message":"Upper"})")},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 400 Bad Request: Upper"});
  // The value of "message" must be a string to be used, so the 5 is passed over and "Text" is
  // taken.
  cases.push_back({"a number as message falls back to Message",
                   {status(400, R"({"message":5,"Message":"Text"})")},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 400 Bad Request: Text"});
  // A body that is not JSON serves as the message itself. Blanks and the line break at its ends
  // go, those inside stay.
  cases.push_back({"plain text is trimmed",
                   {status(418, "  short and stout \n")},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 418 I'm a teapot: short and stout"});
  cases.push_back({"unknown status",
                   {status(599, "")},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 599 <unknown status code>"});
  // Unlike the two refusals that follow, this code is treated as a passing fault and takes the
  // normal back-off.
  cases.push_back({"refusal internal is retried",
                   {status(500, "", {{"x-quenmoor-error", "internal"}}), status(200)},
                   {0.5},
                   2,
                   std::nullopt,
                   ""});
  // A bare 429 would be retried, but the router's own code decides first. The detail then takes
  // the message from the body and adds the code in brackets.
  cases.push_back(
      {"too_many_streams at once",
       {status(429, R"({"error":{"code":"too_many_streams","message":"One at a time."}})",
               {{"x-quenmoor-error", "too_many_streams"}})},
       {},
       1,
       ErrorKind::too_many_replies,
       "Quenmoor's servers: One at a time. (too_many_streams)"});
  // With an empty body there is no message to quote, so a standard sentence with the status stands
  // in before the code.
  cases.push_back(
      {"model_not_allowed",
       {status(403, "", {{"x-quenmoor-error", "model_not_allowed"}})},
       {},
       1,
       ErrorKind::model_unavailable,
       "Quenmoor's servers: Quenmoor's servers returned an error (403). (model_not_allowed)"});
  // Error bodies are read up to their limit; a longer one is not read, and
  // the failure says so where the message would stand, retried as before.
  const std::string at_limit =
      R"({"message":"fits","pad":")" + std::string(kMaxErrorBody - 27, 'p') + R"("})";
  // The JSON around the padding takes 27 characters, 25 before it and 2 after. If the literal
  // changes, this check fails before the two limit cases can test the wrong size.
  ASSERT_EQ(at_limit.size(), kMaxErrorBody);
  cases.push_back({"an error body at the limit is read",
                   {status(400, at_limit)},
                   {},
                   1,
                   ErrorKind::server_error,
                   "Bedrock 400 Bad Request: fits"});
  // The extra blank leaves the JSON valid, so the size alone decides that the body is not read.
  const std::string over = at_limit + " ";
  cases.push_back(
      {"an error body over the limit is not read",
       {status(503, over), status(503, over), status(503, over), status(503, over)},
       {0.5, 1, 2},
       4,
       ErrorKind::server_busy,
       "Bedrock 503 Service Unavailable: its error reply was larger than 64 KiB and was not read"});
  // The body is 4 MiB of opening braces, far over the limit and never valid JSON. The status still
  // sets the kind, and a 400 is not retried.
  cases.push_back(
      {"an endless error body is not read",
       {status(400, std::string(4u << 20, '{'))},
       {},
       1,
       ErrorKind::server_error,
       "Bedrock 400 Bad Request: its error reply was larger than 64 KiB and was not read"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The replies are moved out of the case, which is fine as each case runs once. The expected
    // values stay in place for the checks below.
    Outcome o = run(std::move(c.replies));
    EXPECT_EQ(o.waits, c.waits);
    EXPECT_EQ(o.requests, c.requests);
    // A case without a kind must end in a 200. The continue matters, as failure_of would read an
    // error that is not there.
    if (!c.kind) {
      ASSERT_TRUE(o.result.ok());
      EXPECT_EQ((*o.result)->status(), 200);
      continue;
    }
    EXPECT_EQ(failure_of(o).kind, *c.kind);
    EXPECT_EQ(failure_of(o).detail, c.detail);
    EXPECT_EQ(o.result.error().text(), c.detail);
  }
}

TEST(SendWithRetry, ContextOverflowsAreNotRetried) {
  const std::string message = "Prompt is too long: 210000 tokens > 200000 maximum";
  // The same status with "bad field" gives a ModelFailure in the table above. Here the wording of
  // the message turns it into a ContextOverflow, which callers can tell apart by its marker.
  Outcome plain = run(
      {status(400, R"({"message":")" + message + R"("})", {{"x-quenmoor-request-id", "rq-1"}})});
  ASSERT_FALSE(plain.result.ok());
  const auto& o = std::get<ContextOverflow>(plain.result.error().marker);
  EXPECT_EQ(o.message, "Bedrock 400 Bad Request: " + message);
  EXPECT_EQ(o.request_id, "rq-1");
  EXPECT_EQ(plain.requests, 1u);

  // The error type is added after the message and does not change how the overflow is recognised.
  Outcome typed = run({status(400, R"({"message":")" + message + R"("})",
                              {{"x-amzn-errortype", "ValidationException"}})});
  EXPECT_EQ(std::get<ContextOverflow>(typed.result.error().marker).message,
            "Bedrock 400 Bad Request: " + message + " (ValidationException)");

  // For a 413 the status is enough: the body is empty and there is no wording to go by.
  Outcome payload = run({status(413)});
  EXPECT_EQ(std::get<ContextOverflow>(payload.result.error().marker).message,
            "Bedrock 413 Payload Too Large");
}

TEST(SendWithRetry, LongProviderMessagesAreClipped) {
  // The limit of 500 characters applies to the provider's message alone, not to the status before
  // it. The 600 characters become 500 and an ellipsis.
  Outcome o = run({status(400, std::string(600, 'x'))});
  EXPECT_EQ(failure_of(o).detail, "Bedrock 400 Bad Request: " + std::string(500, 'x') + "\u2026");
}

TEST(SendWithRetry, RequestIdComesFromTheLastAttempt) {
  // The two 502 replies are retried and leave no trace: id, kind and detail all come from the 400
  // that ended the call.
  Outcome o = run({status(502, "", {{"x-quenmoor-request-id", "first"}}),
                   status(502, "", {{"x-quenmoor-request-id", "second"}}),
                   status(400, "", {{"x-quenmoor-request-id", "third"}})});
  EXPECT_EQ(failure_of(o).request_id, "third");
  EXPECT_EQ(failure_of(o).detail, "Bedrock 400 Bad Request");
}

TEST(SendWithRetry, AccountRefusalsPassUnchanged) {
  // An account refusal carries the server's message as it is, without the "Quenmoor's servers:"
  // prefix that model_not_allowed gets, and is not retried.
  Outcome o =
      run({status(402, R"({"error":{"code":"payment_required","message":"Pay up."}})",
                  {{"x-quenmoor-error", "payment_required"}, {"x-quenmoor-request-id", "b-1"}})});
  ASSERT_FALSE(o.result.ok());
  const auto& blocked = std::get<core::AccountBlocked>(o.result.error().marker);
  EXPECT_EQ(blocked.code, "payment_required");
  EXPECT_EQ(blocked.request_id, "b-1");
  EXPECT_EQ(o.result.error().text(), "Pay up.");
  EXPECT_TRUE(o.waits.empty());
}

TEST(SendWithRetry, BodySizeLimit) {
  // The limit itself is still allowed; one byte more is refused.
  Outcome at_limit = run({status(200)}, std::string(kMaxRequestBody, 'a'));
  EXPECT_TRUE(at_limit.result.ok());
  EXPECT_EQ(at_limit.requests, 1u);

  // The size is checked before anything is sent. The scripted 200 is never fetched, and the error
  // has no request id because no request was made.
  Outcome over = run({status(200)}, std::string(kMaxRequestBody + 1, 'a'));
  ASSERT_FALSE(over.result.ok());
  const auto& o = std::get<ContextOverflow>(over.result.error().marker);
  EXPECT_EQ(o.message, "the request is 7 MB, more than the Quenmoor server accepts");
  EXPECT_EQ(o.request_id, std::nullopt);
  EXPECT_EQ(over.requests, 0u);
}

TEST(SendWithRetry, NoResponseHeadInTimeIsServerBusyWithoutRetry) {
  // The client gives up after 200 ms while the head is held back for 1500 ms. The 300 s in the
  // detail is fixed wording and does not follow the timeout set here.
  test::Harness h(router::Millis(200));
  ScriptedReply slow = status(200);
  slow.head_delay = router::Millis(1500);
  h.router.push(std::move(slow));
  auto result = send_with_retry(*h.transport, *h.auth, kPath, "{}", {});
  ASSERT_FALSE(result.ok());
  const auto& f = std::get<ModelFailure>(result.error().marker);
  EXPECT_EQ(f.kind, ErrorKind::server_busy);
  EXPECT_EQ(f.detail, "Bedrock did not start replying within 300 s");
  EXPECT_EQ(h.router.request_count(), 1u);
  EXPECT_TRUE(h.sleeper->waits().empty());
}

TEST(SendWithRetry, RefusedConnectionsAreRetriedThenNetworkFailures) {
  test::Harness h;
  uint16_t port;
  {
    // This router is started just to learn a free port. Leaving the block shuts it down, so
    // connections to that port should be refused.
    FakeRouter gone;
    port = gone.port();
  }
  // The base address comes from the auth object, so a separate one points at the closed port while
  // the harness still supplies the transport and its recorded waits.
  qm::testing::FakeAuth auth("http://127.0.0.1:" + std::to_string(port));
  auto result = send_with_retry(*h.transport, auth, kPath, "{}", {});
  ASSERT_FALSE(result.ok());
  const auto& f = std::get<ModelFailure>(result.error().marker);
  EXPECT_EQ(f.kind, ErrorKind::network);
  EXPECT_TRUE(f.detail.starts_with("the request to Bedrock failed: ")) << f.detail;
  // The request path must not show up in the text the user reads.
  EXPECT_EQ(f.detail.find("/v1/bedrock"), std::string::npos);
  EXPECT_EQ(h.sleeper->waits(), (std::vector<double>{0.5, 1, 2}));
  // Each attempt asks for a token anew: four attempts, with three waits between them.
  EXPECT_EQ(auth.tokens_handed_out(), 4);
}

TEST(RetryAfter, HeaderForms) {
  // Turns the parsed duration into seconds so that the cases can compare plain numbers. No value
  // means that the caller falls back to its own back-off.
  auto wait = [](HeaderList list) {
    HttpHeaders headers;
    for (auto& [n, v] : list) headers.list.push_back({n, v});
    auto d = retry_after(headers);
    return d ? std::optional<double>(std::chrono::duration<double>(*d).count()) : std::nullopt;
  };
  EXPECT_EQ(wait({{"retry-after-ms", "1500"}}), 1.5);
  // Header names match in any case and fractions are kept: 250.5 ms is 0.2505 s.
  EXPECT_EQ(wait({{"Retry-After-Ms", "250.5"}}), 0.2505);
  EXPECT_EQ(wait({{"retry-after", "3"}}), 3.0);
  // Too small to measure becomes a wait of zero, which is still a value and not a missing header.
  EXPECT_EQ(wait({{"retry-after", "1e-12"}}), 0.0);
  // This and the next two can be read as floating-point numbers but make no usable duration, so
  // they count as absent.
  EXPECT_EQ(wait({{"retry-after", "inf"}}), std::nullopt);
  EXPECT_EQ(wait({{"retry-after", "nan"}}), std::nullopt);
  EXPECT_EQ(wait({{"retry-after", "1e30"}}), std::nullopt);
  EXPECT_EQ(wait({{"retry-after", "-1"}}), std::nullopt);
  // Bytes after the digit spoil the whole value; it is not read as 2.
  EXPECT_EQ(wait({{"retry-after", "2\xc3\xa9"}}), std::nullopt);
  // As in the table, a negative retry-after-ms blocks the 4 s in retry-after.
  EXPECT_EQ(wait({{"retry-after-ms", "-1"}, {"retry-after", "4"}}), std::nullopt);
  EXPECT_EQ(wait({}), std::nullopt);

  // The type is the part before the first colon with blanks trimmed. If nothing is left, as in the
  // next check, there is no type.
  HttpHeaders typed{{{"x-amzn-errortype", " InternalServerException : more"}}};
  EXPECT_EQ(amzn_error_type(typed), "InternalServerException");
  EXPECT_EQ(amzn_error_type(HttpHeaders{{{"x-amzn-errortype", " : x"}}}), std::nullopt);
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
}

// Once the first model call has built the transport, its trust is fixed.
TEST(SharedTransport, TrustIsTakenOnlyBeforeTheTransportIsBuilt) {
  // This call has to come first, since it makes sure that the transport exists before trust is
  // offered to it.
  ASSERT_NE(shared_transport(), nullptr);
  EXPECT_FALSE(trust_for_model_calls("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
}  // namespace qm::bedrock::retry_test
