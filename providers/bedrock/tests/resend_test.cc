/*
 * Drives reply_resend_stream with a scripted first reply and a fake router that holds at most one
 * further reply. A break before any content should make the stream send the same body once more
 * and carry on with the new reply, while a break after text, or a failure of another kind, goes
 * straight to the caller. Thinking deltas pass through at once, but finished reasoning is held
 * until content or an unrepeatable failure settles whether it still counts. The tests compare the
 * items, the closing failure, the requests the router saw and the diagnostic lines.
 */
#include "bedrock/resend.h"

#include <gtest/gtest.h>

#include <deque>

#include "fake_router/event_stream_encoder.h"
#include "test_transport.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::resend_test {
namespace {

namespace ev = qm::testing;
using qm::testing::ScriptedReply;

constexpr const char* kPath = "/v1/bedrock/converse-stream/au.anthropic.claude-sonnet-4-6";

// A first reply given as its steps.
class Steps : public ReplySource {
 public:
  explicit Steps(std::vector<ReplyStep> steps) : steps_(steps.begin(), steps.end()) {}
  ReplyStep next(const CancellationToken&) override {
    // An exhausted script keeps answering ReplyEnded, so a reader that asks again still comes to
    // an end.
    if (steps_.empty()) return ReplyEnded{};
    ReplyStep s = std::move(steps_.front());
    steps_.pop_front();
    return s;
  }

 private:
  std::deque<ReplyStep> steps_;
};

// The failure kind that stands for a dropped connection. Compare HeldReasoningAndOtherFailures,
// where reply_cut_short leads to no second request.
ModelError interrupted() {
  return model_failure(ErrorKind::interrupted,
                       "the connection to Bedrock closed before the reply was complete");
}

// Has the JSON shape that the real reader builds from a signed reasoning block, as the expected
// items of NoThirdRequest show.
Reasoning reasoning(std::string text) {
  return Reasoning{
      Json{{"signature", "s"}, {"text", std::move(text)}, {"type", "bedrock_reasoning"}}};
}

struct Drive {
  std::vector<ReplyItem> items;
  std::optional<ModelError> failure;
};

// Pulls steps until one is not an item. A clean end leaves failure empty, and a failure keeps the
// items that came before it, so a test can check both. The router's replies must be pushed before
// this is called, as the resend happens inside next().
Drive drive(test::Harness& h, std::vector<ReplyStep> first, std::optional<std::string> first_id) {
  auto stream = reply_resend_stream(std::make_unique<Steps>(std::move(first)), std::move(first_id),
                                    h.transport, h.auth, kPath, "{\"body\":1}");
  Drive run;
  for (;;) {
    ReplyStep step = stream->next({});
    if (auto* item = std::get_if<ReplyItem>(&step)) {
      run.items.push_back(std::move(*item));
      continue;
    }
    if (auto* failure = std::get_if<ModelError>(&step)) run.failure = std::move(*failure);
    return run;
  }
}

// On the wire the metadata follows the message stop, yet the stream gives Usage before Done. The
// expected items below rely on that order.
std::string second_reply() {
  return ev::text_delta_event(0, "again") + ev::message_stop_event("end_turn") +
         ev::metadata_event(1, 1);
}

TEST(ResendStream, BreakBeforeContentSendsTheRequestOnceMore) {
  test::Harness h;
  h.router.push(ScriptedReply::event_stream(second_reply(), "req-2"));
  Drive run = drive(h,
                    {ReplyItem(ThinkingDelta{"a"}), ReplyItem(ThinkingDelta{"b"}),
                     ReplyItem(reasoning("dropped")), interrupted()},
                    std::nullopt);
  EXPECT_FALSE(run.failure);
  // The two thinking deltas had already reached the caller and stay, while the held reasoning of
  // the broken reply is dropped in favour of the new reply's items.
  EXPECT_EQ(run.items, (std::vector<ReplyItem>{ThinkingDelta{"a"}, ThinkingDelta{"b"},
                                               TextDelta{"again"}, Usage{1, 1, 0, 0}, Done{}}));
  // The resend waits the first back-off step, although the router itself never reported a failure.
  EXPECT_EQ(h.sleeper->waits(), std::vector<double>{0.5});
  ASSERT_EQ(h.router.request_count(), 1u);
  EXPECT_EQ(h.router.requests()[0].body, "{\"body\":1}");
  EXPECT_EQ(h.router.requests()[0].path, kPath);
  // The first reply had no request id (std::nullopt), which the line prints as "none".
  EXPECT_EQ(h.diagnostics(),
            std::vector<std::string>{"bedrock: the reply to router request none broke off before "
                                     "any text; sent it again as router request req-2\n"});
}

TEST(ResendStream, BreakAfterTextIsPassedOn) {
  test::Harness h;
  // The caller already has "partial", so a second reply would repeat or contradict it. The failure
  // is passed on and the router sees no request.
  Drive run = drive(h, {ReplyItem(TextDelta{"partial"}), interrupted()}, "req-1");
  EXPECT_EQ(run.items, std::vector<ReplyItem>{TextDelta{"partial"}});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(std::get<ModelFailure>(run.failure->marker).kind, ErrorKind::interrupted);
  EXPECT_EQ(h.router.request_count(), 0u);
  EXPECT_TRUE(h.diagnostics().empty());
}

TEST(ResendStream, FailedResendPassesOnItsOwnFailure) {
  test::Harness h;
  // One scripted reply is enough, since a plain 403 is not retried. The caller then gets
  // model_unavailable from the resend, not the interruption that caused it.
  h.router.push(ScriptedReply::with_status(403, "no", {{"x-quenmoor-request-id", "rid-9"}}));
  Drive run = drive(h, {interrupted()}, "req-1");
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(std::get<ModelFailure>(run.failure->marker).kind, ErrorKind::model_unavailable);
  EXPECT_EQ(h.diagnostics(),
            std::vector<std::string>{"bedrock: the reply to router request req-1 broke off before "
                                     "any text; sending it again failed (router request rid-9)\n"});
}

TEST(ResendStream, ResendRefusedForTheAccountNamesNoRequestId) {
  test::Harness h;
  h.router.push(ScriptedReply::with_status(
      403, R"({"error":{"code":"suspended","message":"Suspended."}})",
      {{"x-quenmoor-error", "suspended"}, {"x-quenmoor-request-id", "rid-3"}}));
  Drive run = drive(h, {interrupted()}, "req-1");
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(std::get<core::AccountBlocked>(run.failure->marker).code, "suspended");
  // The refusal did carry rid-3, but it arrives as AccountBlocked rather than ModelFailure, and
  // the diagnostic line then says "none".
  EXPECT_EQ(h.diagnostics(),
            std::vector<std::string>{"bedrock: the reply to router request req-1 broke off before "
                                     "any text; sending it again failed (router request none)\n"});
}

TEST(ResendStream, HeldReasoningComesJustBeforeContent) {
  test::Harness h;
  for (ReplyItem first : {ReplyItem(TextDelta{"t"}), ReplyItem(ToolCall{"i", "n", Json::object()}),
                          ReplyItem(Usage{1, 2, 3, 4}), ReplyItem(Done{})}) {
    // Each of the four kinds releases the held reasoning. Thinking "x" overtakes "one" because it
    // is not held, and the two held pieces keep their own order.
    Drive run = drive(h,
                      {ReplyItem(reasoning("one")), ReplyItem(ThinkingDelta{"x"}),
                       ReplyItem(reasoning("two")), ReplyItem(first)},
                      std::nullopt);
    EXPECT_EQ(run.items, (std::vector<ReplyItem>{ThinkingDelta{"x"}, reasoning("one"),
                                                 reasoning("two"), first}));
  }
}

TEST(ResendStream, HeldReasoningAndOtherFailures) {
  test::Harness h;
  // A stream that ends with neither content nor a failure discards what it held.
  Drive ended = drive(h, {ReplyItem(reasoning("held"))}, std::nullopt);
  EXPECT_TRUE(ended.items.empty());
  EXPECT_FALSE(ended.failure);

  // This failure is not answered with a resend, so the held reasoning is given out ahead of it
  // instead of being lost.
  Drive cut = drive(h,
                    {ReplyItem(reasoning("held")),
                     model_failure(ErrorKind::reply_cut_short, "Bedrock cut the reply short: x")},
                    std::nullopt);
  EXPECT_EQ(cut.items, std::vector<ReplyItem>{reasoning("held")});
  ASSERT_TRUE(cut.failure);
  EXPECT_EQ(h.router.request_count(), 0u);
}

TEST(ResendStream, NoThirdRequest) {
  test::Harness h;
  // This second reply stops after its reasoning block, without a message stop, so it counts as
  // interrupted too. Its reasoning is still passed on, and the failure names req-2 rather than
  // req-1.
  h.router.push(ScriptedReply::event_stream(ev::reasoning_text_event(0, "r") +
                                                ev::reasoning_signature_event(0, "s") +
                                                ev::block_stop_event(0),
                                            "req-2"));
  Drive run = drive(h, {interrupted()}, "req-1");
  ASSERT_TRUE(run.failure);
  const auto& f = std::get<ModelFailure>(run.failure->marker);
  EXPECT_EQ(f.kind, ErrorKind::interrupted);
  EXPECT_EQ(f.request_id, "req-2");
  EXPECT_EQ(
      run.items,
      (std::vector<ReplyItem>{
          ThinkingDelta{"r"},
          Reasoning{Json{{"signature", "s"}, {"text", "r"}, {"type", "bedrock_reasoning"}}}}));
  EXPECT_EQ(h.router.request_count(), 1u);
}

}  // namespace
}  // namespace qm::bedrock::resend_test
