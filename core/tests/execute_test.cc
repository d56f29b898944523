// The tool-call batch, the hook chain and the execution of one call.
#include "core/execute.h"
#include "base/log.h"
#include "core/hook_chain.h"
#include "core/outcomes.h"
#include "turn_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::execute_test {
namespace {

using Tags = std::vector<std::string>;

// Stands in for a tool that works until it is stopped. The gate is local and nothing opens it, so
// only the token can end the wait. The "late" output then arrives after Stop and must not reach
// the record.
Result<ToolOutput, ToolError> wait_until_stopped(const CancellationToken& token) {
  Gate never;
  never.wait(token);
  return ToolOutput{{}, Json("late"), true};
}

// A tool's error, an unknown tool name and a success in one batch. Neither problem ends the turn:
// each becomes an error result under its own call id, and c3 still runs.
TEST_F(TurnFixture, ToolFailureBecomesAResultAndTheBatchGoesOn) {
  user("go");
  auto failing = add_tool("failing");
  failing->calls_with([](const ToolContext&, const Json&,
                         const CancellationToken&) -> Result<ToolOutput, ToolError> {
    return Err(std::string("the file is locked"));
  });
  auto ok = add_tool("ok");
  // "nope" is never added as a tool, so c2 has nothing to run.
  provider->push({ReplyStep::call("c1", "failing", Json::object()),
                  ReplyStep::call("c2", "nope", Json::object()),
                  ReplyStep::call("c3", "ok", Json::object())});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(*result_for("c1"),
            (events::ToolResult{"c1", false, Json{{"error", "the file is locked"}}, {}}));
  EXPECT_EQ(result_for("c2")->content, Json({{"error", "unknown tool"}}));
  EXPECT_TRUE(result_for("c3")->ok);
  EXPECT_EQ(ok->call_count(), 1);
}

// An array is valid JSON but is refused as arguments. The refusal comes before the tool is
// reached, so its call count stays 0, and the model gets the reason as the call's result.
TEST_F(TurnFixture, InvalidArgumentsAreRefused) {
  user("go");
  auto tool = add_tool("t");
  provider->push({ReplyStep::call("c1", "t", Json::array({1}))});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(result_for("c1")->content["error"].get<std::string>().rfind("Invalid arguments: ", 0),
            0u);
  EXPECT_EQ(tool->call_count(), 0);
}

// Separates two kinds of unfinished call. c1 had started, so it may have had an effect and its
// result says the outcome is unknown; c2 and c3 had not started and are recorded as plainly
// cancelled.
TEST_F(TurnFixture, StopWhileAToolRunsDropsItAndCancelsTheRest) {
  user("go");
  auto slow = add_tool("slow");
  slow->calls_with([this](const ToolContext&, const Json&, const CancellationToken& token) {
    // The tool presses Stop itself, so the cancellation surely lands while the call is running and
    // the test needs no sleep or timing.
    stop.cancel();
    return wait_until_stopped(token);
  });
  add_tool("next");
  provider->push({ReplyStep::call("c1", "slow", Json::object()),
                  ReplyStep::call("c2", "next", Json::object()),
                  ReplyStep::call("c3", "next", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::cancelled, 1}));
  EXPECT_EQ(result_for("c1")->content["error"],
            "Outcome unknown: the user pressed Stop while this action was running, before it "
            "finished, so it may or "
            "may not have happened. It will not run again by itself. Check whether it happened "
            "before you ask for it "
            "again.");
  // Calls that never began still get a result, so none of the three is left open when the turn
  // ends.
  EXPECT_EQ(result_for("c2")->content, cancelled_content());
  EXPECT_EQ(result_for("c3")->content, cancelled_content());
  EXPECT_EQ(tags().back(), "turn_ended");
}

// When the output and the cancellation are both ready, the output is dropped and the call is noted
// as stopped, so pressing Stop has one predictable effect.
TEST_F(TurnFixture, StopWinsATieWithAFinishingTool) {
  user("go");
  auto tool = add_tool("quick");
  // The tool finishes at the moment Stop is pressed: both are ready when the
  // engine looks.
  tool->calls_with([this](const ToolContext&, const Json&,
                          const CancellationToken&) -> Result<ToolOutput, ToolError> {
    stop.cancel();
    return ToolOutput{{}, Json("finished"), true};
  });
  // Which of the two is noticed first can vary between runs, so one pass could succeed by luck;
  // twenty make a wrong order likely to show.
  for (int i = 0; i < 20; ++i) {
    sink = std::make_shared<MemorySink>();
    // The services hold their own pointer to the sink. Without this line the turn would go on
    // writing to the previous round's sink.
    services.sink = sink;
    // A cancelled source stays cancelled, so the next round needs a new one. The tool reaches it
    // through this, and so cancels the current source.
    stop = CancellationSource();
    user("go");
    provider->push({ReplyStep::call("c1", "quick", Json::object())});
    auto outcome = run();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->reason, TurnEndReason::cancelled);
    auto result = result_for("c1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, stopped_action_note(kDefaultRetryHint));
    // Exactly one result: "finished" must not be recorded beside the note, before or after it.
    EXPECT_EQ(all<events::ToolResult>().size(), 1u);
  }
}

// The tool has run, but the first attempt to append its result fails. The engine then appends an
// "outcome unknown" result in its place, and the turn still ends as a failure carrying the same
// text.
TEST_F(TurnFixture, UnsavedResultIsRecordedAsUnknownOnASecondTry) {
  user("go");
  auto tool = add_tool("send");
  std::vector<qm::log::Record> records;
  // The callback writes to the local vector by reference, so it must not outlive this test.
  int id = qm::log::add_sink(qm::log::Level::warn,
                             [&](const qm::log::Record& r) { records.push_back(r); });
  bool refused = false;
  sink->fail_appends_where([&](const Event& e) {
    // The assignment is also the return value: the first tool result is refused and marks refused,
    // and the second one passes. Other events are never refused.
    if (std::holds_alternative<events::ToolResult>(e) && !refused) return refused = true;
    return false;
  });
  provider->push({ReplyStep::call("c1", "send", Json::object())});
  auto outcome = run();
  // Removed before the first ASSERT, which can return early and would leave the logger with a
  // dangling reference.
  qm::log::remove_sink(id);
  ASSERT_FALSE(outcome.ok());
  const std::string text =
      "Outcome unknown: this action ran, but Quenmoor could not save its result, so it may or may "
      "not have happened. "
      "It will not run again by itself. Check whether it happened before you ask for it again.";
  EXPECT_EQ(outcome.error().message, text);
  EXPECT_EQ(result_for("c1")->content["error"], text);
  // The lost result is not recovered by running the tool again, which could repeat its effect.
  EXPECT_EQ(tool->call_count(), 1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "tolvane_core::execute");
  EXPECT_EQ(records[0].message,
            "a call ran and its result could not be saved; its outcome is unknown");
  EXPECT_EQ(records[1].level, qm::log::Level::warn);
  EXPECT_EQ(records[1].message, "saved the unknown outcome on a second try");
  // The turn stops with the failure, so no turn_ended follows the result saved on the second try.
  EXPECT_EQ(tags().back(), "tool_result");
}

// The 150000 characters of text are shortened only in the stored result. The path, hash and size
// in the same output must still yield one FileWritten event.
TEST_F(TurnFixture, LargeResultIsStoredClippedWhileFileFactsSeeItWhole) {
  user("go");
  auto tool = add_tool("create_pdf");
  tool->answers(
      Json{{"path", "r.pdf"}, {"sha256", "ab"}, {"bytes", 5}, {"text", std::string(150000, 'x')}});
  provider->push({ReplyStep::call("c1", "create_pdf", Json::object())});
  ASSERT_TRUE(run().ok());
  auto stored = result_for("c1");
  EXPECT_LT(stored->content["text"].get<std::string>().size(), 150000u);
  EXPECT_EQ(all<events::FileWritten>().size(), 1u);
}

// Names are compared with case, so "Read_File" finds nothing and gives null. Of two tools with the
// same name, the one earlier in the list is returned.
TEST(FindTool, ExactNamesOnlyAndTheFirstWins) {
  auto a = std::make_shared<FakeTool>("read_file");
  auto b = std::make_shared<FakeTool>("read_file");
  ToolList tools{a, b};
  EXPECT_EQ(find_tool(tools, "read_file"), a);
  EXPECT_EQ(find_tool(tools, "Read_File"), nullptr);
}

// Without pending calls there are no results to write, only the error and the end of the turn, in
// that order. The request id travels from the failure into the error event, and the step, 3, goes
// into the outcome.
TEST(TurnEndings, FailPendingCallsWithNoneLeft) {
  MemorySink sink;
  Uuid session;
  auto r = fail_pending_calls(
      session, {}, TurnFailure{"m", ErrorKind::network, TurnEndReason::error, "r1"}, sink, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (TurnOutcome{TurnEndReason::error, 3}));
  EXPECT_EQ(sink.events(session),
            (std::vector<Event>{events::Error{ErrorKind::network, "m", true, "r1"},
                                events::TurnEnded{TurnEndReason::error}}));
}

// Runs the hook chain alone, without a turn. gtest builds a new fixture for each test, so the sink
// starts empty and the counts below cover one test only.
class HookChainTest : public ::testing::Test {
 protected:
  // The rewrite tests compare with the arguments given here, whose path is "a".
  HookContext ctx() { return HookContext{"/p", 0, "c1", "t", Json{{"path", "a"}}, session}; }
  // std::get throws on another kind of event, so this also checks that the chain records nothing
  // but decisions.
  std::vector<events::HookDecisionRecorded> decisions() {
    std::vector<events::HookDecisionRecorded> out;
    for (const auto& e : sink.events(session))
      out.push_back(std::get<events::HookDecisionRecorded>(e));
    return out;
  }
  Uuid session;
  MemorySink sink;
};

// Two hooks ask for approval with the same reason. Both decisions are recorded, but the user would
// see the reason once.
TEST_F(HookChainTest, SameApprovalReasonIsKeptOnce) {
  auto a = FakeHook::at(HookPoint::pre_tool_call, HookDecision::require_approval("r"));
  auto b = FakeHook::at(HookPoint::pre_tool_call, HookDecision::require_approval("r"));
  auto outcome = run_hooks(ctx(), fake_chain({a, b}), sink);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->approvals, std::vector<std::string>{"r"});
  EXPECT_EQ(decisions().size(), 2u);
  EXPECT_EQ(decisions()[0].tool_id, "c1");
  EXPECT_EQ(decisions()[0].point, HookPoint::pre_tool_call);
}

// The chain runs in list order and ends at the denial. The approval asked for before it is kept,
// while the rewrite after it is never evaluated and leaves no record.
TEST_F(HookChainTest, DenialStopsTheChain) {
  auto ask = FakeHook::at(HookPoint::pre_tool_call, HookDecision::require_approval("r"));
  auto deny = FakeHook::at(HookPoint::pre_tool_call, HookDecision::deny("no"));
  auto rewrite = FakeHook::at(HookPoint::pre_tool_call, HookDecision::rewrite(Json::object()));
  auto outcome = run_hooks(ctx(), fake_chain({ask, deny, rewrite}), sink);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->denial, "no");
  EXPECT_EQ(outcome->approvals, std::vector<std::string>{"r"});
  EXPECT_EQ(rewrite->evaluations(), 0);
  EXPECT_EQ(decisions().size(), 2u);
}

// The second hook is given the arguments as the first one left them, so it judges what would
// really run.
TEST_F(HookChainTest, RewritesAreSeenByLaterHooksAndRecordedAsChanges) {
  auto rewrite = FakeHook::at(HookPoint::pre_tool_call, HookDecision::rewrite(Json{{"path", "b"}}));
  auto after = std::make_shared<FakeHook>();
  auto outcome = run_hooks(ctx(), fake_chain({rewrite, after}), sink);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->args, Json({{"path", "b"}}));
  EXPECT_EQ(after->payloads().at(0), Json({{"path", "b"}}));
  // The record names the place that changed, "/path", and the number of changes, 1. It does not
  // hold the new value "b".
  EXPECT_EQ(decisions().at(0).decision,
            HookDecision::rewrite(Json::parse(R"({"changed":["/path"],"changed_count":1})")));
  // The second hook only allowed the call, so the rewrite is the single record.
  EXPECT_EQ(decisions().size(), 1u);
}

// Allowing is the silent case: arguments unchanged and nothing recorded. The second half shows
// that a decision which cannot be recorded makes the whole chain fail.
TEST_F(HookChainTest, AllowsRecordNothing) {
  auto outcome = run_hooks(
      ctx(), fake_chain({std::make_shared<FakeHook>(), std::make_shared<FakeHook>()}), sink);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->args, Json({{"path", "a"}}));
  EXPECT_TRUE(sink.events(session).empty());
  // The allows above appended nothing, so the record of the denial is the first append and is the
  // one that fails.
  sink.fail_append_number(1);
  auto failed = run_hooks(
      ctx(), fake_chain({FakeHook::at(HookPoint::pre_tool_call, HookDecision::deny("x"))}), sink);
  EXPECT_FALSE(failed.ok());
}

// One batch meets three hook decisions: c1 is rewritten and runs, c3 is denied, and c2 needs
// approval. The turn ends waiting for the user, with a card for c2 alone.
TEST_F(TurnFixture, BatchUsesRewrittenArgumentsAndDenialWins) {
  user("go");
  auto tool = add_tool("t");
  services.hooks =
      fake_chain({std::make_shared<FakeHook>([](HookPoint point, const HookContext& c) {
                    // Answers only before a tool call; at other points the hook lets things pass,
                    // so the decisions below apply to the calls alone.
                    if (point != HookPoint::pre_tool_call) return HookDecision::allow();
                    if (c.tool_id == "c2") return HookDecision::require_approval("look");
                    if (c.tool_id == "c3") return HookDecision::deny("never");
                    return HookDecision::rewrite(Json{{"path", "rewritten"}});
                  }),
                  std::make_shared<FakeHook>([](HookPoint point, const HookContext& c) {
                    // Asks for approval of the call that the first hook denies. The denial must
                    // win, so c3 gets a result and no card.
                    if (point == HookPoint::pre_tool_call && c.tool_id == "c3")
                      return HookDecision::require_approval("also");
                    return HookDecision::allow();
                  })});
  provider->push({ReplyStep::call("c1", "t", Json{{"path", "orig"}}),
                  ReplyStep::call("c3", "t", Json::object()),
                  ReplyStep::call("c2", "t", Json{{"path", "x"}})});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, TurnEndReason::awaiting_approval);
  // The tool receives the rewritten path, while the recorded ToolCall keeps the one the model
  // sent.
  EXPECT_EQ(tool->call_args().at(0), Json({{"path", "rewritten"}}));
  EXPECT_EQ(all<events::ToolCall>().at(0).args, Json({{"path", "orig"}}));
  EXPECT_EQ(result_for("c3")->content, Json({{"denied", true},
                                             {"how_to_escalate", "Ask the user for approval"},
                                             {"policy", "never"}}));
  auto card = all<events::ApprovalRequested>().at(0);
  EXPECT_EQ(card.id, "c2");
  EXPECT_EQ(card.reasons, std::vector<std::string>{"look"});
  EXPECT_EQ(card.summary, "Allow t with arguments {\"path\":\"x\"}");
}

// Two calls that fail before their real work: preparing c1 returns an error, and q1 has no
// readable question. Both become error results and the turn completes, so it does not stay waiting
// for an answer to a card that was never shown.
TEST_F(TurnFixture, PreparationFailureAndUnreadableQuestion) {
  user("go");
  auto tool = add_tool("rename_file");
  tool->always_overwrites().prepares(Err(std::string("the file is gone")));
  add_tool("ask_user");
  provider->push({ReplyStep::call("c1", "rename_file", Json::object()),
                  ReplyStep::call("q1", "ask_user", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, TurnEndReason::complete);
  EXPECT_EQ(result_for("c1")->content, Json({{"error", "the file is gone"}}));
  EXPECT_EQ(result_for("q1")->content["error"].get<std::string>().rfind(
                "The question card was not shown: ", 0),
            0u);
}

// The failure of the request is turned into an error for the user. The step stays at 1, as no
// second request is made, and the request id is taken from the overflow. The error is marked as
// not recoverable, and the provider's own words follow the advice in brackets.
TEST_F(TurnFixture, ContextOverflowRetriesOrEnds) {
  // Without images and nothing to clear the turn ends.
  user("go");
  provider->push(
      {ReplyStep::fail(failure_with(ContextOverflow{"input is too long", "req-9"}, "too long"))});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::error, 1}));
  auto error = all<events::Error>().at(0);
  EXPECT_EQ(error.kind, ErrorKind::context_overflow);
  EXPECT_FALSE(error.recoverable);
  EXPECT_EQ(error.request_id, "req-9");
  EXPECT_EQ(error.message,
            "This chat is now longer than the model can take in at once, even with earlier tool "
            "results cleared. "
            "Start a new chat to carry on; this one stays as it is. (too long: a cause)");
}

// Gives the same image for any path except "bad.png", which fails with a message and a cause.
class OneImage final : public ImageSource {
 public:
  Result<LoadedImage, CausedError> load(const ProjectScope&, const std::string& path,
                                        const std::optional<std::string>&) override {
    if (path == "bad.png") return Err(CausedError{"unreadable", {"bad header"}});
    return LoadedImage{"image/png", std::string(size_, 'x')};
  }
  // Base64 turns 3 bytes into 4 characters, so 30 bytes cost 40 of the image budget.
  size_t size_ = 30;
};

// An overflow is retried when images were sent. The second request may spend half of what the
// first one used, and an image that no longer fits is replaced by a note saying how to see it
// again. The retry counts as a step, hence 2.
TEST_F(TurnFixture, OverflowWithImagesHalvesTheImageBudget) {
  services.image_source = std::make_shared<OneImage>();
  sink->add(context.session_id, events::UserMessage{"see", {FileRef{"a.png", std::nullopt}}});
  provider->push(
      {ReplyStep::fail(failure_with(ContextOverflow{"prompt is too long", std::nullopt}))});
  // The reply that the retry consumes.
  provider->push({ReplyStep::text("ok")});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::complete, 2}));
  auto second = provider->requests().at(1);
  // 40 Base64 characters loaded first; the budget is now 20, so the image is left out.
  EXPECT_EQ(std::get<TextPart>(second.messages[0].parts[1]).text,
            "[Image a.png is not sent again, to keep the request within its size limit; call "
            "view_image with this "
            "path to look at it again.]");
  // parts[0] is the user's text, so the image is parts[1]. It was still loaded in the first
  // request, which shows that the retry caused the note.
  auto first = provider->requests().at(0);
  EXPECT_EQ(std::get<ImagePart>(first.messages[0].parts[1]).data->base64.size(), 40u);
}

// load_request_images changes the request in place and returns the Base64 characters it used. An
// image that is left out or cannot be loaded becomes a text part at the same position, and the
// call still succeeds.
TEST(LoadRequestImages, BudgetCountAndFailures) {
  auto source = std::make_shared<OneImage>();
  auto request_with = [](std::vector<std::string> paths) {
    ModelRequest r;
    for (auto& p : paths)
      r.messages.push_back(Message{"user", {ImagePart{p, std::nullopt, std::nullopt}}});
    return r;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("i" + std::to_string(i) + ".png");
  auto r = request_with(many);
  auto used = load_request_images(r, {}, source, kImageBudget, nullptr);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, 20u * 40u);
  // The newest 20 of 25 images are kept, i5 to i24, which makes 800 characters; the five oldest
  // become text.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::holds_alternative<TextPart>(r.messages[i].parts[0]));
  for (int i = 5; i < 25; ++i) EXPECT_TRUE(std::get<ImagePart>(r.messages[i].parts[0]).data);

  // One unreadable image does not affect the others. Its note joins the message and the cause with
  // a colon.
  auto three = request_with({"a.png", "bad.png", "c.png"});
  ASSERT_TRUE(load_request_images(three, {}, source, kImageBudget, nullptr).ok());
  EXPECT_EQ(std::get<TextPart>(three.messages[1].parts[0]).text,
            "[Image bad.png could not be shown: unreadable: bad header]");
  EXPECT_TRUE(std::get<ImagePart>(three.messages[0].parts[0]).data);

  // Without an image source the request can still be sent; the image is explained in words.
  auto none = request_with({"a.png"});
  ASSERT_TRUE(load_request_images(none, {}, nullptr, kImageBudget, nullptr).ok());
  EXPECT_EQ(std::get<TextPart>(none.messages[0].parts[0]).text,
            "[Image a.png could not be shown: images can't be shown in this app]");

  // No messages means nothing to load and a cost of 0.
  ModelRequest empty;
  EXPECT_EQ(*load_request_images(empty, {}, source, kImageBudget, nullptr), 0u);
}

class SizedImages final : public ImageSource {
 public:
  Result<LoadedImage, CausedError> load(const ProjectScope&, const std::string& path,
                                        const std::optional<std::string>&) override {
    // Byte counts whose Base64 forms are 60, 28 and 20 characters long.
    size_t bytes = path == "n60" ? 45 : path == "n30" ? 21 : 15;
    return LoadedImage{"image/png", std::string(bytes, 'y')};
  }
};

TEST(LoadRequestImages, LeftOutStaysLeftOut) {
  ModelRequest r;
  for (const char* p : {"old20", "n30", "n60"})
    r.messages.push_back(Message{"user", {ImagePart{p, std::nullopt, std::nullopt}}});
  // Inserted at index 1, which makes the order, oldest first, old20, n20b, n30, n60.
  r.messages.insert(r.messages.begin() + 1,
                    Message{"user", {ImagePart{"n20b", std::nullopt, std::nullopt}}});
  // Newest first: n60 and n30 fit (88), n20b would make 108, so it and everything older are left
  // out.
  auto used = load_request_images(r, {}, std::make_shared<SizedImages>(), 100, nullptr);
  ASSERT_TRUE(used.ok());
  // 60 for n60 and 28 for n30; the images left out add nothing.
  EXPECT_EQ(*used, 88u);
  EXPECT_TRUE(std::holds_alternative<TextPart>(r.messages[0].parts[0]));
  EXPECT_TRUE(std::holds_alternative<TextPart>(r.messages[1].parts[0]));
}

}  // namespace
}  // namespace qm::core::execute_test
