/*
 * Drives whole turns against scripted doubles and checks the outcome, the order of events in the
 * log and what the provider was sent. A turn repeats steps: prepare a request, read the reply, run
 * its tool calls, until a reply has no calls or something ends it early. The cases cover those
 * early ends: approval, questions, Stop, limits, model failures, hooks, a failing log, exceptions
 * and context overflow. A recurring rule is that received calls get a result even when they do not
 * run, except one waiting on the user. Tests that loop over cases renew the shared state they
 * check.
 */
#include "base/log.h"
#include "core/execute.h"
#include "core/fitting.h"
#include "core/outcomes.h"
#include "turn_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::turn_test {
namespace {

using namespace std::chrono_literals;

using Tags = std::vector<std::string>;

TEST_F(TurnFixture, CompleteReplyWithoutToolCalls) {
  user("hello");
  // The clock does not move during this reply, so both text pieces are held and written as one
  // event at the end. That is why usage stands before assistant_text in the log although it
  // arrived after the text.
  provider->push({ReplyStep::text("Hi"), ReplyStep::text(" there"), ReplyStep::usage(10, 2)});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  // The second member counts steps: one request was enough here.
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::complete, 1}));
  EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared", "usage", "assistant_text",
                          "turn_ended"}));
  EXPECT_EQ(all<events::AssistantText>()[0].text, "Hi there");
  auto request = provider->requests().at(0);
  EXPECT_EQ(request.system, "You are a test.");
  EXPECT_EQ(request.max_output_tokens, 1024u);
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(request.messages[0], (Message{"user", {TextPart{"hello"}}}));
}

TEST_F(TurnFixture, ToolCallRunsAndTheNextStepSeesItsResult) {
  user("read it");
  auto tool = add_tool("read_file");
  tool->answers(Json{{"text", "file body"}});
  provider->push({ReplyStep::call("c1", "read_file", Json{{"path", "a.txt"}})});
  provider->push({ReplyStep::text("It says file body.")});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::complete, 2}));
  EXPECT_EQ(tool->call_count(), 1);
  EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared", "tool_call", "tool_result",
                          "model_request_prepared", "assistant_text", "turn_ended"}));
  auto second = provider->requests().at(1);
  // The second request replays the user's message, the assistant's call and the tool's result, so
  // the result is at index 2.
  ASSERT_EQ(second.messages.size(), 3u);
  EXPECT_EQ(second.messages[2],
            (Message{"tool", {ToolResultPart{"c1", true, Json{{"text", "file body"}}}}}));
  EXPECT_EQ(tool->last_context()->call_id, "c1");
  EXPECT_EQ(tool->last_context()->scope.root, "/tmp/project");
}

// A value nested `depth` levels: [[[...1...]]].
Json nested(size_t depth) {
  // A depth of 0 gives the bare 1, and each pass wraps one more array around it: nested(2) is
  // [[1]].
  Json value = 1;
  for (size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST_F(TurnFixture, ValuesTooDeepForTheLogNeverReachIt) {
  user("go");
  auto tool = add_tool("t");
  tool->calls_with([](const ToolContext&, const Json& args,
                      const CancellationToken&) -> Result<ToolOutput, ToolError> {
    // One level over the limit, returned for arguments that are themselves shallow, so c3 fails on
    // its result and not on its arguments.
    if (args.contains("deep")) return ToolOutput{{}, nested(kEventValueMaxDepth + 1), true};
    return ToolOutput{{}, args, true};
  });
  // The enclosing object counts as a level, so nested(limit - 1) inside it lands exactly on the
  // limit and must pass. The arguments of c2 hold nested(limit) and are therefore one level too
  // deep.
  const Json deepest = Json{{"v", nested(kEventValueMaxDepth - 1)}};
  provider->push({ReplyStep::reasoning(nested(kEventValueMaxDepth + 1)),
                  ReplyStep::call("c1", "t", deepest),
                  ReplyStep::call("c2", "t", Json{{"v", nested(kEventValueMaxDepth)}}),
                  ReplyStep::call("c3", "t", Json{{"deep", true}})});
  provider->push({ReplyStep::text("done")});
  ASSERT_TRUE(run().ok());
  // c1 and c3 ran; c2 was turned away before its tool started, which its message "Nothing was
  // done" relies on.
  EXPECT_EQ(tool->call_count(), 2);
  // Reasoning that is too deep is left out without an error, and the turn carries on.
  EXPECT_TRUE(all<events::AssistantReasoning>().empty());
  auto calls = all<events::ToolCall>();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, deepest);
  // The refused call is still logged, with empty arguments in place of the deep ones, so its
  // result has a call to belong to.
  EXPECT_EQ(calls[1].args, Json::object());
  EXPECT_EQ(result_for("c1")->content, deepest);
  EXPECT_FALSE(result_for("c2")->ok);
  EXPECT_EQ(
      result_for("c2")->content,
      (Json{{"error",
             "The arguments of this call are nested deeper than 127 levels, more than a chat can "
             "keep. Nothing was done; call the tool again with a flatter structure."}}));
  EXPECT_FALSE(result_for("c3")->ok);
  EXPECT_EQ(
      result_for("c3")->content,
      (Json{{"error",
             "The result of this call is nested deeper than 127 levels, more than a chat can keep. "
             "It was left out; ask for the data in a flatter form."}}));
  for (const auto& e : log()) {
    // Checks the two kinds of event that carry the values under test; other kinds count as depth
    // 0.
    const size_t depth = visit_event(
        [](const auto& v) -> size_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, events::ToolCall>)
            return json_depth(v.args);
          else if constexpr (std::is_same_v<T, events::ToolResult>)
            return json_depth(v.content);
          else
            return 0;
        },
        e);
    EXPECT_LE(depth, kEventValueMaxDepth);
  }
}

TEST_F(TurnFixture, ApprovalCardEndsTheTurnAwaitingApproval) {
  user("rename");
  auto a = add_tool("list_files");
  auto b = add_tool("rename_file");
  // This is what makes c2 need a card. The calls are handled in order: c1 runs, c2 raises its
  // card, and c3 is put off although the same tool ran freely for c1.
  b->always_overwrites();
  provider->push({ReplyStep::call("c1", "list_files", Json::object()),
                  ReplyStep::call("c2", "rename_file", Json{{"from", "a\\b.txt"}, {"to", "c.txt"}}),
                  ReplyStep::call("c3", "list_files", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::awaiting_approval, 1}));
  EXPECT_EQ(a->call_count(), 1);
  EXPECT_EQ(b->call_count(), 0);
  auto cards = all<events::ApprovalRequested>();
  ASSERT_EQ(cards.size(), 1u);
  // The backslash in the name is shown as it is, not doubled as it would be in JSON.
  EXPECT_EQ(cards[0].summary, "Rename \"a\\b.txt\" to \"c.txt\"");
  EXPECT_EQ(cards[0].reasons, std::vector<std::string>{"This action always needs your approval"});
  EXPECT_EQ(cards[0].preview, (FileRef{"a\\b.txt", std::nullopt}));
  EXPECT_TRUE(cards[0].tainted);
  EXPECT_EQ(result_for("c3")->content, deferred_content());
  // The call behind the card stays open: it has neither a result nor an ExecutionStarted event
  // while the user has not answered.
  EXPECT_FALSE(result_for("c2"));
  EXPECT_TRUE(all<events::ExecutionStarted>().empty());
  EXPECT_EQ(tags().back(), "turn_ended");
}

TEST_F(TurnFixture, QuestionEndsTheTurnAwaitingUser) {
  user("ask me");
  // The tool is given no scripted answer, because the turn ends on the question itself. The
  // arguments are well formed, so the event carries a card.
  add_tool("ask_user");
  provider->push({ReplyStep::call(
      "q1", "ask_user",
      Json::parse(
          R"({"questions":[{"kind":"text_field","id":"name","header":"Name","label":"Your name?"}]})"))});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::awaiting_user, 1}));
  ASSERT_EQ(all<events::QuestionAsked>().size(), 1u);
  EXPECT_TRUE(all<events::QuestionAsked>()[0].card.has_value());
}

TEST_F(TurnFixture, StopAtTheTopOfAStep) {
  user("hello");
  // Stop is already set when the turn begins, so the check at the top of the first step ends it
  // with no steps counted, no request prepared and the provider not called.
  stop.cancel();
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::cancelled, 0}));
  EXPECT_EQ(tags(), (Tags{"user_message", "turn_ended"}));
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(TurnFixture, StepLimitEndsTheTurn) {
  user("loop");
  add_tool("list_files");
  // One reply more than the limit allows: the third must stay unused, which the provider's call
  // count of 2 confirms.
  for (int i = 0; i < 3; ++i)
    provider->push({ReplyStep::call("c" + std::to_string(i), "list_files", Json::object())});
  services.max_steps = 2;
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::limit, 2}));
  EXPECT_EQ(provider->calls(), 2u);
  // The last step's reply calls a tool although none was offered, and that call still gets a
  // result.
  EXPECT_EQ(all<events::ToolResult>().size(), 2u);
  EXPECT_EQ(all<events::TurnEnded>()[0].reason, TurnEndReason::limit);
  // The last step's request has no tools and carries the final-step note.
  auto last = provider->requests().at(1);
  EXPECT_TRUE(last.tools.empty());
}

TEST_F(TurnFixture, ZeroStepsEndsAtOnce) {
  user("x");
  services.max_steps = 0;
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  // The limit is tested before a step begins, so zero means no request at all and not one.
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::limit, 0}));
  EXPECT_EQ(provider->calls(), 0u);
}

// Each failure comes after some text and a complete tool call. The partial text is kept, the call
// is closed with a note that it did not run, and then the error and the end are logged in that
// order.
TEST_F(TurnFixture, ModelFailuresEndWithTheirKind) {
  struct Case {
    std::variant<std::monostate, ModelFailure, AccountBlocked, ContextOverflow> marker;
    ErrorKind kind;
    TurnEndReason reason;
    std::optional<std::string> request_id;
  } cases[] = {
      {std::monostate{}, ErrorKind::provider, TurnEndReason::error, std::nullopt},
      {ModelFailure{ErrorKind::server_busy, "req-1", "busy"}, ErrorKind::server_busy,
       TurnEndReason::error, "req-1"},
      {AccountBlocked{"limit", "monthly limit", "req-2"}, ErrorKind::account,
       TurnEndReason::account_blocked, "req-2"},
  };
  for (const auto& c : cases) {
    // A fresh log per case, because the event order is compared from the first event on. The tools
    // are cleared at the end of the loop for the same reason: add_tool appends.
    sink = std::make_shared<MemorySink>();
    services.sink = sink;
    add_tool("list_files");
    user("go");
    provider->push({ReplyStep::text("partial"), ReplyStep::call("c1", "list_files", Json::object()),
                    ReplyStep::fail(failure_with(c.marker))});
    auto outcome = run();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, (TurnOutcome{c.reason, 1}));
    EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared", "assistant_text", "tool_call",
                            "tool_result", "error", "turn_ended"}));
    auto error = all<events::Error>().at(0);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, "the call failed: a cause");
    EXPECT_TRUE(error.recoverable);
    EXPECT_EQ(error.request_id, c.request_id);
    EXPECT_EQ(result_for("c1")->content,
              not_executed_content(
                  "Not executed: the reply failed before this call ran. Call this tool again if it "
                  "is still needed."));
    EXPECT_EQ(all<events::TurnEnded>().at(0).reason, c.reason);
    services.tools.clear();
  }
}

TEST_F(TurnFixture, TextIsFlushedEveryHundredMilliseconds) {
  user("talk");
  Reply reply;
  for (char c : std::string("abcdef")) {
    // No advance before the first letter, so a to f arrive at 0, 50, 100, 150, 200 and 250 ms.
    if (c != 'a') reply.push_back(ReplyStep::advance(50ms));
    reply.push_back(ReplyStep::text(std::string(1, c)));
  }
  provider->push(reply);
  ASSERT_TRUE(run().ok());
  auto texts = all<events::AssistantText>();
  // The text is flushed at 100 ms as "abc". The next flush is due 100 ms after that one, not after
  // the next letter, so it comes at 200 ms with "de"; "f" goes out when the reply ends.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].text, "abc");
  EXPECT_EQ(texts[1].text, "de");
  EXPECT_EQ(texts[2].text, "f");
}

TEST_F(TurnFixture, RedactedThinkingIsRecordedOncePerRun) {
  user("think");
  // The first two redacted pieces are adjacent and count as one run. The text breaks it, so the
  // third piece starts a second run, which gives two events.
  provider->push({ReplyStep::redacted(), ReplyStep::redacted(), ReplyStep::text("x"),
                  ReplyStep::redacted(), ReplyStep::other()});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(all<events::AssistantThinking>().size(), 2u);
}

TEST_F(TurnFixture, UsageCarriesTheFirstEventLatency) {
  user("count");
  // The reasoning at 40 ms is the first event of the reply and fixes the latency. The usages
  // arrive at 50 and 60 ms, so the last two numbers are 40, 50 and then 40, 60: the first stays
  // and the second is the time elapsed.
  provider->push({ReplyStep::advance(40ms), ReplyStep::reasoning(Json{{"type", "x"}}),
                  ReplyStep::advance(10ms), ReplyStep::usage(1, 2), ReplyStep::advance(10ms),
                  ReplyStep::usage(3, 4, 5, 6)});
  ASSERT_TRUE(run().ok());
  auto usage = all<events::Usage>();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0], (events::Usage{1, 2, 0, 0, 40, 50}));
  EXPECT_EQ(usage[1], (events::Usage{3, 4, 5, 6, 40, 60}));
}

TEST_F(TurnFixture, StopDuringTheReplyCancelsReceivedCalls) {
  user("go");
  auto tool = add_tool("list_files");
  // Both calls have arrived in full when Stop is pressed, but tools wait for the reply to end, so
  // neither has started. The hang keeps the reply open, so only Stop can end it.
  provider->push({ReplyStep::call("c1", "list_files", Json::object()), ReplyStep::text("more"),
                  ReplyStep::call("c2", "list_files", Json::object()),
                  ReplyStep::run([this] { stop.cancel(); }), ReplyStep::hang()});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::cancelled, 1}));
  EXPECT_EQ(tool->call_count(), 0);
  EXPECT_EQ(result_for("c1")->content, cancelled_content());
  EXPECT_EQ(result_for("c2")->content, cancelled_content());
  EXPECT_EQ(tags().back(), "turn_ended");
}

TEST_F(TurnFixture, StopWhileThePreToolHooksRunKeepsTheToolFromStarting) {
  user("go");
  auto tool = add_tool("list_files");
  services.hooks =
      fake_chain({std::make_shared<FakeHook>([this](HookPoint point, const HookContext&) {
        // Pressed while the hooks decide on c1. The hook still allows the call, so it takes
        // another look at Stop after the hooks to keep the tool from starting.
        if (point == HookPoint::pre_tool_call) stop.cancel();
        return HookDecision::allow();
      })});
  provider->push({ReplyStep::call("c1", "list_files", Json::object()),
                  ReplyStep::call("c2", "list_files", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::cancelled, 1}));
  EXPECT_EQ(tool->call_count(), 0);
  EXPECT_EQ(result_for("c1")->content, cancelled_content());
  EXPECT_EQ(result_for("c2")->content, cancelled_content());
  EXPECT_EQ(tags().back(), "turn_ended");
}

// The wait for a preparation is not raced against Stop: one that finishes
// raises its card and the turn ends on it (the card only asks, nothing
// runs); one that sees the turn's Stop and gives up fails its call, and the
// next call's check ends the turn cancelled.
TEST_F(TurnFixture, StopDuringAPreparationIsNotRaced) {
  struct Case {
    const char* name;
    bool gives_up;
    TurnEndReason ends;
    size_t cards;
    // Null stands for no result at all: the call is still waiting on its card.
    Json c1;
    Json c2;
  };
  const Case cases[] = {
      {"it finishes", false, TurnEndReason::awaiting_approval, 1, nullptr, deferred_content()},
      {"it gives up at Stop", true, TurnEndReason::cancelled, 0,
       Json{{"error", "the tool call was stopped"}}, cancelled_content()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cancelled source stays cancelled, so each case needs a new one. It has to be replaced
    // before run() takes its token.
    stop = CancellationSource();
    sink = std::make_shared<MemorySink>();
    services.sink = sink;
    provider = std::make_shared<ScriptedProvider>(200000, clock);
    services.provider = provider;
    services.tools.clear();
    user("save it");
    auto tool = add_tool("save_attachments");
    tool->always_overwrites();
    bool saw_stop = false;
    tool->prepares_with(
        [&](const ToolContext&, const Json&,
            const CancellationToken& token) -> Result<std::optional<Json>, ToolError> {
          stop.cancel();
          // Shows that the preparation is given a token tied to the turn's Stop, so it is able to
          // notice it and give up.
          saw_stop = token.cancelled();
          if (c.gives_up) return Err(ToolError("the tool call was stopped"));
          return std::optional<Json>(Json{{"files", Json::array()}});
        });
    provider->push({ReplyStep::call("c1", "save_attachments", Json::object()),
                    ReplyStep::call("c2", "save_attachments", Json::object())});
    auto outcome = run();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, (TurnOutcome{c.ends, 1}));
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(all<events::ApprovalRequested>().size(), c.cards);
    // Holds in both cases: a finished preparation leads to a card, not to a call.
    EXPECT_EQ(tool->call_count(), 0);
    if (c.c1.is_null()) {
      EXPECT_FALSE(result_for("c1").has_value());
    } else {
      EXPECT_EQ(result_for("c1")->content, c.c1);
    }
    EXPECT_EQ(result_for("c2")->content, c.c2);
    EXPECT_EQ(tags().back(), "turn_ended");
  }
}

TEST_F(TurnFixture, StopBeforeTheRequestIsSentSendsNothing) {
  // Stop pressed in each of the moments between the top of the step and the
  // request going out.
  const std::function<void()> moments[] = {
      [this] {
        services.hooks =
            fake_chain({std::make_shared<FakeHook>([this](HookPoint point, const HookContext&) {
              if (point == HookPoint::pre_model_call) stop.cancel();
              return HookDecision::allow();
            })});
      },
      [this] {
        // The predicate is used here as a way to watch the log: it returns false, so the append
        // goes through, but Stop is set while the prepared request is being written.
        sink->fail_appends_where([this](const Event& e) {
          if (std::holds_alternative<events::ModelRequestPrepared>(e)) stop.cancel();
          return false;
        });
      },
  };
  for (const auto& moment : moments) {
    sink = std::make_shared<MemorySink>();
    services.sink = sink;
    services.hooks.clear();
    stop = CancellationSource();
    provider = std::make_shared<ScriptedProvider>(200000, clock);
    services.provider = provider;
    user("go");
    // Must come after the resets above, since it installs its hook or its predicate on the objects
    // they have just replaced.
    moment();
    auto outcome = run();
    ASSERT_TRUE(outcome.ok());
    // A step whose request did not go out is not counted, even in the case where the prepared
    // request reached the log.
    EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::cancelled, 0}));
    EXPECT_EQ(provider->calls(), 0u);
    EXPECT_EQ(tags().back(), "turn_ended");
  }
}

TEST_F(TurnFixture, PreModelHookRefusalsEndWithPolicyErrors) {
  struct Case {
    HookDecision decision;
    std::string message;
  } cases[] = {
      {HookDecision::require_approval("Needs a look first"), "Needs a look first"},
      {HookDecision::deny("Not allowed"), "Not allowed"},
      {HookDecision::rewrite(Json{{"system", "only"}}),
       "A policy hook rewrote the model request into an invalid one: missing field `messages` in "
       "struct "
       "ModelRequest"},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<MemorySink>();
    services.sink = sink;
    services.hooks = fake_chain({FakeHook::at(HookPoint::pre_model_call, c.decision)});
    user("go");
    auto outcome = run();
    ASSERT_TRUE(outcome.ok());
    // Unlike a Stop before sending, a refusal by a hook counts the step, though no
    // model_request_prepared is logged and the provider is not called.
    EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::error, 1}));
    EXPECT_EQ(tags(), (Tags{"user_message", "hook_decision", "error", "turn_ended"}));
    auto error = all<events::Error>().at(0);
    EXPECT_EQ(error.kind, ErrorKind::pre_model_policy);
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(provider->calls(), 0u);
}

TEST_F(TurnFixture, PreModelRewriteReplacesTheRequest) {
  user("go");
  services.hooks =
      fake_chain({std::make_shared<FakeHook>([](HookPoint point, const HookContext& ctx) {
                    if (point != HookPoint::pre_model_call) return HookDecision::allow();
                    // A rewrite replaces the payload as a whole, so the hook starts from a copy
                    // and changes one field; the rest of the request must survive.
                    Json changed = ctx.payload;
                    changed["system"] = "rewritten";
                    return HookDecision::rewrite(changed);
                  }),
                  std::make_shared<FakeHook>()});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(provider->requests().at(0).system, "rewritten");
  auto decisions = all<events::HookDecisionRecorded>();
  // The second hook merely allows, and that leaves no event. The record of the first names the
  // changed path and not the old or new text.
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].decision.value,
            Json::parse(R"({"changed":["/system"],"changed_count":1})"));
  auto second = std::static_pointer_cast<FakeHook>(services.hooks[1].hook);
  // Hooks run in order and each sees what the one before it left, so the second was shown the
  // rewritten prompt.
  EXPECT_EQ(second->payloads().at(0)["system"], "rewritten");
}

TEST_F(TurnFixture, SinkFailureEndsTheTurnWithoutMore) {
  user("go");
  provider->push({ReplyStep::text("x")});
  // Only assistant_text is refused; the sink would still take a turn_ended. Its absence below
  // shows that the turn writes nothing more after the first failed append and hands the error to
  // its caller.
  sink->fail_appends_where(
      [](const Event& e) { return std::holds_alternative<events::AssistantText>(e); });
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "disk_full");
  EXPECT_EQ(tags(), (Tags{"user_message", "model_request_prepared"}));
}

TEST_F(TurnFixture, ExceptionsAreCaughtAtTheEdge) {
  user("go");
  services.hooks =
      fake_chain({std::make_shared<FakeHook>([](HookPoint, const HookContext&) -> HookDecision {
        throw std::runtime_error("MARKER-SECRET the chat's own words");
      })});
  // The exception's text is logged nowhere: it can hold the chat's words.
  std::vector<std::string> logged;
  // Listens from the debug level up, to catch quiet records too. This sink is the id of a log
  // listener and hides the fixture's member of that name.
  const int sink = log::add_sink(log::Level::debug, [&](const log::Record& r) {
    logged.push_back(to_json_text(log::record_json(r)));
  });
  auto outcome = drive_turn_caught(context, services, stop.token());
  // The listener holds a reference to logged, so it is removed before the records are examined and
  // before that vector goes away.
  log::remove_sink(sink);
  // Without a record the search below would pass while checking nothing.
  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_EQ(line.find("MARKER-SECRET"), std::string::npos) << line;
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, TurnEndReason::error);
  auto error = all<events::Error>().at(0);
  EXPECT_EQ(error.kind, ErrorKind::unknown);
  EXPECT_EQ(error.message, "Quenmoor hit an internal error.");
  EXPECT_TRUE(error.recoverable);
  EXPECT_EQ(tags().back(), "turn_ended");
}

TEST_F(TurnFixture, AnExceptionInABatchClosesItsOpenCallsFirst) {
  user("go");
  auto tool = add_tool("list_files");
  services.hooks = fake_chain(
      {std::make_shared<FakeHook>([](HookPoint point, const HookContext& ctx) -> HookDecision {
        // c1 has already finished by now, c2 is in its hooks and c3 has not been looked at, so the
        // exception leaves two calls open.
        if (point == HookPoint::pre_tool_call && ctx.tool_id == "c2")
          throw std::runtime_error("boom");
        return HookDecision::allow();
      })});
  provider->push({ReplyStep::call("c1", "list_files", Json::object()),
                  ReplyStep::call("c2", "list_files", Json::object()),
                  ReplyStep::call("c3", "list_files", Json::object())});
  auto outcome = drive_turn_caught(context, services, stop.token());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::error, 1}));
  EXPECT_EQ(tool->call_count(), 1);
  EXPECT_TRUE(result_for("c1")->ok);
  for (const char* id : {"c2", "c3"}) {
    auto result = result_for(id);
    ASSERT_TRUE(result) << id;
    EXPECT_FALSE(result->ok);
    // Both open calls are reported as unknown, not as not executed: at the edge it cannot be told
    // how far a call had come, and a wrong "did not happen" could make the model repeat it.
    EXPECT_EQ(result->content["outcome_unknown"], true);
    EXPECT_EQ(result->content["error"],
              "Outcome unknown: Quenmoor hit an internal error while handling this call, before "
              "its result was "
              "saved, so it may or may not have happened. It will not run again by itself. Check "
              "whether it "
              "happened before you ask for it again.");
  }
  EXPECT_EQ(all<events::ToolResult>().size(), 3u);
  auto t = tags();
  // The open calls are closed before the error and the end, so the log does not finish with a call
  // lacking its result.
  EXPECT_EQ(Tags(t.end() - 4, t.end()),
            (Tags{"tool_result", "tool_result", "error", "turn_ended"}));
}

// Appends to the test's sink, then throws once turn_ended is in.
class ThrowsAfterTheEnd final : public EventSink {
 public:
  explicit ThrowsAfterTheEnd(std::shared_ptr<MemorySink> inner) : inner_(std::move(inner)) {}
  Result<int64_t, SinkError> append(const Uuid& session, Event event) override {
    // Worked out first, because the event is moved into the inner sink on the next line.
    const bool ends = std::holds_alternative<events::TurnEnded>(event);
    auto r = inner_->append(session, std::move(event));
    // Thrown after the inner append, so the log already holds the end when the turn sees the
    // exception.
    if (ends) throw std::runtime_error("late");
    return r;
  }
  Result<std::vector<StoredEvent>, SinkError> events_from(const Uuid& session,
                                                          int64_t first) override {
    return inner_->events_from(session, first);
  }
  Result<std::vector<SessionSummary>, SinkError> sessions(const Uuid& project) override {
    return inner_->sessions(project);
  }

 private:
  std::shared_ptr<MemorySink> inner_;
};

TEST_F(TurnFixture, AnExceptionAfterTheEndReportsTheLogsOwnOutcome) {
  user("go");
  add_tool("list_files");
  // Wraps the fixture's own sink, so user() and the log helpers still read the events the turn
  // writes.
  services.sink = std::make_shared<ThrowsAfterTheEnd>(sink);
  provider->push({ReplyStep::call("c1", "list_files", Json::object())});
  provider->push({ReplyStep::text("done")});
  auto outcome = drive_turn_caught(context, services, stop.token());
  ASSERT_TRUE(outcome.ok());
  // The log already had its end, so the outcome matches what was logged, two steps and complete,
  // and no error event is added behind turn_ended.
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::complete, 2}));
  EXPECT_EQ(tags().back(), "turn_ended");
  EXPECT_TRUE(all<events::Error>().empty());
}

TEST_F(TurnFixture, AnOverflowClearsOldResultsAndTriesAgain) {
  user("read it");
  sink->add(context.session_id, events::ToolCall{"c1", "read_file", Json::object()});
  // An old result large enough to dominate the request, so clearing it makes a difference that the
  // token estimates can show.
  sink->add(context.session_id, events::ToolResult{"c1", true, Json(std::string(90000, 'x')), {}});
  // The overflow is the first answer and the plain text the second, so the turn succeeds only if
  // it tries again by itself.
  provider->push({ReplyStep::fail(failure_with(ContextOverflow{"too long", "req-1"}))});
  provider->push({ReplyStep::text("Now it fits.")});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  // The request that overflowed counts as a step of its own, so the retry is the second.
  EXPECT_EQ(*outcome, (TurnOutcome{TurnEndReason::complete, 2}));
  ASSERT_EQ(provider->calls(), 2u);
  auto compactions = all<events::Compaction>();
  ASSERT_EQ(compactions.size(), 1u);
  EXPECT_EQ(compactions[0].from, 3);
  // An overflow that is recovered from leaves a compaction in the log and no error.
  EXPECT_TRUE(all<events::Error>().empty());
  // The retry carries the cleared result, not the 90,000 characters.
  const auto first = estimate_request_tokens(provider->requests().at(0));
  const auto second = estimate_request_tokens(provider->requests().at(1));
  EXPECT_GT(first, 30000u);
  EXPECT_LT(second, 1000u);
}

}  // namespace
}  // namespace qm::core::turn_test
