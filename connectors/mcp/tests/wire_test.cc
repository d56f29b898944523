/*
 * Tests the MCP client at the level of single HTTP exchanges: how a request is written, and how a
 * status, a JSON body or an event stream becomes a result or an error. Small helpers build replies
 * and serve them from a local fake server; most tests then send one request and compare the
 * outcome with a table row. A fresh client's first request has id 1, so the canned answers carry
 * that id, and the tests make a new client and server for each case to keep it so.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_http/fake_http.h"
#include "mcp/client.h"
#include "mcp_fixture.h"

namespace qm::mcp::wire_test {
namespace {

using qm::testing::FakeHttp;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::Fault;
using qm::testing::FaultKind;

// The total limit covers a whole exchange. The long default keeps it out of the way, and the tests
// about slow replies pass a short one.
McpClient client_for(FakeHttp& fake, std::chrono::milliseconds total = std::chrono::seconds(20)) {
  McpClient client;
  client.url = fake.base_url() + "/mcp";
  client.access_token = "tok";
  client.http = fixture::fake_client(total);
  return client;
}

// The id has to match the request being answered, so a second request on the same client needs an
// answer with id 2.
std::string answer_text(uint64_t id, const Json& result = Json{{"ok", true}}) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

// The chunks are sent as given, which lets a test cut a stream at any byte. With hold_open the
// connection stays open after the last chunk.
FakeReply stream_of(std::vector<std::string> chunks, bool hold_open = false) {
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunks = std::move(chunks);
  reply.hold_open = hold_open;
  return reply;
}

// Takes the body as plain text, so a test can send broken JSON under a JSON content type.
FakeReply raw_json(std::string body, int status = 200) {
  return FakeReply::text(status, std::move(body), "application/json");
}

// Serves the scripted replies in turn, then the last one again.
void serve(FakeHttp& fake, std::vector<FakeReply> replies) {
  // The handler keeps the replies alive through the shared pointer, as it outlives this call. The
  // counter is atomic because requests may be handled on another thread, and an atomic can't be
  // copied into the lambda.
  auto state = std::make_shared<std::pair<std::vector<FakeReply>, std::atomic<size_t>>>();
  state->first = std::move(replies);
  state->second = 0;
  fake.route("POST", "/mcp", [state](const FakeRequest&) {
    const size_t i = state->second++;
    // Two replies are served as 0, 1, 1, 1 and so on. At least one reply is needed, since size() -
    // 1 has no meaning for an empty list.
    return state->first[std::min(i, state->first.size() - 1)];
  });
}

TEST(McpWire, EveryRequestUsesUpAnIdAndCarriesItsHeadersInOrder) {
  FakeHttp fake;
  // The second reply fails and the third answers id 3. Had the failed request not used up its id,
  // the third would go out as 2 and its answer would be refused.
  serve(fake, {raw_json(answer_text(1)), FakeReply::text(500, "no"), raw_json(answer_text(3))});
  McpClient client = client_for(fake);
  ASSERT_TRUE(client.request("a", nullptr, {}).ok());
  // The client sends a session id only once its caller has set one, so the first request goes
  // without the header.
  client.session_id = "s-1";
  auto failed = client.request("b", Json::object(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "the server answered 500 Internal Server Error");
  ASSERT_TRUE(client.request("c", {{"x", 1}}, {}).ok());

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Null parameters are written out as null and not left out, and the keys are in sorted order,
  // which makes the bodies comparable as text.
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"a","params":null})");
  EXPECT_EQ(requests[1].body, R"({"id":2,"jsonrpc":"2.0","method":"b","params":{}})");
  EXPECT_EQ(requests[2].body, R"({"id":3,"jsonrpc":"2.0","method":"c","params":{"x":1}})");
  std::vector<std::string> names;
  // The HTTP library may add headers of its own. Only the client's are kept, in the order they
  // were sent.
  for (const auto& [name, value] : requests[1].headers) {
    if (name == "Authorization" || name == "Accept" || name == "MCP-Protocol-Version" ||
        name == "Content-Type" || name == "Mcp-Session-Id")
      names.push_back(name + ": " + value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Authorization: Bearer tok", "Accept: application/json, text/event-stream",
                       "MCP-Protocol-Version: 2025-06-18", "Content-Type: application/json",
                       "Mcp-Session-Id: s-1"}));
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), nullptr);
}

// A status is mapped to a message and, for some, to a kind the caller can act on. The same status
// can mean different things with and without a session: a 404 is an ended session in one case and
// a plain failure in the other.
TEST(McpWire, StatusesAreJudgedInTheirOrder) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool session;
    std::string message;
    std::optional<McpError> error;
  };
  using K = McpError::Kind;
  // For a 401 the challenge is handed on word for word. An empty one stays an empty string,
  // distinct from none at all, and one with bytes above ASCII is treated as none. The 302 is
  // reported and not followed.
  const std::vector<Case> cases = {
      {"403", 403, {}, true, "the server refused access", McpError{K::forbidden, {}}},
      {"401 challenge",
       401,
       {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}},
       false,
       "the server refused the sign-in token",
       McpError{K::unauthorized, "Bearer error=\"invalid_token\""}},
      {"401 empty challenge",
       401,
       {{"WWW-Authenticate", ""}},
       false,
       "the server refused the sign-in token",
       McpError{K::unauthorized, ""}},
      {"401 challenge above ASCII",
       401,
       {{"WWW-Authenticate",
         "Bearer r\xc3\xa9"
         "alm"}},
       false,
       "the server refused the sign-in token",
       McpError{K::unauthorized, std::nullopt}},
      {"401 without challenge",
       401,
       {},
       false,
       "the server refused the sign-in token",
       McpError{K::unauthorized, std::nullopt}},
      {"404 on a session",
       404,
       {},
       true,
       "the server ended the session",
       McpError{K::session_gone, {}}},
      {"404 without a session", 404, {}, false, "the server answered 404 Not Found", {}},
      // Marked, for the caller to start a new session and try once more.
      {"400 on a session", 400, {}, true, "the server answered 400 Bad Request", {}},
      {"400 without a session", 400, {}, false, "the server answered 400 Bad Request", {}},
      {"302",
       302,
       {{"Location", "https://elsewhere.example/"}},
       false,
       "the server answered 302 Found",
       {}},
      {"429", 429, {{"Retry-After", "3"}}, false, "the server answered 429 Too Many Requests", {}},
      {"503", 503, {}, true, "the server answered 503 Service Unavailable", {}},
      {"599", 599, {}, false, "the server answered 599 <unknown status code>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake;
    // The body is a valid answer to the request, so a failure can only come from the status.
    FakeReply reply = raw_json(answer_text(1), c.status);
    for (const auto& h : c.headers) reply.headers.push_back(h);
    serve(fake, {reply});
    McpClient client = client_for(fake);
    if (c.session) client.session_id = "s";
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().mcp, c.error);
    // Set for one case alone, a 400 on a session, where the status doesn't say whether the session
    // or the request was at fault.
    EXPECT_EQ(result.error().session_refused, c.status == 400 && c.session);
    // The one request went out with id 1 and the counter stands at 1: it holds the last id used,
    // and a refused request counts too.
    EXPECT_EQ(client.next_id, 1u);
  }
}

TEST(McpWire, RepliesAreReadAsJsonOrAsAnEventStreamByTheirType) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body;
    bool ok;
  };
  // Read as JSON this text fails at its first letter, so the outcome shows which way the reply was
  // read.
  const std::string as_stream = "data: " + answer_text(1) + "\n\n";
  const std::vector<Case> cases = {
      {"stream with charset", "text/event-stream; charset=utf-8", as_stream, true},
      // Media types compare without regard to case, and parameters and
      // white space around them do not change the type.
      {"capital stream", "TEXT/EVENT-STREAM", as_stream, true},
      {"mixed-case stream", "Text/Event-Stream", as_stream, true},
      {"stream with spaces before a parameter", " text/event-stream ;charset=utf-8", as_stream,
       true},
      {"a longer type is not a stream", "text/event-streams", as_stream, false},
      {"capital json", "Application/JSON", answer_text(1), true},
      {"json", "application/json", answer_text(1), true},
      {"no type is JSON", std::nullopt, answer_text(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake;
    FakeReply reply;
    // A row without a type sends no such header, and the reply is then read as JSON.
    if (c.type) reply.headers.emplace_back("Content-Type", *c.type);
    reply.body = c.body;
    serve(fake, {reply});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    EXPECT_EQ(result.ok(), c.ok);
    // The error may be looked at only if the request did fail; a wrong outcome was already
    // reported one line up.
    if (!c.ok && !result.ok()) {
      EXPECT_EQ(result.error().message, "the server's reply is not JSON");
    }
  }
}

TEST(McpWire, AnEventStreamYieldsTheOneAnswerWhateverComesBeforeIt) {
  // Each candidate answer holds a different number, 1, 2 or 9, so taking the wrong event would
  // show in the result.
  const std::string answer = answer_text(1, {{"n", 1}});
  const std::string other = answer_text(2, {{"n", 2}});
  const std::string string_id = R"({"jsonrpc":"2.0","id":"1","result":{"n":9}})";
  struct Case {
    const char* name;
    std::string stream;
    std::optional<Json> result;
    std::string error;
  };
  // An event ends at an empty line, written with LF or CRLF. Its data lines are joined by a
  // newline before parsing, which is why an answer may be split between two tokens. Events that
  // are not the answer are passed over: notifications, other ids, arrays, text that is no JSON,
  // and even a server request that carries id 1. If the stream ends before the answer comes, that
  // is an error of its own.
  const std::vector<Case> cases = {
      {"lf", "data: " + answer + "\n\n", Json{{"n", 1}}, ""},
      {"crlf", "data: " + answer + "\r\n\r\n", Json{{"n", 1}}, ""},
      {"mixed terminators", "data: " + other + "\r\n\r\ndata: " + answer + "\n\n", Json{{"n", 1}},
       ""},
      {"split over two data lines",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\ndata: \"result\":{\"n\":1}}\n\n", Json{{"n", 1}}, ""},
      {"empty data line joins as an empty line",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\ndata:\ndata: \"result\":{\"n\":1}}\n\n",
       Json{{"n", 1}}, ""},
      {"notification, server request, fields and comments first",
       ": hello\n\nevent: message\nid: 4\nretry: 10\ndata: "
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sampling/createMessage\"}\n\n"
       "data: " +
           other + "\n\ndata: [1,2]\n\ndata: not json\n\ndata: " + answer + "\n\n",
       Json{{"n", 1}}, ""},
      {"string id is skipped", "data: " + string_id + "\n\n", std::nullopt,
       "the server's reply ended without an answer"},
      {"two carriage returns are no terminator", "data: " + answer + "\r\r", std::nullopt,
       "the server's reply ended without an answer"},
      {"an answer with an error",
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000}}\n\n", std::nullopt,
       "the server refused the request (error -32000)"},
  };
  for (const Case& c : cases) {
    // The same stream is sent whole and then byte by byte. The second run splits terminators,
    // field names and numbers across reads, so the client has to collect bytes and can't judge a
    // chunk by itself.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (1-byte chunks)" : " (whole)"));
      FakeHttp fake;
      std::vector<std::string> chunks;
      if (bytewise) {
        for (char ch : c.stream) chunks.emplace_back(1, ch);
      } else {
        chunks.push_back(c.stream);
      }
      serve(fake, {stream_of(chunks)});
      McpClient client = client_for(fake);
      auto result = client.request("m", nullptr, {});
      if (c.result) {
        ASSERT_TRUE(result.ok()) << result.error().text();
        EXPECT_EQ(result->result, *c.result);
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
      }
    }
  }
}

// A JSON body holds one answer, so a wrong id is an error here, while in an event stream it is
// skipped and the wait goes on.
TEST(McpWire, JsonAnswersAreCheckedForIdResultAndError) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Json> result;
    std::string error;
  };
  // The id must be the integer 1: "1", 1.0 and -1 don't match. An error member wins over a result,
  // even when it is null. Its code is read only as a signed 64-bit integer, so 1.5 and
  // 9223372036854775808, one above the largest such value, both show as 0. A null result is a
  // result, but a missing one is not. The deeply nested body must come back as an ordinary error
  // and not exhaust the stack.
  const std::vector<Case> cases = {
      {"null result", R"({"jsonrpc":"2.0","id":1,"result":null})", Json(nullptr), ""},
      {"string id", R"({"jsonrpc":"2.0","id":"1","result":{}})", std::nullopt,
       "the server answered another request"},
      {"other id", R"({"jsonrpc":"2.0","id":2,"result":{}})", std::nullopt,
       "the server answered another request"},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"result":{}})", std::nullopt,
       "the server answered another request"},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.0,"result":{}})", std::nullopt,
       "the server answered another request"},
      {"array", R"([{"jsonrpc":"2.0","id":1,"result":{}}])", std::nullopt,
       "the server answered another request"},
      {"no result", R"({"jsonrpc":"2.0","id":1})", std::nullopt,
       "the server's answer had no result"},
      {"null error", R"({"jsonrpc":"2.0","id":1,"error":null})", std::nullopt,
       "the server refused the request (error 0)"},
      {"error and result", R"({"jsonrpc":"2.0","id":1,"error":{"code":7},"result":{}})",
       std::nullopt, "the server refused the request (error 7)"},
      {"fractional code", R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5}})", std::nullopt,
       "the server refused the request (error 0)"},
      {"code above the signed range",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808}})", std::nullopt,
       "the server refused the request (error 0)"},
      {"negative code", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})",
       std::nullopt, "the server refused the request (error -32601)"},
      {"malformed", R"({"jsonrpc":"2.0","id":1,"result":)", std::nullopt,
       "the server's reply is not JSON"},
      {"empty", "", std::nullopt, "the server's reply is not JSON"},
      {"html", "<html><body>sign in</body></html>", std::nullopt, "the server's reply is not JSON"},
      {"nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']'), std::nullopt,
       "the server's reply is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake;
    serve(fake, {raw_json(c.body)});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    if (c.result) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(result->result, *c.result);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// A JSON answer padded to exactly `size` bytes.
std::string answer_of_size(size_t size) {
  // The two ends take 41 and 3 bytes, so a size of 4096 is filled with 4052 letters. A size below
  // 44 would make the unsigned subtraction wrap.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"pad":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The limit is inclusive: kReplyLimit bytes are read and one more is refused, whether or not the
// length is known beforehand.
TEST(McpWire, RepliesAreReadUpToTheLimitAndNoFurther) {
  {
    SCOPED_TRACE("exactly the limit");
    FakeHttp fake;
    serve(fake, {raw_json(answer_of_size(kReplyLimit))});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_TRUE(result.ok()) << result.error().text();
  }
  {
    SCOPED_TRACE("one more, chunked without a length");
    FakeHttp fake;
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    const std::string body = answer_of_size(kReplyLimit + 1);
    // Sent in pieces of 64 KiB with no length announced, so the client can notice the excess only
    // by counting what it reads.
    for (size_t i = 0; i < body.size(); i += 65536) reply.chunks.push_back(body.substr(i, 65536));
    serve(fake, {reply});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the server's reply is larger than Quenmoor reads");
  }
  {
    SCOPED_TRACE("a declared length of one more");
    FakeHttp fake;
    serve(fake, {raw_json(answer_text(1))});
    // Here the excess is in the declared length, while the body set up for the route is a short,
    // valid answer.
    Fault huge{FaultKind::huge};
    huge.bytes = kReplyLimit + 1;
    fake.fault("POST", "/mcp", huge);
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the server's reply is larger than Quenmoor reads");
  }
  {
    SCOPED_TRACE("a stream of small notifications adding up to more");
    FakeHttp fake;
    // Each notification is small, complete and skipped, yet its bytes still count. Without a limit
    // on the sum, a server could keep a client reading for as long as it liked.
    const std::string note = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n";
    std::vector<std::string> chunks;
    std::string block;
    while (block.size() < 65536) block += note;
    // The blocks add up to at least 9 MiB before the answer, so the client has to give up without
    // reaching it.
    for (size_t sent = 0; sent < 9u * 1024 * 1024; sent += block.size()) chunks.push_back(block);
    chunks.push_back("data: " + answer_text(1) + "\n\n");
    serve(fake, {stream_of(chunks)});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the server's reply is larger than Quenmoor reads");
  }
}

TEST(McpWire, StreamsThatStallOrStayOpen) {
  {
    SCOPED_TRACE("answered, then left open");
    FakeHttp fake;
    // The client returns as soon as the answer has come. Waiting for the stream to end would run
    // into the total limit.
    serve(fake, {stream_of({"data: " + answer_text(1) + "\n\n"}, true)});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_TRUE(result.ok()) << result.error().text();
  }
  {
    SCOPED_TRACE("never answers, never ends");
    FakeHttp fake;
    serve(fake, {stream_of({": waiting\n\n"}, true)});
    // A short limit, so the silent stream is given up after 400 milliseconds and not after the
    // default 20 seconds.
    McpClient client = client_for(fake, std::chrono::milliseconds(400));
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the server's reply took too long");
  }
  {
    // Bytes keep coming, too slowly to finish within the total limit: the
    // reply took too long, whichever form it has.
    std::vector<std::string> trickle(100, " ");
    // A hundred pieces at 50 milliseconds each take about five seconds, far over the limit of 400
    // milliseconds, while no single gap is long. A limit on silence alone would never strike.
    // White space before JSON is allowed, so a patient reader would get a valid answer in both
    // forms.
    trickle.push_back(answer_text(1));
    FakeReply json = raw_json("");
    json.chunks = trickle;
    json.chunk_interval = std::chrono::milliseconds(50);
    std::vector<std::string> comments(100, ": still here\n\n");
    comments.push_back("data: " + answer_text(1) + "\n\n");
    FakeReply stream = stream_of(comments);
    stream.chunk_interval = std::chrono::milliseconds(50);
    for (const FakeReply& reply : {json, stream}) {
      // The first header is the content type, which tells the two forms apart in the trace.
      SCOPED_TRACE("a trickle of " + reply.headers.front().second);
      FakeHttp fake;
      serve(fake, {reply});
      McpClient client = client_for(fake, std::chrono::milliseconds(400));
      auto result = client.request("m", nullptr, {});
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "the server's reply took too long");
      // Running out of time is not the user's stop, and callers can tell the two apart by this
      // flag.
      EXPECT_FALSE(result.error().cancelled);
    }
  }
  {
    SCOPED_TRACE("ends without an answer");
    FakeHttp fake;
    // The last event has no empty line after it, so it is never complete and the end of the stream
    // drops it.
    serve(fake, {stream_of({"data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\ndata: partial"})});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "the server's reply ended without an answer");
  }
  {
    SCOPED_TRACE("a stop while the stream is silent");
    FakeHttp fake;
    serve(fake, {stream_of({": waiting\n\n"}, true)});
    McpClient client = client_for(fake);
    CancellationSource stop;
    // Stopping from inside the handler means the request has already reached the server, so the
    // stop meets a request under way and not one yet to be sent.
    fake.route("POST", "/mcp", [&stop](const FakeRequest&) {
      stop.cancel();
      return stream_of({": waiting\n\n"}, true);
    });
    auto result = client.request("m", nullptr, stop.token());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().cancelled);
  }
  {
    SCOPED_TRACE("a JSON body cut off");
    FakeHttp fake;
    // Long enough to be cut in the middle.
    serve(fake, {raw_json(answer_of_size(4096))});
    fake.fault("POST", "/mcp", Fault{FaultKind::cut_off});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_FALSE(result.ok());
    // A broken connection has to be reported as such. Parsing the part that arrived would put the
    // blame on the server's JSON.
    EXPECT_NE(result.error().message, "the server's reply is not JSON");
  }
}

// Printable ASCII and tabs are accepted in a session id; other control characters, DEL and bytes
// above ASCII are not. An id that fails is ignored and the request still succeeds.
TEST(McpWire, OnlyVisibleSessionIdsAreTakenUp) {
  struct Case {
    std::string header;
    std::optional<std::string> kept;
  };
  // The literal with \x01 is split so that the "b" after it isn't read as part of the escape.
  for (const Case& c : std::vector<Case>{{"abc-1", "abc-1"},
                                         {"a\tb", "a\tb"},
                                         {std::string("a\x01"
                                                      "b"),
                                          std::nullopt},
                                         {"a\x7f", std::nullopt},
                                         {"caf\xc3\xa9", std::nullopt}}) {
    SCOPED_TRACE(c.header);
    FakeHttp fake;
    FakeReply reply = raw_json(answer_text(1));
    reply.headers.emplace_back("Mcp-Session-Id", c.header);
    serve(fake, {reply});
    McpClient client = client_for(fake);
    auto result = client.request("m", nullptr, {});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->session_id, c.kept);
    // The client doesn't adopt the id by itself. It is only handed back with the result, and the
    // caller decides whether to store it for later requests.
    EXPECT_EQ(client.session_id, std::nullopt);
  }
}

TEST(McpWire, AServerThatCannotBeReachedSaysSo) {
  std::string address;
  {
    // The server lives just long enough to give out an address. Once the block ends nothing
    // listens there, so the connection fails.
    FakeHttp gone;
    address = gone.base_url() + "/mcp";
  }
  McpClient client;
  client.url = address;
  client.http = fixture::fake_client();
  auto result = client.request("m", nullptr, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "could not reach the server");
  // Even a request that never reached a server uses up its id.
  EXPECT_EQ(client.next_id, 1u);
}

TEST(McpWire, EventSplitterAndDataLines) {
  // The position returned lies just past the terminator, so the first event is the text up to it:
  // "a" and two newlines make 3.
  EXPECT_EQ(find_event_end("a\n\nb"), 3u);
  // The earliest terminator wins, whichever kind it is: here the CRLF pair ends at 5, and in the
  // next line the LF pair ends at 3.
  EXPECT_EQ(find_event_end("a\r\n\r\nb\n\n"), 5u);
  EXPECT_EQ(find_event_end("a\n\nb\r\n\r\n"), 3u);
  EXPECT_EQ(find_event_end("a\r\rb"), std::nullopt);
  EXPECT_EQ(find_event_end("a\n"), std::nullopt);
  // An event without any data line gives nothing, which is different from one whose data is JSON
  // null.
  EXPECT_EQ(sse_event_json("event: x\n\n"), std::nullopt);
  EXPECT_EQ(sse_event_json("data:1\n\n"), Json(1));
  // At most one space after the colon belongs to the format. The second is part of the data, where
  // JSON allows it.
  EXPECT_EQ(sse_event_json("data:  1\n\n"), Json(1));
  // Field names are compared with their case, unlike media types, so this line is an unknown
  // field.
  EXPECT_EQ(sse_event_json("Data: 1\n\n"), std::nullopt);
  // A byte that is not valid UTF-8 becomes U+FFFD, so one bad byte doesn't cost the whole event.
  EXPECT_EQ(sse_event_json("data: \"\xff\"\n\n"), Json("\xef\xbf\xbd"));
}

}  // namespace
}  // namespace qm::mcp::wire_test
