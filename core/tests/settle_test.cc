// The first phase of a turn: settling the newest open card or question.
#include "core/execute.h"
#include "core/outcomes.h"
#include "turn_fixture.h"
#include "ui-components/questions.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::settle_test {
namespace {

using Tags = std::vector<std::string>;

// Each test writes the history of earlier turns straight into the sink, then calls run() and looks
// at what the new turn appended.
class SettleTest : public TurnFixture {
 public:
  // Leaves the log as a turn that stopped for approval would: call, card, turn_ended. The tool
  // call always carries the path "a", whatever the card holds, so a test can tell whether the
  // card's arguments or the call's were used.
  void card(const std::string& id, const std::string& tool,
            std::optional<Json> args = Json{{"path", "a"}},
            std::optional<Json> resolved = std::nullopt) {
    events::ApprovalRequested c;
    c.id = id;
    c.kind = tool;
    c.summary = "s";
    c.args = std::move(args);
    c.resolved = std::move(resolved);
    sink->add(context.session_id, events::ToolCall{id, tool, Json{{"path", "a"}}});
    sink->add(context.session_id, std::move(c));
    sink->add(context.session_id, events::TurnEnded{TurnEndReason::awaiting_approval});
  }
  // Must follow card() for the same id, as the decision refers to a card already in the log.
  void decide(const std::string& id, bool approved, std::optional<Json> choice = std::nullopt) {
    sink->add(context.session_id,
              events::ApprovalResolved{id, approved, "user", std::nullopt, std::move(choice)});
  }
  // Length of the log at the last mark(). After the sink is replaced, mark() must be called again
  // before new_tags(), or the start offset could lie past the end of the shorter log.
  size_t before_ = 0;
  void mark() { before_ = log().size(); }
  Tags new_tags() const {
    auto t = tags();
    return Tags(t.begin() + static_cast<std::ptrdiff_t>(before_), t.end());
  }
};

TEST_F(SettleTest, UndecidedItemsEndTheTurnSilently) {
  user("x");
  card("c1", "rename_file");
  mark();
  // The outcome repeats what the turn waits for, with zero steps. Nothing is appended, so running
  // again while the user has not decided does not grow the log.
  EXPECT_EQ(*run(), (TurnOutcome{TurnEndReason::awaiting_approval, 0}));
  EXPECT_TRUE(new_tags().empty());

  sink = std::make_shared<MemorySink>();
  // Both pointers have to change together, so that the turn writes to the log which the test
  // reads.
  services.sink = sink;
  sink->add(context.session_id, events::ToolCall{"q1", "ask_user", Json::object()});
  sink->add(context.session_id, events::QuestionAsked{"q1", ui::Card{}, false});
  mark();
  EXPECT_EQ(*run(), (TurnOutcome{TurnEndReason::awaiting_user, 0}));
  EXPECT_TRUE(new_tags().empty());
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(SettleTest, ApprovedCallRunsOnceAfterExecutionStarted) {
  auto tool = add_tool("rename_file");
  tool->answers(Json{{"from", "a"}, {"to", "b"}});
  // The last argument is what the card had resolved when it was shown. It must reach the tool
  // unchanged, both in its context and in the approval.
  card("c1", "rename_file", Json{{"path", "a"}}, Json{{"site", "x"}});
  decide("c1", true);
  mark();
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, TurnEndReason::complete);
  EXPECT_EQ(tool->call_count(), 1);
  // execution_started comes before the result, so that a crash in between leaves a trace that the
  // call may have run. The file event follows the result it is taken from, and only then is the
  // model asked.
  EXPECT_EQ(new_tags(), (Tags{"execution_started", "tool_result", "file_renamed",
                              "model_request_prepared", "assistant_text", "turn_ended"}));
  auto ctx = *tool->last_context();
  EXPECT_EQ(ctx.resolved, Json({{"site", "x"}}));
  ASSERT_TRUE(ctx.approval);
  EXPECT_EQ(ctx.approval->call_id, "c1");
  EXPECT_EQ(ctx.approval->resolved, Json({{"site", "x"}}));
  // A second turn finds the result and does not run it again.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(tool->call_count(), 1);
}

TEST_F(SettleTest, StartedButUnsavedIsNeverRunAgain) {
  auto tool = add_tool("email_send");
  tool->hint("Look in your Sent folder.");
  card("c1", "email_send");
  decide("c1", true);
  // A start without a result is what a crash during the tool leaves behind. Whether the action
  // happened is unknown, so it is not repeated; the result says so and carries the tool's own hint
  // on where to look.
  sink->add(context.session_id, events::ExecutionStarted{"c1"});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(tool->call_count(), 0);
  EXPECT_EQ(result_for("c1")->content, interrupted_action_note("Look in your Sent folder."));
  EXPECT_FALSE(result_for("c1")->ok);
}

// Every case ends before execution_started, with a failed result in place of the tool's output.
// The turn then goes on to one model call, so the model can react to the refusal.
TEST_F(SettleTest, RefusalsAreRecordedAndTheModelIsCalled) {
  struct Case {
    const char* name;
    std::function<void(SettleTest&)> setup;
    // Null means that the exact text is not fixed here, and only its opening words are checked.
    Json content;
  } cases[] = {
      {"denied",
       [](SettleTest& t) {
         t.card("c1", "tool_a");
         t.decide("c1", false);
       },
       Json{{"denied", true}, {"policy", "user denied approval"}}},
      {"no args",
       [](SettleTest& t) {
         t.card("c1", "tool_a", std::nullopt);
         t.decide("c1", true);
       },
       Json{{"error",
             "This approval was raised by an earlier version of Quenmoor and cannot run exactly as "
             "its card showed, "
             "so nothing ran. Ask again."}}},
      {"tool gone",
       [](SettleTest& t) {
         t.card("c1", "mcp.gone.tool");
         t.decide("c1", true);
       },
       Json{{"error",
             "The approved tool mcp.gone.tool is no longer available, so nothing ran. Check the "
             "connection in "
             "Settings, then ask again."}}},
      {"choice refused",
       [](SettleTest& t) {
         // tool_a is given no leaves_out callback in this test, so an approval that carries a
         // choice cannot be applied and is refused instead of running the full call.
         t.card("c1", "tool_a");
         t.decide("c1", true, Json::array());
       },
       Json{{"error", "this approval card has no parts to leave out"}}},
      {"invalid arguments",
       [](SettleTest& t) {
         // The card holds an array where the tool needs an object. Approved arguments are
         // therefore checked again before the run, even though the user accepted them.
         t.card("c1", "tool_a", Json::array());
         t.decide("c1", true);
       },
       nullptr},
  };
  for (auto& c : cases) {
    sink = std::make_shared<MemorySink>();
    services.sink = sink;
    services.tools.clear();
    auto tool = add_tool("tool_a");
    c.setup(*this);
    // The provider lives on through all the cases, so its calls are compared with the count before
    // the run.
    auto before = provider->calls();
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome->reason, TurnEndReason::complete) << c.name;
    EXPECT_EQ(tool->call_count(), 0) << c.name;
    EXPECT_EQ(provider->calls(), before + 1) << c.name;
    auto result = result_for("c1");
    ASSERT_TRUE(result) << c.name;
    EXPECT_FALSE(result->ok);
    if (c.content.is_null()) {
      EXPECT_EQ(result->content["error"].get<std::string>().rfind("Invalid arguments: ", 0), 0u);
    } else {
      EXPECT_EQ(result->content, c.content) << c.name;
    }
    EXPECT_TRUE(all<events::ExecutionStarted>().empty());
  }
}

TEST_F(SettleTest, OnlyTheNewerOfTwoOpenCards) {
  auto tool = add_tool("tool_a");
  card("old", "tool_a");
  card("new", "tool_a");
  // The older card is approved and still neither runs nor gets a result: only the newest card is
  // settled, and that one was denied.
  decide("old", true);
  decide("new", false);
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(result_for("new"));
  EXPECT_FALSE(result_for("old"));
  EXPECT_EQ(tool->call_count(), 0);
}

TEST_F(SettleTest, LeaveOutNarrowsTheArguments) {
  auto tool = add_tool("email_draft");
  // The callback gets the card's arguments and returns those to run with: {"path":"a"} becomes
  // {"path":"a","narrowed":true}. The tool sees only the narrowed form, while the user's choice
  // stays readable in the approval.
  tool->leaves_out([](const Json& args, const Json&) -> Result<Json, std::string> {
    Json narrowed = args;
    narrowed["narrowed"] = true;
    return narrowed;
  });
  card("c1", "email_draft");
  decide("c1", true, Json{{"drop", 1}});
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(tool->call_args().size(), 1u);
  EXPECT_EQ(tool->call_args()[0], Json({{"path", "a"}, {"narrowed", true}}));
  EXPECT_EQ(tool->last_context()->approval->choice, Json({{"drop", 1}}));
}

TEST_F(SettleTest, StopBeforeTheApprovedCallRuns) {
  auto tool = add_tool("tool_a");
  card("c1", "tool_a");
  decide("c1", true);
  stop.cancel();
  mark();
  EXPECT_EQ(*run(), (TurnOutcome{TurnEndReason::cancelled, 0}));
  // With Stop already set, no execution_started is written. The call still gets a cancelled
  // result, so it is closed and a later turn will not run it.
  EXPECT_EQ(new_tags(), (Tags{"tool_result", "turn_ended"}));
  EXPECT_EQ(result_for("c1")->content, cancelled_content());
  EXPECT_EQ(tool->call_count(), 0);
}

TEST_F(SettleTest, StopWhileTheStartIsSavedKeepsTheApprovedCallFromRunning) {
  auto tool = add_tool("tool_a");
  card("c1", "tool_a");
  decide("c1", true);
  // The predicate serves as a hook: it presses Stop while the start is being saved and returns
  // false, so the append itself succeeds. Stop must therefore be checked again between that append
  // and the tool.
  sink->fail_appends_where([this](const Event& e) {
    if (std::holds_alternative<events::ExecutionStarted>(e)) stop.cancel();
    return false;
  });
  mark();
  EXPECT_EQ(*run(), (TurnOutcome{TurnEndReason::cancelled, 0}));
  EXPECT_EQ(new_tags(), (Tags{"execution_started", "tool_result", "turn_ended"}));
  // The result is "cancelled" and not "outcome unknown", although a start was saved, because this
  // turn knows that the tool was never called.
  EXPECT_EQ(result_for("c1")->content, cancelled_content());
  EXPECT_EQ(tool->call_count(), 0);
}

TEST_F(SettleTest, AnsweredQuestionBecomesTheResult) {
  auto card = ui::questions_from_arguments(Json::parse(
      R"({"questions":[{"kind":"text_field","id":"name","header":"Name","label":"Your name?"}]})"));
  ASSERT_TRUE(card.ok()) << card.error();
  sink->add(context.session_id, events::ToolCall{"q1", "ask_user", Json::object()});
  sink->add(context.session_id, events::QuestionAsked{"q1", *card, false});
  ui::CardAnswers reply{{ui::Answer{"name", "Ann", false}}, false};
  sink->add(context.session_id, events::QuestionAnswered{"q1", reply});
  ASSERT_TRUE(run().ok());
  auto result = result_for("q1");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  // The result is built from the reply and the card together, so the card must have been saved
  // with the question.
  EXPECT_EQ(result->content, ui::answers_result(reply, *card));

  // A question from an older version without a card is stale.
  sink->add(context.session_id, events::ToolCall{"q2", "ask_user", Json::object()});
  // This question has no answer either, yet the turn does not wait as it does for an open question
  // with a card. Without a card nothing could be shown or answered, so it is settled with an error
  // and the chat can go on.
  sink->add(context.session_id, events::QuestionAsked{"q2", std::nullopt, false});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(result_for("q2")->content, Json({{"error",
                                              "This question was asked in an older version of "
                                              "Quenmoor and can't be answered now. Ask "
                                              "again if you still need to know."}}));
}

}  // namespace
}  // namespace qm::core::settle_test
