/*
 * Feeds encoded event-stream frames to ReplyReader from memory and checks the steps it hands back,
 * with no network involved. ScriptedBody plays the transport: it gives out its chunks, then a last
 * step that is an end or a failure. collect() pulls steps until the reply ends or fails and
 * returns the items beside the failure, so a test can check both what was delivered and what
 * stopped it. Order matters throughout: a block's parts are joined at its stop, and a reply
 * completes at the metadata after the message stop. The last test covers the helpers that clip,
 * classify and stamp failures.
 */
#include "bedrock/reply.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "fake_router/event_stream_encoder.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::reply_test {
namespace {

namespace ev = qm::testing;

// A body handed out in the chunks given, then the given last step.
class ScriptedBody : public router::BodyReader {
 public:
  ScriptedBody(std::vector<std::string> chunks, router::BodyRead last = router::BodyEnd{})
      : chunks_(chunks.begin(), chunks.end()), last_(std::move(last)) {}
  // Ignores the token and the deadline, so nothing here waits; a timeout is imitated by passing a
  // failure as the last step. Calls that return the last step are counted in reads too.
  router::BodyRead read_until(const CancellationToken&,
                              std::optional<std::chrono::steady_clock::time_point>) override {
    ++reads;
    if (!chunks_.empty()) {
      std::string c = std::move(chunks_.front());
      chunks_.pop_front();
      return c;
    }
    // Returned as a copy and not moved out, so further reads keep giving the same last step.
    return last_;
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  router::BodyRead last_;
};

// Both members can be filled: items that came before a failure stay in the list. An empty failure
// means the reader ended without one.
struct Collected {
  std::vector<ReplyItem> items;
  std::optional<ModelError> failure;
};

Collected collect(std::vector<std::string> chunks, router::BodyRead last = router::BodyEnd{},
                  std::optional<std::string> request_id = "req-7") {
  // The 300 seconds given here are the figure quoted in the "went quiet" message, and the default
  // id req-7 is the one the failure checks look for.
  ReplyReader reader(std::make_unique<ScriptedBody>(std::move(chunks), std::move(last)),
                     std::chrono::seconds(300), request_id, std::chrono::milliseconds(10));
  Collected out;
  for (;;) {
    ReplyStep step = reader.next({});
    if (auto* item = std::get_if<ReplyItem>(&step)) {
      out.items.push_back(std::move(*item));
    } else if (auto* failure = std::get_if<ModelError>(&step)) {
      out.failure = std::move(*failure);
      // A failure must be followed by the end, so each failing case that goes through collect()
      // checks this as well.
      EXPECT_TRUE(std::holds_alternative<ReplyEnded>(reader.next({})));
      return out;
    } else {
      return out;
    }
  }
}

// Needs a Collected that holds a failure. std::get throws std::bad_variant_access for another
// marker, such as ContextOverflow, so the overflow cases read the marker themselves. The reference
// points into c, which has to outlive its use.
const ModelFailure& model_failure_of(const Collected& c) {
  EXPECT_TRUE(c.failure.has_value());
  return std::get<ModelFailure>(c.failure->marker);
}

// The stop has to precede the metadata for the reply to complete. These counts come out as
// Usage{15, 2, 5, 0}: input is 10 plus the 5 cache-read tokens, and the cache-write count left out
// here is 0.
std::string finish() { return ev::message_stop_event("end_turn") + ev::metadata_event(10, 2, 5); }

TEST(ReplyReader, TextReplyGivesItsItemsUsageAndDone) {
  auto c = collect({ev::text_delta_event(0, "Hel") + ev::text_delta_event(0, "lo") +
                    ev::block_stop_event(0) + finish()});
  EXPECT_FALSE(c.failure);
  EXPECT_EQ(c.items, (std::vector<ReplyItem>{TextDelta{"Hel"}, TextDelta{"lo"}, Usage{15, 2, 5, 0},
                                             Done{}}));
}

// The recording the framing benchmarks read: every delta comes out in order,
// whatever the socket-sized chunks cut through.
TEST(ReplyReader, LongRecordedStreamGivesEveryDelta) {
  const std::string bytes = ev::text_delta_stream(256 * 1024);
  std::vector<std::string> chunks;
  for (size_t pos = 0; pos < bytes.size(); pos += 16 * 1024)
    chunks.push_back(bytes.substr(pos, 16 * 1024));
  auto c = collect(std::move(chunks));
  EXPECT_FALSE(c.failure);
  // Guards the subtraction below, which would wrap around for fewer than two items. Usage and Done
  // take two places, so three items also means that at least one delta gets checked.
  ASSERT_GE(c.items.size(), 3u);
  const size_t deltas = c.items.size() - 2;
  for (size_t i = 0; i < deltas; ++i) {
    ASSERT_EQ(c.items[i], ReplyItem(TextDelta{std::string(
                              ev::kTextStreamWords[i % std::size(ev::kTextStreamWords)])}))
        << i;
  }
  EXPECT_EQ(c.items[deltas], ReplyItem(Usage{1, 1, 0, 0}));
  EXPECT_EQ(c.items[deltas + 1], ReplyItem(Done{}));
}

TEST(ReplyReader, ToolArgumentsAreJoinedAtTheBlockStop) {
  // The first call's fragments join to {"path":"a.txt"}; the cuts fall inside a key and a value,
  // so no fragment parses alone. Whitespace alone, as in tu-2, and no fragment at all, as in tu-3,
  // both give an empty object.
  auto c =
      collect({ev::tool_start_event(1, "tu-1", "read_file") + ev::tool_input_event(1, "{\"pa") +
               ev::tool_input_event(1, "th\":\"a") + ev::tool_input_event(1, ".txt\"}") +
               ev::block_stop_event(1) + ev::tool_start_event(2, "tu-2", "list") +
               ev::tool_input_event(2, "  \n") + ev::block_stop_event(2) +
               ev::tool_start_event(3, "tu-3", "now") + ev::block_stop_event(3) + finish()});
  ASSERT_FALSE(c.failure);
  EXPECT_EQ(c.items, (std::vector<ReplyItem>{ToolCall{"tu-1", "read_file", Json{{"path", "a.txt"}}},
                                             ToolCall{"tu-2", "list", Json::object()},
                                             ToolCall{"tu-3", "now", Json::object()},
                                             Usage{15, 2, 5, 0}, Done{}}));
}

TEST(ReplyReader, ReasoningBlocksAndRedactedThinking) {
  // Each text fragment goes out as a ThinkingDelta, and the joined Reasoning item follows at the
  // block stop. The signature gives no delta. A redacted fragment gives an empty ThinkingDelta,
  // and its data appears only in the joined item: AAA and BBB become AAABBB.
  auto c = collect({ev::reasoning_text_event(0, "Let me ") + ev::reasoning_text_event(0, "think") +
                    ev::reasoning_signature_event(0, "sig") + ev::block_stop_event(0) +
                    ev::reasoning_redacted_event(1, "AAA") +
                    ev::reasoning_redacted_event(1, "BBB") + ev::block_stop_event(1) + finish()});
  ASSERT_FALSE(c.failure);
  EXPECT_EQ(c.items,
            (std::vector<ReplyItem>{
                ThinkingDelta{"Let me "}, ThinkingDelta{"think"},
                Reasoning{Json{
                    {"type", "bedrock_reasoning"}, {"text", "Let me think"}, {"signature", "sig"}}},
                ThinkingDelta{""}, ThinkingDelta{""},
                Reasoning{Json{{"type", "bedrock_reasoning"}, {"redacted", "AAABBB"}}},
                Usage{15, 2, 5, 0}, Done{}}));
}

TEST(ReplyReader, EndingsWithoutACompleteReplyAreInterruptions) {
  const std::string closed = "the connection to Bedrock closed before the reply was complete";
  // The body ends without a transport error in all three cases, so the failure comes from what the
  // reply lacks. The last is cut at 20 bytes, past the 12-byte prelude but before the frame is
  // complete.
  for (const std::string& body :
       {ev::text_delta_event(0, "x") + ev::metadata_event(1, 1),            // metadata before stop
        ev::text_delta_event(0, "x") + ev::message_stop_event("end_turn"),  // no metadata
        std::string(ev::text_delta_event(0, "x")).substr(0, 20)}) {         // mid-frame
    auto c = collect({body});
    EXPECT_EQ(model_failure_of(c).kind, ErrorKind::interrupted);
    EXPECT_EQ(model_failure_of(c).detail, closed);
    EXPECT_EQ(model_failure_of(c).request_id, "req-7");
  }
}

TEST(ReplyReader, ReadErrorsSayWhetherTheServerWentQuiet) {
  router::HttpFailure quiet;
  // With this flag set the "went quiet" wording is used and the transport's own message is left
  // out. Without it, as in the reset case below, the message and its cause are appended.
  quiet.timed_out = true;
  quiet.message = "the request timed out";
  auto c = collect({ev::text_delta_event(0, "x")}, quiet);
  EXPECT_EQ(model_failure_of(c).detail, "Bedrock went quiet mid-reply: nothing arrived for 300 s");
  EXPECT_EQ(model_failure_of(c).kind, ErrorKind::interrupted);

  router::HttpFailure reset;
  reset.message = "Failure when receiving data from the peer";
  reset.causes = {"Connection reset by peer"};
  auto b = collect({ev::text_delta_event(0, "x")}, reset);
  EXPECT_EQ(model_failure_of(b).detail,
            "the connection to Bedrock broke off mid-reply: Failure when receiving data from the "
            "peer: Connection reset by peer");
}

TEST(ReplyReader, IgnoredFramesChangeNothing) {
  // The third frame has an event type but no message type, and the fourth an unknown message type.
  // Neither payload is valid JSON, so the absence of a failure shows that they are skipped without
  // being parsed. The three items left are the text, Usage and Done.
  auto c = collect({ev::message_start_event() + ev::event_frame("somethingNew", Json{{"a", 1}}) +
                    ev::encode_frame({{":event-type", 7, "contentBlockDelta"}}, "not json") +
                    ev::encode_frame({{":message-type", 7, "other"}}, "x") +
                    ev::text_delta_event(0, "ok") + finish()});
  ASSERT_FALSE(c.failure);
  EXPECT_EQ(c.items.size(), 3u);
}

TEST(ReplyReader, StopReasons) {
  struct Case {
    std::string reason;
    std::string detail;
  };
  // The last row shows that reasons are matched with their case: End_turn is not end_turn, so the
  // reply fails, and the unknown reason is quoted as it came.
  for (const auto& k : std::vector<Case>{
           {"max_tokens", "Bedrock cut the reply short: it reached the output token limit"},
           {"refusal", "Bedrock cut the reply short: the model declined to continue"},
           {"content_filtered", "Bedrock cut the reply short: its content filter stopped it"},
           {"guardrail_intervened", "Bedrock cut the reply short: a guardrail stopped it"},
           {"End_turn", "Bedrock cut the reply short: End_turn"}}) {
    // No metadata follows, yet the kind is reply_cut_short and not interrupted, because the stop
    // reason already decides the outcome. Text handed out earlier stays in the items, without
    // Usage or Done.
    auto c = collect({ev::text_delta_event(0, "partial") + ev::message_stop_event(k.reason)});
    EXPECT_EQ(c.items, std::vector<ReplyItem>{TextDelta{"partial"}});
    EXPECT_EQ(model_failure_of(c).kind, ErrorKind::reply_cut_short);
    EXPECT_EQ(model_failure_of(c).detail, k.detail);
  }
  auto none = collect({ev::event_frame("messageStop", Json{{"stopReason", 5}})});
  EXPECT_EQ(model_failure_of(none).detail, "Bedrock cut the reply short: no reason given");

  auto overflow = collect({ev::message_stop_event("model_context_window_exceeded")});
  ASSERT_TRUE(overflow.failure);
  const auto& o = std::get<ContextOverflow>(overflow.failure->marker);
  EXPECT_EQ(o.message,
            "Bedrock cut the reply short: the conversation filled the model's context window");
  EXPECT_EQ(o.request_id, "req-7");
  EXPECT_EQ(overflow.failure->text(), o.message);
}

TEST(ReplyReader, ExceptionsAndErrorsMidReply) {
  // The text is found under "Message" with a capital here, and under "message" in the validation
  // case below. Throttling is reported as server_busy, unlike the nameless exception that follows.
  auto busy = collect({ev::exception_frame("ThrottlingException", R"({"Message":"Slow down"})")});
  EXPECT_EQ(model_failure_of(busy).kind, ErrorKind::server_busy);
  EXPECT_EQ(model_failure_of(busy).detail,
            "Bedrock reported an error mid-reply: Slow down (ThrottlingException)");

  // With no exception name and a payload that is not JSON, the message type stands in for the name
  // and a fixed phrase for the text.
  auto bare = collect({ev::encode_frame({{":message-type", 7, "exception"}}, "<html>")});
  EXPECT_EQ(model_failure_of(bare).kind, ErrorKind::server_error);
  EXPECT_EQ(model_failure_of(bare).detail,
            "Bedrock reported an error mid-reply: no details given (exception)");

  auto too_long = collect({ev::exception_frame(
      "validationException", R"({"message":"Input is too long for requested model."})")});
  ASSERT_TRUE(too_long.failure);
  EXPECT_TRUE(std::holds_alternative<ContextOverflow>(too_long.failure->marker));

  auto error = collect({ev::error_frame("InternalFailure", "it broke")});
  EXPECT_EQ(model_failure_of(error).detail,
            "Bedrock reported an error mid-reply: it broke (InternalFailure)");
  auto empty_error = collect({ev::encode_frame({{":message-type", 7, "error"}}, "")});
  EXPECT_EQ(model_failure_of(empty_error).detail,
            "Bedrock reported an error mid-reply: no details given (error)");
}

TEST(ReplyReader, MalformedEventsFailAsServerErrorsWithTheRequestId) {
  struct Case {
    std::string frames;
    std::string detail;
  };
  // A value of the wrong kind counts as missing: an index of -1, an empty id or name, and the
  // number 3 as text are reported like absent fields. The kind of block is checked too: tool input
  // into a reasoning block fails, and so does reasoning into a tool block.
  const std::vector<Case> cases = {
      {ev::event_frame("contentBlockDelta", Json{{"delta", {{"text", "x"}}}}),
       "Bedrock sent a contentBlockDelta without its contentBlockIndex"},
      {ev::event_frame("contentBlockStop", Json{{"contentBlockIndex", -1}}),
       "Bedrock sent a contentBlockStop without its contentBlockIndex"},
      {ev::tool_start_event(0, "", "read"), "Bedrock sent a tool call without its toolUseId"},
      {ev::tool_start_event(0, "id", ""), "Bedrock sent a tool call without its name"},
      {ev::event_frame("contentBlockDelta",
                       Json{{"contentBlockIndex", 0}, {"delta", {{"text", 3}}}}),
       "Bedrock sent a text delta without its text"},
      {ev::reasoning_text_event(0, "t") + ev::tool_input_event(0, "{}"),
       "Bedrock sent tool call arguments for a call it never started"},
      {ev::tool_start_event(0, "id", "read") +
           ev::event_frame("contentBlockDelta", Json{{"contentBlockIndex", 0},
                                                     {"delta", {{"toolUse", Json::object()}}}}),
       "Bedrock sent a tool call delta without its input"},
      {ev::tool_start_event(0, "id", "read") + ev::reasoning_text_event(0, "t"),
       "Bedrock sent reasoning inside a block that is not reasoning"},
  };
  for (const auto& k : cases) {
    auto c = collect({k.frames});
    EXPECT_EQ(model_failure_of(c).kind, ErrorKind::server_error) << k.detail;
    EXPECT_EQ(model_failure_of(c).detail, k.detail);
    EXPECT_EQ(model_failure_of(c).request_id, "req-7");
  }
  // Only the start is compared here and in the next case, since the parser's own message follows
  // in the brackets.
  auto bad_json = collect(
      {ev::encode_frame({{":event-type", 7, "metadata"}, {":message-type", 7, "event"}}, "{nope")});
  EXPECT_TRUE(model_failure_of(bad_json).detail.starts_with(
      "Bedrock sent a metadata event that is not valid JSON ("));
  auto bad_args = collect({ev::tool_start_event(0, "id", "read") +
                           ev::tool_input_event(0, "{\"a\":") + ev::block_stop_event(0)});
  EXPECT_TRUE(model_failure_of(bad_args).detail.starts_with(
      "Bedrock sent a read call whose arguments are not valid JSON ("));
  // Arguments nested past the limit fail the same way instead of reaching
  // code that walks the value recursively.
  const std::string deep(100000, '[');
  auto deep_args = collect({ev::tool_start_event(0, "id", "read") + ev::tool_input_event(0, deep) +
                            ev::block_stop_event(0)});
  EXPECT_EQ(model_failure_of(deep_args).detail,
            "Bedrock sent a read call whose arguments are not valid JSON (the value is nested "
            "deeper than 128 "
            "levels)");
  // The reader gets no request id here, and the failure then carries none instead of an empty
  // string.
  auto damaged = collect({ev::flip_payload_bit(ev::text_delta_event(0, "x"))}, router::BodyEnd{},
                         std::nullopt);
  EXPECT_EQ(model_failure_of(damaged).detail,
            "Bedrock sent a damaged reply (a frame's checksum did not match)");
  EXPECT_EQ(model_failure_of(damaged).request_id, std::nullopt);
}

// What a reply holds back until its block stops is bounded: arguments and
// reasoning up to the limit assemble, one byte more fails the reply.
TEST(ReplyReader, HeldBackBlocksAreBounded) {
  // This is 4 MiB, 4194304 bytes, in spite of its name. fragments() cuts its pieces from this one
  // string, so a total of 5 MiB would give events of 4 MiB and 1 MiB.
  const std::string mib(4u << 20, 'a');
  auto fragments = [&](auto event, size_t total) {
    std::vector<std::string> chunks;
    for (size_t sent = 0; sent < total; sent += mib.size()) {
      chunks.push_back(event(std::string_view(mib).substr(0, std::min(mib.size(), total - sent))));
    }
    return chunks;
  };
  struct Case {
    const char* what;
    std::vector<std::string> start;
    std::function<std::string(std::string_view)> event;
    size_t limit;  // of the fragments, after what `start` and `end` hold
    std::string detail;
    std::vector<std::string> end = {};
  };
  // The limits leave room for the fixed parts. For tool arguments the opening {"k":" has 6 bytes
  // and the closing "} has 2, hence the 8 taken off. For reasoning the text "t" is 1 byte, and the
  // signature counts towards the same limit as the text.
  const std::vector<Case> cases = {
      {"tool arguments",
       {ev::tool_start_event(0, "id", "write_file") + ev::tool_input_event(0, R"({"k":")")},
       [](std::string_view piece) { return ev::tool_input_event(0, piece); },
       kMaxToolArguments - 8,
       "Bedrock sent a write_file call whose arguments are longer than 8 MiB",
       {ev::tool_input_event(0, R"("})")}},
      {"reasoning text and signature",
       {ev::reasoning_text_event(0, "t")},
       [](std::string_view piece) { return ev::reasoning_signature_event(0, piece); },
       kMaxReasoningBlock - 1,
       "Bedrock sent a reasoning block longer than 8 MiB"},
  };
  for (const auto& k : cases) {
    auto at_limit = k.start;
    for (auto& chunk : fragments(k.event, k.limit)) at_limit.push_back(std::move(chunk));
    // Copied before the ending is added, so that the two replies differ by a single byte of
    // content, the "b".
    auto over = at_limit;
    over.push_back(k.event("b"));
    for (const auto& e : k.end) {
      at_limit.push_back(e);
      over.push_back(e);
    }
    at_limit.push_back(ev::block_stop_event(0) + finish());
    over.push_back(ev::block_stop_event(0) + finish());

    auto fits = collect(at_limit);
    // The failure's text is read only when the check fails, because the macro evaluates what is
    // streamed into it in that case alone.
    EXPECT_FALSE(fits.failure) << k.what << ": " << fits.failure->text();
    auto too_long = collect(over);
    EXPECT_EQ(model_failure_of(too_long).kind, ErrorKind::server_error) << k.what;
    EXPECT_EQ(model_failure_of(too_long).detail, k.detail) << k.what;
  }
}

TEST(ReplyReader, TextDeltaIntoAToolBlockIsStillText) {
  // The kind of delta decides, not the block it names: the text comes out ahead of the call and is
  // not added to the arguments, which stay an empty object.
  auto c = collect({ev::tool_start_event(0, "id", "read") + ev::text_delta_event(0, "hi") +
                    ev::block_stop_event(0) + finish()});
  ASSERT_FALSE(c.failure);
  EXPECT_EQ(c.items[0], ReplyItem(TextDelta{"hi"}));
  EXPECT_EQ(c.items[1], ReplyItem(ToolCall{"id", "read", Json::object()}));
}

TEST(ReplyReader, FramesAfterTheCompletingMetadataAreNotDecoded) {
  auto body = std::make_unique<ScriptedBody>(std::vector<std::string>{
      ev::text_delta_event(0, "x") + finish() + ev::flip_payload_bit(ev::text_delta_event(0, "y")),
      "more bytes"});
  // Kept to read the counter once the reader owns the body; it is valid only while the reader
  // holds on to that body.
  ScriptedBody* raw = body.get();
  ReplyReader reader(std::move(body), std::chrono::seconds(300), std::nullopt,
                     std::chrono::milliseconds(10));
  std::vector<ReplyStep> steps;
  // The five steps are the text, Usage, Done and then the end twice, so asking again after the end
  // is allowed.
  for (int i = 0; i < 5; ++i) steps.push_back(reader.next({}));
  EXPECT_TRUE(std::holds_alternative<ReplyEnded>(steps[3]));
  EXPECT_TRUE(std::holds_alternative<ReplyEnded>(steps[4]));
  // The second read takes "more bytes" and the third meets the end of the body. The leftover bytes
  // are read but not decoded, and asking again after the end adds no read.
  EXPECT_EQ(raw->reads, 3);  // the first chunk, then the drain to the end
}

TEST(Failures, ClipAndContextOverflowAndStamping) {
  const std::string five_hundred(500, 'a');
  // The limit is 500 characters, not bytes, and the ellipsis comes on top of it. In the third case
  // 499 letters and two accented ones make 501 characters, so the first two-byte character is kept
  // whole and the second gives way to the ellipsis.
  EXPECT_EQ(clip_detail(five_hundred), five_hundred);
  EXPECT_EQ(clip_detail(five_hundred + "\xc3\xa9"), five_hundred + "\u2026");
  EXPECT_EQ(clip_detail(std::string(499, 'a') + "\xc3\xa9\xc3\xa9"),
            std::string(499, 'a') + "\xc3\xa9\u2026");
  // A stray continuation byte is a character of its own (a U+FFFD when shown).
  EXPECT_EQ(clip_detail(std::string(499, 'a') + "\x80\x80"), std::string(499, 'a') + "\x80\u2026");

  // Matching ignores case but needs the phrase itself: "is too long" counts, "was too long" does
  // not.
  EXPECT_TRUE(is_context_overflow("PROMPT IS TOO LONG: 210000 tokens > 200000 maximum"));
  EXPECT_FALSE(is_context_overflow("the prompt was too long"));
  EXPECT_TRUE(is_context_overflow("exceeds the Context Window"));

  const ModelError cut =
      model_failure(ErrorKind::reply_cut_short, "Bedrock cut the reply short: no reason given");
  EXPECT_EQ(cut.text(), "Bedrock cut the reply short: no reason given");
  // Stamping turns a plain failure into a ModelFailure of kind server_error and folds the cause
  // into its detail after a colon.
  ModelError framing = plain_failure("Bedrock sent a reply with a malformed frame header");
  framing.causes = {"deeper"};
  const ModelError stamped = stamp_request_id(framing, "r-1");
  const auto& f = std::get<ModelFailure>(stamped.marker);
  EXPECT_EQ(f.kind, ErrorKind::server_error);
  EXPECT_EQ(f.detail, "Bedrock sent a reply with a malformed frame header: deeper");
  EXPECT_EQ(f.request_id, "r-1");
  EXPECT_EQ(std::get<ModelFailure>(stamp_request_id(cut, std::nullopt).marker).request_id,
            std::nullopt);
  // An overflow keeps its own marker when stamped and gains the id, so it can still be told from
  // other failures.
  const ModelError overflow = stamp_request_id(context_overflow("too big"), "r-2");
  EXPECT_EQ(std::get<ContextOverflow>(overflow.marker).request_id, "r-2");
  EXPECT_EQ(overflow.text(), "too big");
}

}  // namespace
}  // namespace qm::bedrock::reply_test
