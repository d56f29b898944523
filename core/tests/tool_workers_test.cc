// Where a tool call and the image loading run: on the runtime's blocking
// workers, raced against Stop, and joined when the runtime stops.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/execute.h"
#include "core/outcomes.h"
#include "turn_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::tool_workers_test {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  // Zeroed because the call's return value is ignored: if nothing is written, the name is an empty
  // string and the comparisons below fail cleanly.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Spells out the Result type, so lambdas that return done() need no return type of their own.
Result<ToolOutput, ToolError> done() { return ToolOutput{{}, Json("done"), true}; }

TEST_F(TurnFixture, ToolsRunOnTheRuntimesBlockingWorkers) {
  user("go");
  std::string seen;
  // seen is written on the worker and read here after run() has returned, by which time the call
  // has been answered.
  add_tool("where")->calls_with([&](const ToolContext&, const Json&, const CancellationToken&) {
    seen = thread_name();
    return done();
  });
  provider->push({ReplyStep::call("c1", "where", Json::object())});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(seen, "qm-blocking");
  EXPECT_TRUE(result_for("c1")->ok);
}

// Stop is pressed from inside the tool. The turn gives up on the call and returns while the tool
// still sleeps, and runtime.stop() then has to wait for the tool to end. finished is a local
// captured by reference, so a tool outliving the test body would write to a dead variable.
TEST_F(TurnFixture, AToolStopLeftRunningIsJoinedWhenTheRuntimeStops) {
  user("go");
  std::atomic<bool> finished{false};
  add_tool("slow")->calls_with(
      [&](const ToolContext&, const Json&, const CancellationToken& token) {
        stop.cancel();
        // Nobody opens this gate, so the wait can end only through the token.
        Gate never;
        never.wait(token);  // until the engine gives up on the call
        // A tool may take a while to leave its data consistent after Stop.
        std::this_thread::sleep_for(100ms);
        finished = true;
        return done();
      });
  provider->push({ReplyStep::call("c1", "slow", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, TurnEndReason::cancelled);
  // The log gets the engine's own note; the done() that the tool returns later does not replace
  // it.
  EXPECT_EQ(result_for("c1")->content, stopped_action_note(kDefaultRetryHint));
  runtime.stop();
  EXPECT_TRUE(finished) << "the stopped tool was still running after the runtime stopped";
}

TEST_F(TurnFixture, StopWhileTheCallWaitsForAWorkerMeansItNeverStarts) {
  // Both blocking workers are busy, so the call waits in the queue.
  Gate busy;
  // Each job holds one worker until busy opens or the runtime starts to stop, whichever comes
  // first.
  for (int i = 0; i < 2; ++i) runtime.spawn_blocking([&] { busy.wait(runtime.stopping()); });
  auto tool = std::make_shared<FakeTool>("send");
  std::optional<Result<ExecuteOutcome, SinkError>> executed;
  // execute_tool_call blocks until the call is settled, so it needs a thread of its own for Stop
  // to be pressed from this one. executed is read only after the join.
  std::thread turn([&] {
    executed = execute_tool_call("c1", Json::object(), tool, ToolContext{}, *sink, stop.token(),
                                 context.session_id, &runtime);
  });
  // Gives the other thread time to queue its call; nothing signals that it has done so.
  std::this_thread::sleep_for(50ms);
  stop.cancel();
  // Joining before busy opens shows that Stop frees the turn while both workers are still held.
  // wait_idle then lets the queue drain, so a call that wrongly stayed queued would show up in
  // call_count.
  turn.join();
  busy.open();
  ASSERT_TRUE(runtime.wait_idle(5000ms));
  ASSERT_TRUE(executed && executed->ok());
  EXPECT_TRUE(std::holds_alternative<ExecStopped>(**executed));
  EXPECT_EQ(result_for("c1")->content, cancelled_content());
  EXPECT_EQ(tool->call_count(), 0);
}

// The turn's own Stop is not pressed, yet the turn ends cancelled. The first call meets the
// stopped runtime and gets the closing note, and the second gets the ordinary cancelled content.
TEST_F(TurnFixture, ARuntimeThatStoppedRunsNoTool) {
  user("go");
  auto tool = add_tool("send");
  runtime.stop();
  provider->push({ReplyStep::call("c1", "send", Json::object()),
                  ReplyStep::call("c2", "send", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, TurnEndReason::cancelled);
  EXPECT_EQ(result_for("c1")->content,
            not_executed_content(
                "Not executed: Quenmoor was closing before this call ran. Call this tool again if "
                "it is still needed."));
  EXPECT_EQ(result_for("c2")->content, cancelled_content());
  EXPECT_EQ(tool->call_count(), 0);
}

TEST_F(TurnFixture, WithoutARuntimeTheToolRunsOnTheTurnsThreadAndStopStillWins) {
  services.runtime = nullptr;
  user("go");
  std::thread::id ran_on;
  add_tool("here")->calls_with(
      [&](const ToolContext&, const Json&, const CancellationToken& token) {
        ran_on = std::this_thread::get_id();
        stop.cancel();
        // The token given to the tool follows the turn's Stop at once, even while the tool is
        // running.
        EXPECT_TRUE(token.cancelled());
        return done();
      });
  provider->push({ReplyStep::call("c1", "here", Json::object())});
  auto outcome = run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(outcome->reason, TurnEndReason::cancelled);
  // The tool ran to its end and returned a good result, but Stop came first, so the stop note is
  // recorded in its place.
  EXPECT_EQ(result_for("c1")->content, stopped_action_note(kDefaultRetryHint));
}

class RecordingImages final : public ImageSource {
 public:
  explicit RecordingImages(bool throws) : throws_(throws) {}
  Result<LoadedImage, CausedError> load(const ProjectScope&, const std::string&,
                                        const std::optional<std::string>&) override {
    // Thrown before the thread is noted, so the throwing case leaves thread empty.
    if (throws_) throw std::runtime_error("boom");
    thread = thread_name();
    return LoadedImage{"image/png", "png"};
  }
  std::string thread;

 private:
  bool throws_;
};

TEST(LoadRequestImages, RunsOnABlockingWorkerAndFailsAsAWhole) {
  struct Case {
    const char* name;
    bool stopped;
    bool throws;
    // nullopt means the loading is expected to succeed.
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"loaded on a worker", false, false, std::nullopt},
      {"the runtime stopped first", true, false, "the image loading was cancelled"},
      {"the source threw", false, true, "the image loading stopped unexpectedly: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew per case, so stopping it in one does not reach the next.
    Runtime runtime{Runtime::Options{1, 1, 1, 1000ms}};
    if (c.stopped) runtime.stop();
    auto source = std::make_shared<RecordingImages>(c.throws);
    ModelRequest request;
    request.messages.push_back(Message{"user", {ImagePart{"a.png", std::nullopt, std::nullopt}}});
    // The request is changed in place: on success the image part, which started without data,
    // holds the loaded data.
    auto used = load_request_images(request, {}, source, kImageBudget, &runtime);
    if (c.failure) {
      ASSERT_FALSE(used.ok());
      EXPECT_EQ(used.error().text(), *c.failure);
    } else {
      ASSERT_TRUE(used.ok());
      EXPECT_EQ(source->thread, "qm-blocking");
      EXPECT_TRUE(std::get<ImagePart>(request.messages[0].parts[0]).data);
    }
  }
}

}  // namespace
}  // namespace qm::core::tool_workers_test
