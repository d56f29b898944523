// Randomised turns with Stop and sink failures injected at random points:
// afterwards no call has two results, nothing follows turn_ended within a
// turn, every call of a turn that ended has its result, and an approved call
// runs at most once however often the chat is resumed.
#include <map>
#include <random>

#include "core/execute.h"
#include "turn_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::random_turns_test {
namespace {

class RandomTurns : public TurnFixture {
 protected:
  std::mt19937 rng;
  std::map<std::string, int> runs;  // call id -> times a tool ran it
  std::mutex runs_mutex;

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  std::shared_ptr<FakeTool> counting_tool(std::string name, bool overwrites, bool stops) {
    auto tool = add_tool(std::move(name));
    tool->always_overwrites(overwrites);
    tool->calls_with(
        [this, stops](const ToolContext& ctx, const Json&,
                      const CancellationToken& token) -> Result<ToolOutput, ToolError> {
          {
            std::lock_guard lock(runs_mutex);
            ++runs[ctx.call_id];
          }
          if (stops && ctx.call_id.back() % 2 == 0) {
            stop.cancel();
            Gate never;
            never.wait(token);
          }
          return ToolOutput{{}, Json{{"done", ctx.call_id}}, true};
        });
    return tool;
  }

  Reply random_reply(int turn, int step) {
    Reply reply;
    int calls = pick(4);
    if (pick(2)) reply.push_back(ReplyStep::text("t"));
    for (int i = 0; i < calls; ++i) {
      static const char* kTools[] = {"read", "write", "slow", "ask_user", "missing"};
      std::string name = kTools[pick(5)];
      std::string id = "c" + std::to_string(turn) + "_" + std::to_string(step) + "_" +
                       std::to_string(i) + std::to_string(pick(10));
      Json args =
          name == "ask_user"
              ? Json::parse(
                    R"({"questions":[{"kind":"text_field","id":"q","header":"H","label":"L?"}]})")
              : Json::object();
      reply.push_back(ReplyStep::call(id, name, args));
    }
    if (pick(8) == 0) reply.push_back(ReplyStep::run([this] { stop.cancel(); }));
    if (pick(10) == 0) reply.push_back(ReplyStep::fail(failure_with(std::monostate{})));
    return reply;
  }

  void check_invariants(size_t first_new, bool ended_normally) {
    auto events = log();
    std::map<std::string, int> results;
    for (const auto& e : events) {
      if (const auto* r = std::get_if<events::ToolResult>(&e)) ++results[r->id];
    }
    for (const auto& [id, n] : results) ASSERT_LE(n, 1) << "two results for " << id;
    for (size_t i = first_new; i < events.size(); ++i) {
      if (std::holds_alternative<events::TurnEnded>(events[i])) {
        ASSERT_EQ(i + 1, events.size()) << "an event follows turn_ended";
      }
    }
    if (ended_normally) {
      for (size_t i = first_new; i < events.size(); ++i) {
        if (const auto* call = std::get_if<events::ToolCall>(&events[i])) {
          // A call of this turn that waits on a card is settled by a later turn.
          bool waits = false;
          for (size_t j = i; j < events.size(); ++j) {
            if (const auto* a = event_if<events::ApprovalRequested>(events[j]);
                a && a->id == call->id)
              waits = true;
            if (const auto* q = std::get_if<events::QuestionAsked>(&events[j]);
                q && q->id == call->id)
              waits = true;
          }
          if (!waits) {
            ASSERT_EQ(results[call->id], 1) << "no result for " << call->id;
          }
        }
      }
    }
    std::lock_guard lock(runs_mutex);
    for (const auto& [id, n] : runs) ASSERT_LE(n, 1) << id << " ran twice";
  }
};

TEST_F(RandomTurns, InvariantsHold) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    rng.seed(seed);
    sink = std::make_shared<MemorySink>();
    services.sink = sink;
    services.tools.clear();
    runs.clear();
    counting_tool("read", false, false);
    counting_tool("write", true, false);
    counting_tool("slow", false, true);
    add_tool("ask_user");
    services.max_steps = 1 + static_cast<uint32_t>(pick(4));
    user("start");
    for (int turn = 0; turn < 5; ++turn) {
      stop = CancellationSource();
      for (int step = 0; step < 5; ++step) provider->push(random_reply(turn, step));
      if (pick(3) == 0) {
        uint64_t at = 1 + static_cast<uint64_t>(pick(12));
        sink->fail_append_number(at);
        // Sometimes the retry of an unsaved result fails too.
        if (pick(2)) sink->fail_append_number(at + 1);
      }
      size_t first_new = log().size();
      auto outcome = run();
      check_invariants(first_new, outcome.ok());
      if (HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " turn " << turn;
        return;
      }
      // The user acts between turns: decides the newest card, answers the
      // newest question, or writes again.
      auto events = log();
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (const auto* card = event_if<events::ApprovalRequested>(*it)) {
          sink->add(context.session_id, events::ApprovalResolved{card->id, pick(3) != 0, "user",
                                                                 std::nullopt, std::nullopt});
          break;
        }
        if (const auto* q = std::get_if<events::QuestionAsked>(&*it)) {
          sink->add(context.session_id,
                    events::QuestionAnswered{
                        q->id, ui::CardAnswers{{ui::Answer{"q", "x", false}}, false}});
          break;
        }
      }
      if (pick(2)) user("more");
      provider->clear();
    }
  }
}

}  // namespace
}  // namespace qm::core::random_turns_test
