// The run worker and driver on a virtual clock over a real encrypted store
// and a real project: a turn that ignores its stop past the time limit, a
// stop by the user, a panic, the retry after an offline first attempt that
// waits for a loopback listener, the update hold, and the races of a stop
// against a start and of two run-now requests.
#include "desktop/scheduler/scheduler_clock.h"
#include "desktop/scheduler/scheduler_loop.h"
#include "desktop/scheduler/scheduler_records.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <latch>
#include <thread>

#include "scheduler_fixture.h"
#include "testing/engine/doubles.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
using namespace testing;
using qm::testing::ReplyStep;
using qm::testing::ScriptedProvider;
using store::RunStatus;

// A listening socket on 127.0.0.1 that accepts and closes every connection,
// or only reserves its port until listen() is called.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Until
  // listen() the socket is bound but not listening: connections to the port are refused, yet the
  // number stays taken, and a test can later bring the same address to life.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    // The shutdown comes first because it wakes a thread blocked in accept. Its accept then fails,
    // the loop returns and the join below can finish.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR), ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  // To be called once at most: a second call would assign over a thread that is still joinable,
  // which ends the process.
  void listen() {
    ::listen(fd_, 8);
    thread_ = std::thread([fd = fd_] {
      while (true) {
        // Accepting and closing at once is enough for a probe that merely wants to know whether
        // the connect succeeds.
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Runs go through the real worker, on the fixture's virtual clock and store. A test replaces one
// layer below them: the model with provider_, the turn with turn.drive, or the whole run with
// body.
class SchedulerDriverTest : public SchedulerFixture {
 protected:
  void SetUp() override {
    SchedulerFixture::SetUp();
    provider_ = std::make_shared<ScriptedProvider>();
  }
  SchedulerServices run_services() {
    auto s = services();
    s.turn.provider_for = [this](const std::string&,
                                 std::shared_ptr<router::RouterAuth>) -> ProviderFactory {
      return [this]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
        return std::shared_ptr<core::ModelProvider>(provider_);
      };
    };
    return s;
  }
  // A prompt task with a manual run queued and handed to the worker.
  std::pair<store::ScheduledTask, store::TaskRun> queue_run(Scheduler& s,
                                                            uint32_t max_minutes = 30) {
    // The worker is handed nothing but the run's id, so the task and the run must both be in the
    // store before enqueue_run. The limit is set before the task is saved for the same reason.
    auto t = task("Weekly report", std::nullopt, clock_->now());
    t.limits.max_minutes = max_minutes;
    saved(t);
    auto r = queued_run(t);
    s.enqueue_run(r.run_id);
    return {t, r};
  }
  // Waits for the stored status and for the worker to have no run going. The status alone would
  // let a test go on while the worker is still busy with the end of the run.
  bool ends_with(const std::string& run_id, RunStatus status) {
    return eventually(
        [&] { return stored_run(run_id).status == status && !scheduler_->going_task_name(); });
  }
  // The types of the chat's events, in stored order from the first one. The chat must be the text
  // of a valid id.
  std::vector<std::string> tags(const std::string& chat) {
    std::vector<std::string> out;
    auto events = store_->events_from(*Uuid::parse(chat), 0);
    for (const auto& e : *events) out.emplace_back(core::event_type_text(e.event));
    return out;
  }

  std::shared_ptr<ScriptedProvider> provider_;
};

TEST_F(SchedulerDriverTest, APromptRunEndsDoneWithItsReplyAsSummary) {
  provider_->push({ReplyStep::text("Three files changed."), ReplyStep::usage(7, 3)});
  auto s = make(run_services());
  s->start_worker();
  auto [t, r] = queue_run(*s);
  // The row is read right after the notification with no further wait, so the run's end must be
  // stored before the user is told of it.
  host_->wait_notified(1);
  const auto run = stored_run(r.run_id);
  EXPECT_EQ(run.status, RunStatus::done);
  EXPECT_EQ(run.summary, "Three files changed.");
  EXPECT_EQ(run.tokens_in, 7u);
  ASSERT_TRUE(run.session_id);
  auto events = tags(*run.session_id);
  ASSERT_GE(events.size(), 5u);
  // The run writes its own opening events before the prompt, which is why the user's message comes
  // fourth.
  EXPECT_EQ(events[0], "session_started");
  EXPECT_EQ(events[1], "scheduled_run_started");
  EXPECT_EQ(events[2], "session_renamed");
  EXPECT_EQ(events[3], "user_message");
  // The preamble reached the model after the system prompt.
  ASSERT_EQ(provider_->requests().size(), 1u);
  // The three escaped bytes are the opening curly quote in front of the task's name.
  EXPECT_NE(provider_->requests()[0].system.find(
                "This reply is a scheduled run of the user's task \xE2\x80\x9CWeekly report"),
            std::string::npos);
  ASSERT_EQ(host_->notified.size(), 1u);
  EXPECT_EQ(host_->notified[0].end, RunEnd(core::TurnEndReason::complete));
  // Once the run has ended, its chat is no longer kept shut for other turns.
  EXPECT_FALSE(s->in_run_chats(*Uuid::parse(*run.session_id)));
}

// The virtual clock takes the run through two waits. After 60 s the one-minute limit stops the
// turn, and after a further 10 s of grace the run is recorded as failed while the turn is still
// blocked on the latch. The turn is then let go, to show that nothing it does afterwards reaches
// the chat.
TEST_F(SchedulerDriverTest, ATurnThatIgnoresItsStopIsGivenUpAfterTheGrace) {
  std::latch release(1);
  std::atomic<bool> late_append_failed{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> driving{false};
  std::atomic<bool> noted{false};
  auto s = run_services();
  s.turn.drive = [&](const core::TurnContext& ctx, const core::TurnServices& services,
                     const CancellationToken& stop) {
    // Leaves a tool call in the chat, so that there is a result to look at once the run is given
    // up.
    auto first =
        services.sink->append(ctx.session_id, ev::ToolCall{"t1", "list_files", Json::object()});
    EXPECT_TRUE(first.ok()) << first.error().message;
    driving = true;
    while (!stop.cancelled()) std::this_thread::sleep_for(1ms);
    // Written after the stop but within the grace, when the turn's writes are still taken.
    EXPECT_TRUE(
        services.sink
            ->append(ctx.session_id, ev::ToolResult{"t1", false, Json{{"cancelled", true}}, {}})
            .ok());
    noted = true;
    release.wait();  // ignores the stop
    // By now the run has been given up, so the sink must refuse this write; the chat already has
    // its final event.
    late_append_failed =
        !services.sink->append(ctx.session_id, ev::TurnEnded{core::TurnEndReason::cancelled}).ok();
    returned = true;
    return core::TurnResult(core::TurnOutcome{core::TurnEndReason::cancelled, 1});
  };
  auto sched = make(std::move(s));
  sched->start_worker();
  ::testing::internal::CaptureStderr();
  auto [t, r] = queue_run(*sched, 1);
  ASSERT_TRUE(clock_->wait_sleeping(1));  // the driver waits out the limit
  ASSERT_TRUE(eventually([&] { return driving.load(); }));
  // Counted before the clock moves, so that the next wait is for a new sleep and cannot be met by
  // the sleep for the limit, which is just ending.
  const size_t sleeps = clock_->sleeps();
  clock_->advance(60s);
  ASSERT_TRUE(clock_->wait_sleeping(1, sleeps + 1));  // the grace
  const auto chat = *stored_run(r.run_id).session_id;
  // The stop alone does not end the run: during the grace the row still says running.
  EXPECT_EQ(stored_run(r.run_id).status, RunStatus::running);
  // The tool result has to be in the chat before the grace runs out. If the clock moved earlier,
  // the run could be closed first and the turn's write refused.
  ASSERT_TRUE(eventually([&] { return noted.load(); }));
  clock_->advance(10s);
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::failed));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("scheduled tasks: a run went past its deadline\n"), std::string::npos);
  EXPECT_EQ(stored_run(r.run_id).reason, "It ran past its 1-minute limit");

  auto events = *store_->events_from(*Uuid::parse(chat), 0);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.emplace_back(core::event_type_text(e.event));
  ASSERT_GE(kinds.size(), 4u);
  // The turn wrote the first two of these. The error and the turn_ended are written for it when
  // the run is given up, so the chat does not stay open without an end.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 4, kinds.end()),
            (std::vector<std::string>{"tool_call", "tool_result", "error", "turn_ended"}));
  const auto& tool = std::get<ev::ToolResult>(events[events.size() - 3].event);
  // The turn stored just the cancelled flag; the reason is added to that result when the time
  // limit closes the run.
  EXPECT_EQ(tool.content, (Json{{"cancelled", true}, {"reason", kTimeLimitToolReason}}));
  EXPECT_EQ(std::get<ev::Error>(events[events.size() - 2].event).message,
            "It ran past its 1-minute limit");
  EXPECT_EQ(std::get<ev::TurnEnded>(events.back().event).reason, core::TurnEndReason::error);

  // The chat stays shut until the abandoned turn returns, and it gains nothing.
  EXPECT_TRUE(sched->refuse_if_run_going(*Uuid::parse(chat)).has_value());
  release.count_down();
  // The turn refers to variables of this test, so the test must not return before the turn does.
  ASSERT_TRUE(
      eventually([&] { return returned.load() && !sched->in_run_chats(*Uuid::parse(chat)); }));
  EXPECT_TRUE(late_append_failed);
  // The count is the one taken when the run was given up, so the late write has left no event.
  EXPECT_EQ(store_->events_from(*Uuid::parse(chat), 0)->size(), events.size());
  // The turn's late return brings no second notification.
  ASSERT_EQ(host_->notified.size(), 1u);
  EXPECT_EQ(host_->notified[0].end, RunEnd(std::string("It ran past its 1-minute limit")));
}

// Counterpart of the time limit: the turn heeds its stop and writes its own end. The run is stored
// as failed with the reason "Stopped", and the chat gets no error event.
TEST_F(SchedulerDriverTest, AStopByTheUserEndsStoppedWithoutALimitText) {
  std::atomic<bool> driving{false};
  auto s = run_services();
  s.turn.drive = [&](const core::TurnContext& ctx, const core::TurnServices& services,
                     const CancellationToken& stop) {
    driving = true;
    while (!stop.cancelled()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(
        services.sink->append(ctx.session_id, ev::TurnEnded{core::TurnEndReason::cancelled}).ok());
    return core::TurnResult(core::TurnOutcome{core::TurnEndReason::cancelled, 1});
  };
  auto sched = make(std::move(s));
  sched->start_worker();
  auto [t, r] = queue_run(*sched);
  // The stop needs a run that is going, so the test first waits until the turn has begun.
  ASSERT_TRUE(eventually([&] { return driving.load(); }));
  ASSERT_TRUE(sched->cancel_going_run(r.run_id));
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::failed));
  EXPECT_EQ(stored_run(r.run_id).reason, "Stopped");
  auto kinds = tags(*stored_run(r.run_id).session_id);
  EXPECT_EQ(kinds.back(), "turn_ended");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 0);
}

// A chat deleted while its scheduled run goes keeps nothing: the run is
// stopped and has let the chat go before the chat is deleted.
TEST_F(SchedulerDriverTest, DeletingTheChatOfAGoingRunLeavesNoRowOfIt) {
  // This turn still writes twice after its stop. Were the chat deleted before the turn had
  // finished, those writes could bring back rows of a chat that is gone.
  std::atomic<bool> driving{false};
  auto s = run_services();
  s.turn.drive = [&](const core::TurnContext& ctx, const core::TurnServices& services,
                     const CancellationToken& stop) {
    driving = true;
    while (!stop.cancelled()) std::this_thread::sleep_for(1ms);
    (void)services.sink->append(ctx.session_id, ev::AssistantText{"the rest of the reply"});
    (void)services.sink->append(ctx.session_id, ev::TurnEnded{core::TurnEndReason::cancelled});
    return core::TurnResult(core::TurnOutcome{core::TurnEndReason::cancelled, 1});
  };
  auto sched = make(std::move(s));
  sched->start_worker();
  auto [t, r] = queue_run(*sched);
  ASSERT_TRUE(eventually([&] { return driving.load(); }));
  const Uuid chat = *Uuid::parse(*stored_run(r.run_id).session_id);
  // Stops the run and waits, for kChatStopWait at most, until it has let the chat go. True is the
  // sign that the deletion may follow.
  EXPECT_TRUE(stop_chat_work(ActiveTurns::global(), sched.get(), chat, kChatStopWait));
  EXPECT_FALSE(sched->in_run_chats(chat));
  EXPECT_EQ(sched->refuse_if_run_going(chat), std::nullopt);
  ASSERT_TRUE(store_->delete_session(chat).ok());
  // The run's own row outlives the chat and still gets its end.
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::failed));
  EXPECT_TRUE(store_->events_from(chat, 0)->empty());
  EXPECT_FALSE(store_->session_project(chat)->has_value());
}

TEST_F(SchedulerDriverTest, APanicEndsWithTheInternalErrorText) {
  auto s = run_services();
  // The exception leaves the body, and the worker turns it into a failed run. The reason is a
  // fixed text; the exception's own "boom" is not shown in it.
  s.body = [](const RunBody&) -> RunEnd { throw std::runtime_error("boom"); };
  auto sched = make(std::move(s));
  sched->start_worker();
  auto [t, r] = queue_run(*sched);
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::failed));
  EXPECT_EQ(stored_run(r.run_id).reason, "Quenmoor hit an internal error.");
  // A run that ends in an exception is told to the user like the others, once.
  ASSERT_EQ(host_->notified.size(), 1u);
}

TEST_F(SchedulerDriverTest, AnOfflineFirstAttemptIsTriedOnceMoreWhenTheNetworkIsBack) {
  // Bound but not yet listening, so a probe of this address is refused until account.listen()
  // below.
  Listener account;
  core::ModelError offline;
  offline.message = "the request to Bedrock failed: could not connect";
  offline.marker = core::ModelFailure{core::ErrorKind::network, std::nullopt, "could not connect"};
  // One failure for each of the two attempts. A third attempt would show up in the count of
  // requests at the end.
  provider_->push({ReplyStep::fail(offline)});
  provider_->push({ReplyStep::fail(offline)});
  auto s = run_services();
  // The wait for the network probes the account's address, so pointing it at the loopback socket
  // lets the test decide when the network is back.
  s.account_base_url = "http://127.0.0.1:" + std::to_string(account.port());
  auto sched = make(std::move(s));
  sched->start_worker();
  auto [t, r] = queue_run(*sched);
  // The first attempt fails offline, goes back to queued and waits for the
  // network before its second start: the probe finds nobody listening.
  ASSERT_TRUE(eventually([&] { return clock_->probes() >= 1; }));
  // The clock may move only once the wait is asleep; an advance made earlier would not count
  // towards that sleep.
  ASSERT_TRUE(clock_->wait_sleeping(1));
  EXPECT_TRUE(host_->notified.empty());
  // Between the attempts the run is queued again under a reason of its own, and the user has not
  // been told of a failure.
  EXPECT_EQ(stored_run(r.run_id).status, RunStatus::queued);
  EXPECT_EQ(stored_run(r.run_id).reason, kNetworkRetryReason);
  // The socket listens before the clock moves, so the probe that follows the 5 s sleep finds it.
  account.listen();
  clock_->advance(5s);
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::failed));
  EXPECT_NE(stored_run(r.run_id).reason.value_or("").find("could not connect"), std::string::npos);
  EXPECT_EQ(provider_->requests().size(), 2u);
  // The second attempt is not tried again; only its end is told.
  ASSERT_EQ(host_->notified.size(), 1u);
  // The entry for the network wait is gone once the run has ended.
  EXPECT_FALSE(sched->network_wait(r.run_id));
}

// The probe's name lookup keeps to the probe's deadline: one that hangs is
// given up while it still runs, and ends later on its own worker; one that
// answers in time leads to the connect.
TEST(NetworkProbe, ALookupThatHangsIsGivenUpAtTheProbesDeadline) {
  Runtime runtime{Runtime::Options{1, 1, 4, 30000ms}};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  // Blocks until the test lets it go, or for 30 s at most, so that a failing test ends too. It
  // sets finished on its way out, which tells whether the probe returned before the lookup did.
  ProbeResolver hanging = [&](const std::string&,
                              uint16_t) -> std::optional<std::vector<ProbeAddress>> {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
    finished = true;
    return std::nullopt;
  };
  // The probe has to come back after about 200 ms while the lookup is still blocked.
  EXPECT_FALSE(tcp_connect_within("account.invalid", 443, 200ms, &runtime, hanging));
  EXPECT_FALSE(finished) << "the probe waited for the lookup";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The lookup outlives the probe and refers to variables of this test, so it must have ended
  // before they go.
  EXPECT_TRUE(runtime.wait_idle(10s));
  EXPECT_TRUE(finished);

  Listener listener;
  listener.listen();
  std::vector<std::string> asked;
  // Notes what was asked and answers with the loopback address whatever the name, so the connect
  // reaches the listener.
  ProbeResolver to_listener = [&](const std::string& host, uint16_t port) {
    asked.push_back(host + ":" + std::to_string(port));
    return system_resolve("127.0.0.1", port);
  };
  // The brackets are taken off before the lookup: the resolver is asked for "account.invalid".
  EXPECT_TRUE(tcp_connect_within("[account.invalid]", listener.port(), 5s, &runtime, to_listener));
  // An address literal is never looked up.
  EXPECT_TRUE(tcp_connect_within("127.0.0.1", listener.port(), 5s, &runtime, to_listener));
  // One entry after two successful probes: the address literal added none.
  EXPECT_EQ(asked, std::vector<std::string>{"account.invalid:" + std::to_string(listener.port())});
}

TEST_F(SchedulerDriverTest, TheNetworkWaitGivesUpAfterTwoMinutes) {
  // Never listens, so every probe is refused and only the time limit can end the wait.
  Listener nobody;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait_for_network(*clock_, "http://127.0.0.1:" + std::to_string(nobody.port()), {});
    done = true;
  });
  // The counter is the number of sleeps begun so far. The clock moves 5 s once the sleep with that
  // number is under way, so no advance is lost between two sleeps.
  for (size_t sleeps = 1; sleeps < 40; ++sleeps) {
    ASSERT_TRUE(eventually([&] { return done || clock_->sleeping(1, sleeps); }));
    if (done) break;
    clock_->advance(5s);
  }
  waiter.join();
  EXPECT_TRUE(done);
  // Two minutes in steps of 5 s make 24 probes. The range leaves room for one before the first
  // sleep and one at the limit itself.
  EXPECT_GE(clock_->probes(), 24u);
  EXPECT_LE(clock_->probes(), 26u);
  // No address, or one without a host or a known port, is no wait at all.
  for (const char* url : {"", "not a url", "mailto:x@example.com", "gopher://127.0.0.1"})
    EXPECT_EQ(probe_target(url), std::nullopt) << url;
  // The port comes from the scheme when the address names none, and the path is dropped. A port in
  // the address wins over the scheme's, as the next check shows.
  EXPECT_EQ(probe_target("https://accounts.example.com/v1"),
            std::make_pair(std::string("accounts.example.com"), uint16_t{443}));
  EXPECT_EQ(probe_target("https://accounts.example.com:8443"),
            std::make_pair(std::string("accounts.example.com"), uint16_t{8443}));
}

TEST_F(SchedulerDriverTest, TheUpdateHoldKeepsQueuedRunsQueued) {
  auto sched = make(run_services());
  // Held before the worker starts, so the run queued below cannot slip through first. An empty
  // answer means that no task is going, not that the hold was refused.
  EXPECT_EQ(sched->hold_for_update(), std::nullopt);
  EXPECT_EQ(sched->hold_for_update(), std::nullopt);  // held, and still nothing going
  sched->start_worker();
  provider_->push({ReplyStep::text("ok")});
  auto [t, r] = queue_run(*sched);
  // Real time, in which a worker that ignored the hold would have started the run.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stored_run(r.run_id).status, RunStatus::queued);
  EXPECT_EQ(sched->queued_ids(), std::vector<std::string>{r.run_id});
  // The run was kept in the queue, so the release alone gets it started and it need not be handed
  // over again.
  sched->release_update_hold();
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::done));
}

TEST_F(SchedulerDriverTest, HoldForUpdateNamesTheGoingTask) {
  std::latch release(1);
  auto s = run_services();
  // Keeps the run going until the latch opens, so the hold is asked for while a task is under way.
  s.body = [&](const RunBody&) -> RunEnd {
    release.wait();
    return core::TurnEndReason::complete;
  };
  auto sched = make(std::move(s));
  sched->start_worker();
  auto [t, r] = queue_run(*sched);
  ASSERT_TRUE(eventually(
      [&] { return sched->going_task_name() == std::optional<std::string>("Weekly report"); }));
  // The hold answers with the going task's name, and asking again after the run's end gives an
  // empty answer.
  EXPECT_EQ(sched->hold_for_update(), std::optional<std::string>("Weekly report"));
  release.count_down();
  ASSERT_TRUE(ends_with(r.run_id, RunStatus::done));
  EXPECT_EQ(sched->hold_for_update(), std::nullopt);
}

// In each round one thread starts a queued run while the other stops it. One of the two must win
// outright: a run is either running with a chat or skipped without one, never a mix of both.
TEST_F(SchedulerDriverTest, AStopRacingAStartEitherWinsOrFindsTheRunGoing) {
  auto t = saved(task("Race", std::nullopt, clock_->now()));
  constexpr int kRounds = 1000;
  std::vector<std::string> ids;
  // The runs are made beforehand, so that a round holds nothing but the start and the stop.
  for (int i = 0; i < kRounds; ++i) ids.push_back(queued_run(t).run_id);
  std::vector<std::optional<StartedRun>> starts(kRounds);
  std::barrier sync(2);
  std::thread starter([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Both threads meet here before each round, which makes the two calls as close to
      // simultaneous as the test can get.
      sync.arrive_and_wait();
      auto s = start_queued_run(*store_, ids[i], clock_->now());
      // There are two layers: the call can succeed and still hold no started run, which is how it
      // reports that the stop came first.
      if (s.ok()) starts[i] = std::move(*s);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    // The stop succeeds in both outcomes; finding the run already started is not an error.
    EXPECT_TRUE(stop_queued_run(*store_, ids[i], clock_->now()).ok());
  }
  starter.join();
  int skipped = 0, started = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto row = stored_run(ids[i]);
    if (starts[i]) {
      ++started;
      ASSERT_EQ(row.status, RunStatus::running) << i;
      // The stored chat must be the one the starter was given, or the run would be driven in a
      // chat its row does not name.
      EXPECT_EQ(row.session_id, starts[i]->run.session_id);
    } else {
      ++skipped;
      ASSERT_EQ(row.status, RunStatus::skipped) << i;
      EXPECT_EQ(row.reason, "Stopped before it started");
      EXPECT_EQ(row.session_id, std::nullopt);
    }
  }
  // How many rounds go each way depends on the threads' timing, so only the sum is checked.
  EXPECT_EQ(skipped + started, kRounds);
  // A started run is driven and recorded once.
  for (int i = 0; i < kRounds; ++i) {
    // The first started run is enough for this check, and the loop ends with it. If the stop won
    // every round, there is none to finish.
    if (!starts[i]) continue;
    auto ended =
        finish_run_record(*store_, starts[i]->run, *Uuid::parse(*starts[i]->run.session_id),
                          core::TurnEndReason::complete, clock_->now());
    ASSERT_TRUE(ended.ok());
    // A value means that this call recorded the end of the run.
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(stored_run(ids[i]).status, RunStatus::done);
    break;
  }
}

TEST_F(SchedulerDriverTest, ConcurrentRunNowRequestsMakeOneRun) {
  // The worker is not started, so the run that gets made stays queued and active throughout. With
  // a worker it could end early and let a second request through.
  auto sched = make(run_services());
  auto t = saved(task("Once", std::nullopt, clock_->now()));
  constexpr int kRequests = 8;
  std::atomic<int> made{0}, refused{0};
  std::latch go(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      // The latch opens when the last of the eight threads arrives, so the requests are made
      // together.
      go.arrive_and_wait();
      auto r = sched->request_run_now(t.task_id);
      if (r.ok()) {
        ++made;
      } else {
        EXPECT_TRUE(r.error().refusal);
        EXPECT_EQ(r.error().message, kRunAlreadyActive);
        ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(refused, kRequests - 1);
  // The refused requests must leave nothing behind: there is one row in the store and one id in
  // the queue.
  EXPECT_EQ(store_->task_runs(t.task_id, 100)->size(), 1u);
  EXPECT_EQ(sched->queued_ids().size(), 1u);
  auto missing = sched->request_run_now("no-such-task");
  ASSERT_FALSE(missing.ok());
  // A task that does not exist is refused in the same way as a run that is already active, with
  // its own message.
  EXPECT_TRUE(missing.error().refusal);
  EXPECT_EQ(missing.error().message, kTaskNotFound);
}

}  // namespace
}  // namespace qm::desktop
