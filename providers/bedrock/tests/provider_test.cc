/*
 * Runs the Bedrock provider against a fake router with scripted replies and compares what comes
 * out with exact expected values. The socket tests queue a reply, open a stream on a new provider
 * and flatten its items into strings, so one list comparison covers content, order and ending. The
 * fixture owns the harness, so calls within one test share its reply queue and its recorded
 * requests. Several tests reuse one expected list while varying only how the bytes are delivered.
 */
#include "bedrock/provider.h"

#include <gtest/gtest.h>

#include <random>

#include "bedrock/converse_request.h"
#include "fake_router/event_stream_encoder.h"
#include "test_transport.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::provider_test {
namespace {

namespace ev = qm::testing;
namespace reply = core::reply;
using qm::testing::Framing;
using qm::testing::Piece;
using qm::testing::ScriptedReply;

TEST(ModelProfile, AllowedIdsAndTheirProfiles) {
  struct Case {
    const char* id;
    bool large, caching, thinking;
  };
  // The opus rows show that thinking does not simply follow from a larger version number: 4-6 and
  // 5 have it, 4-123 does not. A model of another family, au.meta.llama3, is allowed with all
  // three flags off.
  for (const auto& c : std::vector<Case>{{"au.anthropic.claude-sonnet-4-6", true, true, true},
                                         {"anthropic.claude-sonnet-4-5-v1:0", true, true, false},
                                         {"anthropic.claude-opus-4-6", true, true, true},
                                         {"anthropic.claude-opus-4-123", true, true, false},
                                         {"anthropic.claude-opus-5", true, true, true},
                                         {"anthropic.claude-haiku-4-5", true, true, false},
                                         {"anthropic.claude-haiku-5", true, true, true},
                                         {"anthropic.claude-3-7-sonnet", true, true, false},
                                         {"au.meta.llama3", false, false, false}}) {
    auto profile = model_profile(c.id);
    ASSERT_TRUE(profile.ok()) << c.id;
    EXPECT_EQ(*profile, (ModelProfile{c.large, c.caching, c.thinking})) << c.id;
  }
  // An allowed prefix is not enough: "anthropic." has nothing after it, "au.anthropic" stops at
  // the vendor, and a space or slash is refused too. The message quotes the id unchanged, so the
  // empty id leaves two spaces in a row.
  for (const char* id : {"", "us.anthropic.claude-sonnet-4-6", "anthropic.", "au.anthropic",
                         "au.anthropic.claude sonnet", "au.anthropic/claude"}) {
    auto profile = model_profile(id);
    ASSERT_FALSE(profile.ok()) << id;
    EXPECT_EQ(profile.error(), "the Bedrock model " + std::string(id) +
                                   " is not allowed: Quenmoor only uses models served from "
                                   "Australia, whose ids start with \"au.\" or \"anthropic.\"");
  }
}

TEST(ModelProfile, PathsInfoAndEndpoints) {
  EXPECT_EQ(converse_path("au.anthropic.claude-sonnet-4-6"),
            "/v1/bedrock/converse-stream/au.anthropic.claude-sonnet-4-6");
  EXPECT_EQ(converse_path("anthropic.claude-sonnet-4-5-v1:0"),
            "/v1/bedrock/converse-stream/anthropic.claude-sonnet-4-5-v1%3A0");
  test::Harness h;
  auto auth = std::make_shared<qm::testing::FakeAuth>("https://router.example.com:8443/base/");
  auto provider = *BedrockProvider::create("au.meta.llama3", auth, h.transport);
  // Just the host name is kept; the scheme, the port 8443 and the base path are dropped.
  EXPECT_EQ(provider->endpoints(), std::vector<std::string>{"router.example.com"});
  EXPECT_EQ(provider->context_window(), 128000u);
  const auto info = provider->info();
  EXPECT_EQ(info.name, "AWS Bedrock");
  EXPECT_EQ(info.model_id, "au.meta.llama3");
  EXPECT_EQ(info.region, "ap-southeast-2");
  EXPECT_EQ(provider->model(), std::nullopt);
  // An address that does not parse does not stop creation; the provider then reports one empty
  // endpoint, not an empty list.
  auto bad = std::make_shared<qm::testing::FakeAuth>("not a url");
  EXPECT_EQ((*BedrockProvider::create("au.meta.llama3", bad, h.transport))->endpoints(),
            std::vector<std::string>{""});
  EXPECT_FALSE(BedrockProvider::create("us.x.y", auth, h.transport).ok());
}

// The golden request body below is built from these exact values, so a change here means changing
// that string too.
core::ModelRequest small_request() {
  core::ModelRequest request;
  request.system = "Be brief.";
  request.max_output_tokens = 512;
  request.tools = {core::ToolSpec{"read_file", "Reads a file.", Json{{"type", "object"}}}};
  request.messages = {core::Message{"user", {core::TextPart{"Read a.txt"}}}};
  return request;
}

// Block 3 cuts the tool's JSON between key and value, so the arguments parse only once joined. The
// metadata must stay last and after the message stop, because that is where the reply completes.
// It carries 10 input, 2 output, 5 cache-read and 1 cache-write tokens.
std::string scripted_reply() {
  return ev::message_start_event() + ev::reasoning_text_event(0, "Thinking") +
         ev::reasoning_signature_event(0, "sig") + ev::block_stop_event(0) +
         ev::text_delta_event(1, "Hel") + ev::text_delta_event(1, "lo") + ev::block_stop_event(1) +
         ev::reasoning_redacted_event(2, "xx") + ev::block_stop_event(2) +
         ev::tool_start_event(3, "tu-1", "read_file") + ev::tool_input_event(3, "{\"path\":") +
         ev::tool_input_event(3, "\"a.txt\"}") + ev::block_stop_event(3) +
         ev::message_stop_event("tool_use") + ev::metadata_event(10, 2, 5, 1);
}

// What the engine sees, one line per item.
std::vector<std::string> read_all_items(core::ReplyStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    // An event adds a line and the loop goes on; a failure or a stop adds a line and returns. A
    // plain end returns without a line, so a list with neither "failure" nor "stopped" means a
    // normal end.
    core::ReplyItem item = stream.next({});
    if (auto* event = std::get_if<core::ReplyEvent>(&item)) {
      std::visit(
          [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, reply::Text>)
              out.push_back("text " + e.text);
            else if constexpr (std::is_same_v<T, reply::RedactedThinking>)
              out.push_back("redacted");
            else if constexpr (std::is_same_v<T, reply::Reasoning>)
              out.push_back("reasoning " + e.payload.dump());
            else if constexpr (std::is_same_v<T, reply::ToolCall>)
              out.push_back("call " + e.id + " " + e.name + " " + e.args.dump());
            else if constexpr (std::is_same_v<T, reply::Usage>)
              out.push_back("usage " + std::to_string(e.input) + " " + std::to_string(e.output) +
                            " " + std::to_string(e.cache_read) + " " +
                            std::to_string(e.cache_write));
            else
              out.push_back("other");
          },
          *event);
      continue;
    }
    if (auto* failure = std::get_if<core::ModelError>(&item)) {
      out.push_back("failure " + failure->text());
    } else if (std::holds_alternative<core::ReplyStopped>(item)) {
      out.push_back("stopped");
    }
    return out;
  }
}

// The usage line shows that input includes the cached tokens: 10 + 5 + 1 = 16. The signature gives
// no line of its own but appears in the reasoning payload. Payloads are compared as dumped text,
// so key order counts.
const std::vector<std::string> kExpectedItems = {
    "other",  // visible thinking text: the engine keeps none
    R"(reasoning {"signature":"sig","text":"Thinking","type":"bedrock_reasoning"})",
    "text Hel",
    "text lo",
    "redacted",
    R"(reasoning {"redacted":"xx","type":"bedrock_reasoning"})",
    R"(call tu-1 read_file {"path":"a.txt"})",
    "usage 16 2 5 1",
};

class ProviderOverSocket : public ::testing::Test {
 protected:
  explicit ProviderOverSocket(router::Millis read_timeout = router::Millis(3000))
      : h(read_timeout) {}
  // The reply is queued before the stream is opened, so that it is there when the request arrives.
  // Replies are served in the order pushed; a test that needs an earlier one pushes it before
  // calling this.
  std::vector<std::string> call(ScriptedReply reply) {
    h.router.push(std::move(reply));
    auto provider =
        *BedrockProvider::create("anthropic.claude-sonnet-4-5-v1:0", h.auth, h.transport);
    auto stream = provider->stream(small_request(), {});
    return read_all_items(*stream);
  }
  test::Harness h;
};

TEST_F(ProviderOverSocket, ScriptedReplyGivesTheExactItems) {
  EXPECT_EQ(call(ScriptedReply::event_stream(scripted_reply(), "req-1")), kExpectedItems);
}

TEST_F(ProviderOverSocket, ChunkSplitsDoNotChangeTheItems) {
  const std::string frames = scripted_reply();
  ScriptedReply bytewise = ScriptedReply::event_stream(frames);
  bytewise.split_every(1);
  EXPECT_EQ(call(std::move(bytewise)), kExpectedItems);

  // The fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  ScriptedReply random = ScriptedReply::event_stream(frames);
  for (size_t sent = 0; sent < frames.size();) {
    // Pieces are 1 to 150 bytes, and the minimum trims the last so that the sizes add up to the
    // frame bytes exactly. With 40 bytes left and a draw of 90, the last piece is 40.
    const size_t n = std::min<size_t>(1 + rng() % 150, frames.size() - sent);
    random.pieces.push_back(Piece{n, router::Millis(rng() % 3 == 0 ? 1 : 0)});
    sent += n;
  }
  EXPECT_EQ(call(std::move(random)), kExpectedItems);

  ScriptedReply whole = ScriptedReply::event_stream(frames);
  whole.framing = Framing::content_length;
  EXPECT_EQ(call(std::move(whole)), kExpectedItems);
}

TEST_F(ProviderOverSocket, RequestCarriesTheGoldenBodyAndHeaders) {
  call(ScriptedReply::event_stream(scripted_reply()));
  const auto requests = h.router.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/v1/bedrock/converse-stream/anthropic.claude-sonnet-4-5-v1%3A0");
  // Compared byte for byte, so key order matters as well as content. A cache point closes each of
  // the three lists: message content, system texts and tools.
  EXPECT_EQ(
      r.body,
      R"({"inferenceConfig":{"maxTokens":512},"messages":[{"content":[{"text":"Read a.txt"},)"
      R"({"cachePoint":{"type":"default"}}],"role":"user"}],"system":[{"text":"Be brief."},)"
      R"({"cachePoint":{"type":"default"}}],"toolConfig":{"tools":[{"toolSpec":{"description":)"
      R"("Reads a file.","inputSchema":{"json":{"type":"object"}},"name":"read_file"}},)"
      R"({"cachePoint":{"type":"default"}}]}})");
  EXPECT_EQ(*r.header("x-amz-content-sha256"), router::body_sha256_hex(r.body));
  EXPECT_EQ(*r.header("X-Quenmoor-Authorization"), "Bearer token-1");
  EXPECT_EQ(*r.header("x-quenmoor-client"), "0.12.0 linux-x86_64");
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
}

TEST_F(ProviderOverSocket, FramesAfterTheMetadataAreNotRead) {
  // The extra frame has a payload bit flipped after encoding. Decoding it would add a checksum
  // failure to the list, so equality shows that reading the reply ended at the metadata.
  EXPECT_EQ(call(ScriptedReply::event_stream(
                scripted_reply() + ev::flip_payload_bit(ev::text_delta_event(9, "late")))),
            kExpectedItems);
}

TEST_F(ProviderOverSocket, BrokenBodiesAndDamagedFrames) {
  const std::string frames = ev::text_delta_event(0, "Hi") + ev::text_delta_event(0, " there");
  ScriptedReply cut = ScriptedReply::event_stream(frames + ev::block_stop_event(0), "req-5");
  // Ten bytes into the block stop is short of the 12-byte frame prelude, so both text deltas
  // arrive whole and the third frame cannot be decoded.
  cut.close_after = frames.size() + 10;  // mid-frame, inside a chunked body
  auto broke = call(std::move(cut));
  ASSERT_EQ(broke.size(), 3u);
  EXPECT_TRUE(broke[2].starts_with("failure the connection to Bedrock broke off mid-reply: "))
      << broke[2];

  ScriptedReply closed = ScriptedReply::event_stream(frames + ev::block_stop_event(0));
  // With this framing the closed connection is itself the end of the body, so HTTP has no error to
  // report. The cut shows only in the reply being incomplete, hence a different message from the
  // chunked case.
  closed.framing = Framing::close;
  closed.close_after = frames.size() + 10;
  // The first reply broke off after text, so it is not sent again.
  EXPECT_EQ(call(std::move(closed)),
            (std::vector<std::string>{
                "text Hi", "text  there",
                "failure the connection to Bedrock closed before the reply was complete"}));

  EXPECT_EQ(
      call(ScriptedReply::event_stream(frames + ev::flip_prelude_bit(ev::block_stop_event(0)))),
      (std::vector<std::string>{
          "text Hi", "text  there",
          "failure Bedrock sent a damaged reply (a frame's prelude checksum did not match)"}));
}

TEST_F(ProviderOverSocket, NoAccountServiceMeansSignIn) {
  // A null account object is accepted at creation. The failure arrives as the first stream item,
  // followed by the end, and the request count of 0 shows that nothing was sent.
  auto provider = *BedrockProvider::create("au.anthropic.claude-sonnet-4-6", nullptr, h.transport);
  auto stream = provider->stream(small_request(), {});
  core::ReplyItem item = stream->next({});
  auto* failure = std::get_if<core::ModelError>(&item);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->text(), "Sign in to Quenmoor to chat.");
  EXPECT_EQ(std::get<core::AccountBlocked>(failure->marker).code, "unauthenticated");
  EXPECT_TRUE(std::holds_alternative<core::ReplyEnd>(stream->next({})));
  EXPECT_EQ(h.router.request_count(), 0u);
}

TEST_F(ProviderOverSocket, FailureBeforeTheReplyIsTheOnlyItem) {
  EXPECT_EQ(call(ScriptedReply::with_status(503, "", {{"retry-after", "45"}})),
            std::vector<std::string>{"failure Bedrock 503 Service Unavailable"});
}

// The silence limit is short for a test but far from the gaps on either
// side: a trickle's 100 ms gaps stay quiet for 2 s only when the machine
// stalls for that long, and a silent gap is twice the limit.
class QuietServer : public ProviderOverSocket {
 protected:
  QuietServer() : ProviderOverSocket(router::Millis(2000)) {}
};

TEST_F(QuietServer, SilenceMidReplyGoesQuietButTricklingDoesNot) {
  const std::string first = ev::text_delta_event(0, "Hi");
  ScriptedReply silent = ScriptedReply::event_stream(first + ev::message_stop_event("end_turn") +
                                                     ev::metadata_event(1, 1));
  // The first frame is followed by a 4000 ms pause, twice this fixture's limit of 2000 ms. The 300
  // s in the failure text is not taken from that limit.
  silent.pieces = {Piece{first.size(), router::Millis(4000)}};
  EXPECT_EQ(call(std::move(silent)),
            (std::vector<std::string>{
                "text Hi", "failure Bedrock went quiet mid-reply: nothing arrived for 300 s"}));

  ScriptedReply trickle = ScriptedReply::event_stream(scripted_reply());
  // Dividing by 12 and adding 1 gives at most 12 pieces: 1200 bytes would be cut into eleven
  // pieces of 101 and one of 89.
  trickle.split_every(scripted_reply().size() / 12 + 1, router::Millis(100));
  EXPECT_EQ(call(std::move(trickle)), kExpectedItems);
}

TEST_F(QuietServer, QuietBeforeAnyTextIsSentOnceMore) {
  const std::string first = ev::reasoning_text_event(0, "hmm");
  ScriptedReply silent = ScriptedReply::event_stream(first + ev::block_stop_event(0), "req-a");
  silent.pieces = {Piece{first.size(), router::Millis(4000)}};
  // Has to be pushed before call() queues the second reply, so that the first request gets the
  // silent one.
  h.router.push(std::move(silent));
  EXPECT_EQ(call(ScriptedReply::event_stream(scripted_reply(), "req-b")), [] {
    // Thinking does not count as text, so the reply may still be sent again. The first reply's
    // thinking line was already handed out and stays, followed by the whole second reply with no
    // failure line between.
    std::vector<std::string> v = {"other"};
    v.insert(v.end(), kExpectedItems.begin(), kExpectedItems.end());
    return v;
  }());
  EXPECT_EQ(h.router.request_count(), 2u);
  EXPECT_EQ(h.router.requests()[0].body, h.router.requests()[1].body);
  EXPECT_EQ(h.diagnostics(),
            std::vector<std::string>{"bedrock: the reply to router request req-a broke off before "
                                     "any text; sent it again as router request req-b\n"});
}

}  // namespace
}  // namespace qm::bedrock::provider_test
