/*
 * Exercises the runtime that runs short tasks, blocking steps, long tasks and timers on its own
 * threads. The tests follow a job from posting to its outcome, which is a value, a panic for a
 * thrown exception, or a cancellation. Latches hold jobs at a known point so that cancelling or
 * stopping meets them queued or running as intended, and polling covers effects that arrive later
 * from other threads. The last tests have a job stop or destroy the runtime it is running on.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds; for states reached by other threads.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the final sleep, so a state reached during those last 10 ms still counts.
  return done();
}

TEST(Runtime, BlockingStepAnswersItsValue) {
  Runtime rt(1, 2);
  auto out = rt.run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(), 42);
}

TEST(Runtime, VoidStepAnswersMonostate) {
  Runtime rt(1, 1);
  std::atomic<int> ran{0};
  auto out = rt.run_blocking([&] { ran = 1; });
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(ran.load(), 1);
}

TEST(Runtime, ExceptionInsideStepIsPanicked) {
  Runtime rt(1, 1);
  auto out = rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_TRUE(out.is_panicked());
  EXPECT_EQ(out.panic_text(), "boom");
  // The worker survives its job's panic.
  EXPECT_TRUE(rt.run_blocking([] { return 1; }).ok());
}

// At namespace scope so that the observers, which capture nothing, can reach them, and atomic
// because jobs fail on other threads.
std::atomic<int> g_observed_panics{0};
std::atomic<uint32_t> g_observed_line{0};

TEST(Runtime, APanickedStepIsToldToTheObserverWithTheEdgesPlace) {
  set_panic_observer([](std::source_location where) {
    g_observed_line = where.line();
    // Only places inside the runtime's header are counted, so a count of one also shows that the
    // place reported is the runtime's catch edge and not the test's lambda.
    if (std::string_view(where.file_name()).ends_with("base/runtime.h")) ++g_observed_panics;
  });
  Runtime rt(1, 1);
  auto out = rt.run_blocking([]() -> int { throw std::runtime_error("MARKER-SECRET"); });
  EXPECT_TRUE(out.is_panicked());
  EXPECT_TRUE(rt.run_blocking([] { return 1; }).ok());
  set_panic_observer(nullptr);
  EXPECT_EQ(g_observed_panics.load(), 1);
  EXPECT_GT(g_observed_line.load(), 0u);
  // Without an observer a panic is still a value.
  EXPECT_TRUE(rt.run_blocking([]() -> int { throw 7; }).is_panicked());
  EXPECT_EQ(g_observed_panics.load(), 1);
}

// A job with nobody to answer to tells the observer its edge and logs that
// it failed, never the exception's text: that text can hold anything.
TEST(Runtime, AFailedJobLogsItsFailureButNeverTheExceptionsText) {
  // Filled by the sink on whichever thread logs, hence the mutex that the final loop takes too.
  std::vector<std::string> heard;
  std::mutex mu;
  const int sink = log::add_sink(log::Level::debug, [&](const log::Record& r) {
    std::lock_guard lock(mu);
    heard.push_back(to_json_text(log::record_json(r)));
  });
  // Starts again from zero, since the earlier observer test leaves its own count behind.
  g_observed_panics = 0;
  set_panic_observer([](std::source_location) { ++g_observed_panics; });
  {
    // The inner scope ends the runtime before the sink is removed. The polled count shows only
    // that the observer was told, and a failure line may be logged after that.
    Runtime rt(1, 1);
    ASSERT_TRUE(rt.spawn([] { throw std::runtime_error("MARKER-SECRET token=abc"); }));
    ASSERT_TRUE(rt.spawn([] { throw 7; }));
    EXPECT_TRUE(eventually([] { return g_observed_panics.load() == 2; }));
  }
  set_panic_observer(nullptr);
  log::remove_sink(sink);
  std::lock_guard lock(mu);
  size_t failures = 0;
  for (const auto& line : heard) {
    // The whole serialised record is searched, so the text may not turn up in a field either.
    EXPECT_EQ(line.find("MARKER-SECRET"), std::string::npos) << line;
    if (line.find("a background job failed") != std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, 2u);
}

TEST(Runtime, StopWhileRunningAnswersCancelledAndCancelsTheJobsToken) {
  Runtime rt(1, 1);
  CancellationSource stop;
  std::atomic<bool> saw_cancel{false};
  std::latch started(1);
  auto pending = rt.blocking([&](const CancellationToken& token) {
    started.count_down();
    // The wait is 10 seconds but the poll below gives up after about five, so the test passes only
    // if cancelling ends the wait early.
    token.wait_for(10s);
    saw_cancel = token.cancelled();
    return 5;
  });
  // Makes sure the job is running. Cancelling sooner could instead test a job that had not
  // started.
  started.wait();
  stop.cancel();
  // The caller is answered as cancelled, even though the job goes on to return 5.
  auto out = pending->wait(stop.token());
  EXPECT_TRUE(out.is_cancelled());
  EXPECT_TRUE(eventually([&] { return saw_cancel.load(); }));
}

TEST(Runtime, CancelledTokenBeforeTheJobStartsNeverRunsIt) {
  Runtime rt(1, 1);
  std::latch release(1);
  rt.spawn_blocking([&] { release.wait(); });  // occupies the only worker
  std::atomic<bool> ran{false};
  CancellationSource stop;
  stop.cancel();
  // The worker is held until the latch opens further down, so this call has to answer from the
  // token alone. If it waited for the worker, the test would hang.
  auto out = rt.run_blocking([&] { ran = true; }, stop.token());
  EXPECT_TRUE(out.is_cancelled());
  release.count_down();
  // Once the runtime is idle the queue has been worked through, so ran being false means the job
  // was skipped and not merely late.
  ASSERT_TRUE(rt.wait_idle(5s));
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, JobQueuedWhenTheRuntimeStopsAnswersCancelled) {
  // The options are short workers, blocking workers, the most long threads, and how long an idle
  // long thread is kept. A single blocking worker means that the two jobs posted after the first
  // must queue.
  auto rt = std::make_unique<Runtime>(Runtime::Options{1, 1, 4, 30000ms});
  std::latch started(1);
  auto busy = rt->blocking([&](const CancellationToken& token) {
    started.count_down();
    token.wait_for(30s);
    return token.cancelled();
  });
  started.wait();
  std::atomic<bool> ran{false};
  auto queued = rt->blocking([&] {
    ran = true;
    return 1;
  });
  std::atomic<bool> plain_cancelled{false};
  // The second function is called in place of the job when the job is dropped.
  rt->spawn_blocking([&] { ran = true; }, [&] { plain_cancelled = true; });
  rt->stop();
  EXPECT_TRUE(queued->wait().is_cancelled());
  EXPECT_TRUE(plain_cancelled.load());
  EXPECT_FALSE(ran.load());
  // The running job saw the runtime's stop on its token.
  auto first = busy->wait();
  // Stopping does not replace the outcome of a job already running: it finishes and its own value
  // is kept.
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value());
}

TEST(Runtime, SpawnAfterStopIsRefusedAndAnswered) {
  Runtime rt(1, 1);
  rt.stop();
  // A plain int is enough because the refused calls run their cancel functions before they return.
  int cancels = 0;
  EXPECT_FALSE(rt.spawn([] {}, [&] { ++cancels; }));
  EXPECT_FALSE(rt.spawn_blocking([] {}, [&] { ++cancels; }));
  EXPECT_FALSE(rt.spawn_long([](const CancellationToken&) {}, [&] { ++cancels; }));
  EXPECT_EQ(cancels, 3);
  // A refused step still hands back something to wait on, already settled as cancelled.
  EXPECT_TRUE(rt.blocking([] { return 1; })->wait().is_cancelled());
  // Zero stands for no timer, which is why other tests check that an id is not zero.
  EXPECT_EQ(rt.after(1ms, [](const CancellationToken&) {}), 0u);
}

TEST(Runtime, LongTasksGrowThePoolSoTenWaitersHoldUpNothing) {
  Runtime rt(Runtime::Options{1, 1, 64, 30000ms});
  // No task ends before release opens, so this latch reaches zero only if ten long threads are
  // running at the same time.
  std::latch all_running(10);
  std::latch release(1);
  for (int i = 0; i < 10; ++i) {
    rt.spawn_long([&](const CancellationToken&) {
      all_running.count_down();
      release.wait();
    });
  }
  // Every long task runs at once, and short and blocking work still runs.
  EXPECT_TRUE(eventually([&] { return all_running.try_wait(); }));
  EXPECT_GE(rt.long_threads(), 10u);
  EXPECT_TRUE(rt.run_blocking([] { return 1; }).ok());
  std::atomic<bool> short_ran{false};
  rt.spawn([&] { short_ran = true; });
  EXPECT_TRUE(eventually([&] { return short_ran.load(); }));
  release.count_down();
  EXPECT_TRUE(rt.wait_idle(5s));
}

// Each post wakes a worker (with the pool's lock let go first): none is
// left queued with idle workers asleep, whichever pool and however many
// threads post at once.
TEST(Runtime, EveryJobPostedFromManyThreadsAtOnceRuns) {
  struct Case {
    const char* name;
    Runtime::Options options;
    // One signature for the three ways of posting. The lambdas capture nothing, so they convert to
    // plain function pointers.
    bool (*post)(Runtime&, std::function<void()>);
  };
  const Case cases[] = {
      {"short tasks, two workers", Runtime::Options{2, 1, 4, 30000ms},
       [](Runtime& rt, std::function<void()> job) { return rt.spawn(std::move(job)); }},
      {"blocking work, three workers", Runtime::Options{1, 3, 4, 30000ms},
       [](Runtime& rt, std::function<void()> job) { return rt.spawn_blocking(std::move(job)); }},
      {"long tasks, at most four threads", Runtime::Options{1, 1, 4, 30000ms},
       [](Runtime& rt, std::function<void()> job) {
         return rt.spawn_long([job = std::move(job)](const CancellationToken&) { job(); });
       }},
      {"long tasks, a thread each", Runtime::Options{1, 1, 256, 30000ms},
       [](Runtime& rt, std::function<void()> job) {
         return rt.spawn_long([job = std::move(job)](const CancellationToken&) { job(); });
       }},
  };
  // Eight threads post 50 jobs each, so 400 must run in each case.
  constexpr int kPosters = 8, kEach = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(c.options);
    std::atomic<int> ran{0};
    std::latch start(kPosters);
    std::vector<std::future<void>> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.push_back(std::async(std::launch::async, [&] {
        // Holds the posters until all eight have arrived, so that their posts really overlap.
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(c.post(rt, [&] { ++ran; }));
      }));
    }
    // Waits for each poster and rethrows what it threw, so the posts are all in before the count
    // is polled.
    for (auto& poster : posters) poster.get();
    EXPECT_TRUE(eventually([&] { return ran.load() == kPosters * kEach; })) << ran.load();
  }
}

TEST(Runtime, IdleLongThreadsRetire) {
  // Idle long threads are kept for only 20 ms here, so the test can watch the pool shrink to
  // nothing.
  Runtime rt(Runtime::Options{1, 1, 8, 20ms});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rt.long_task([] { std::this_thread::sleep_for(5ms); })->wait().ok());
  }
  EXPECT_TRUE(eventually([&] { return rt.long_threads() == 0; }));
  // A retired pool still takes work.
  EXPECT_TRUE(rt.long_task([] { return 3; })->wait().ok());
}

TEST(Runtime, TimersFireAndCancelledOnesDoNot) {
  Runtime rt(2, 1);
  std::atomic<int> fired{0};
  // The timers add 1 and 100, so the sum tells which of them fired.
  auto keep = rt.after(10ms, [&](const CancellationToken&) { fired += 1; });
  auto drop = rt.after(50ms, [&](const CancellationToken&) { fired += 100; });
  EXPECT_NE(keep, 0u);
  EXPECT_TRUE(rt.cancel_timer(drop));
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
  // Sleeps past the 50 ms at which the dropped timer would have been due.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fired.load(), 1);
  // A timer that has already fired is no longer there to cancel, so the answer is false.
  EXPECT_FALSE(rt.cancel_timer(keep));
}

TEST(Runtime, TheTimerBeingWaitedForCanBeCancelled) {
  Runtime rt(1, 1);
  std::atomic<int> fired{0};
  // The timer thread waits for the only timer; cancelling it must not leave
  // that wait holding the erased entry when the next timer wakes it.
  auto far = rt.after(std::chrono::hours(1), [&](const CancellationToken&) { fired += 100; });
  // Gives the timer thread time to begin its wait for the one-hour timer.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rt.cancel_timer(far));
  rt.after(1ms, [&](const CancellationToken&) { fired += 1; });
  EXPECT_TRUE(eventually([&] { return fired.load() == 1; }));
}

TEST(Runtime, ThenRunsOnceWithTheOutcome) {
  Runtime rt(1, 1);
  auto pending = rt.blocking([] { return std::string("x"); });
  std::atomic<int> calls{0};
  std::string seen;
  std::mutex mu;
  // This callback may be registered before or after the step finishes. The one added after wait()
  // surely comes after, and it must still be called. One call each gives "xx".
  pending->then([&](const StepOutcome<std::string>& o) {
    std::lock_guard lock(mu);
    seen += o.value();
    ++calls;
  });
  pending->wait();
  pending->then([&](const StepOutcome<std::string>& o) {
    std::lock_guard lock(mu);
    seen += o.value();
    ++calls;
  });
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "xx");
}

// Records the runtime's error lines while it lives.
class RuntimeErrors {
 public:
  // The sink captures this, so the destructor must remove it before the members go away.
  RuntimeErrors() {
    id_ = log::add_sink(log::Level::error, [this](const log::Record& r) {
      std::lock_guard lock(mu_);
      // Other parts of the program may log errors too, so only the runtime's own target is kept.
      if (r.target == "tolvane_base::runtime") lines_.push_back(r.message);
    });
  }
  ~RuntimeErrors() { log::remove_sink(id_); }
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  int id_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Where a job holds the last reference to the runtime it runs on, and when it
// drops it: in its body, or when the finished job is destroyed.
enum class Pool { short_tasks, long_tasks, blocking, timer };
enum class Drop { in_the_body, with_the_job };

struct LastReferenceCase {
  const char* name;
  Pool pool;
  Drop drop;
};

class LastReferenceOnItsOwnWorker : public ::testing::TestWithParam<LastReferenceCase> {};

TEST_P(LastReferenceOnItsOwnWorker, StopsTheRuntimeWithoutJoiningThatWorker) {
  const LastReferenceCase& c = GetParam();
  RuntimeErrors errors;
  // Shared with the deleter, which runs on whichever thread drops the last reference.
  auto destroyed = std::make_shared<std::promise<void>>();
  auto gone = destroyed->get_future();
  // The deleter sets the promise only after delete returns. The future becoming ready therefore
  // shows that the destructor finished on the worker and did not wait for its own thread.
  std::shared_ptr<Runtime> rt(new Runtime(Runtime::Options{2, 2, 4, 30000ms}),
                              [destroyed](Runtime* r) {
                                delete r;
                                destroyed->set_value();
                              });
  // The job waits until the test has let go of its own reference.
  auto go = std::make_shared<std::latch>(1);
  // A pointer to the pointer, because closure copies then share one reference and a const call can
  // still reset it.
  auto holder = std::make_shared<std::shared_ptr<Runtime>>(rt);
  std::function<void()> body;
  if (c.drop == Drop::in_the_body) {
    body = [go, holder] {
      go->wait();
      holder->reset();
    };
  } else {
    // The closure holds its own copy of the reference and the body never drops it, so it goes when
    // the finished job is destroyed.
    body = [go, held = *holder] { go->wait(); };
    // Without this, holder would keep the runtime alive until the test returned, and the job's
    // reference would not be the last.
    holder->reset();
  }
  switch (c.pool) {
    case Pool::short_tasks:
      // The body is moved in, here and in the other pools, so that the test does not keep a copy
      // that also holds the runtime.
      ASSERT_TRUE(rt->spawn(std::move(body)));
      break;
    case Pool::long_tasks:
      ASSERT_TRUE(rt->spawn_long([body = std::move(body)](const CancellationToken&) { body(); }));
      break;
    case Pool::blocking:
      rt->blocking(std::move(body));
      break;
    case Pool::timer:
      ASSERT_NE(rt->after(1ms, [body = std::move(body)](const CancellationToken&) { body(); }), 0u);
      break;
  }
  // Must come before the latch opens. Otherwise the job could drop its reference first, and the
  // runtime would be destroyed on the test's thread.
  rt.reset();
  go->count_down();
  // The wait has a limit so that a worker joining itself shows up as a failure and not as a test
  // that never ends.
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  // Comparing the whole list also requires that the message is logged exactly once.
  EXPECT_EQ(errors.lines(),
            std::vector<std::string>{
                "A runtime was stopped from one of its own worker threads; that thread was "
                "left to finish its job and is joined at exit"});
}

// Pairs the four pools with both ways of dropping the reference, eight cases in all, each named by
// its own field.
INSTANTIATE_TEST_SUITE_P(
    Runtime, LastReferenceOnItsOwnWorker,
    ::testing::Values(LastReferenceCase{"ShortInTheBody", Pool::short_tasks, Drop::in_the_body},
                      LastReferenceCase{"ShortWithTheJob", Pool::short_tasks, Drop::with_the_job},
                      LastReferenceCase{"LongInTheBody", Pool::long_tasks, Drop::in_the_body},
                      LastReferenceCase{"LongWithTheJob", Pool::long_tasks, Drop::with_the_job},
                      LastReferenceCase{"BlockingInTheBody", Pool::blocking, Drop::in_the_body},
                      LastReferenceCase{"BlockingWithTheJob", Pool::blocking, Drop::with_the_job},
                      LastReferenceCase{"TimerInTheBody", Pool::timer, Drop::in_the_body},
                      LastReferenceCase{"TimerWithTheJob", Pool::timer, Drop::with_the_job}),
    [](const ::testing::TestParamInfo<LastReferenceCase>& info) { return info.param.name; });

TEST(Runtime, AJobStoppingItsOwnRuntimeLeavesItIdleAndRefusingWork) {
  // Declared before the runtime so that it is destroyed after it and still hears errors logged
  // during the runtime's destruction.
  RuntimeErrors errors;
  Runtime rt(1, 1);
  std::latch stopped(1);
  ASSERT_TRUE(rt.spawn_blocking([&] {
    // Has to return to the job although it is called on a worker. If it joined that worker, the
    // latch below would never open.
    rt.stop();
    stopped.count_down();
  }));
  stopped.wait();
  // The stopping job no longer counts as running, so the runtime is idle.
  EXPECT_TRUE(rt.wait_idle(5s));
  EXPECT_FALSE(rt.spawn([] {}));
  EXPECT_EQ(errors.lines().size(), 1u);
  rt.stop();  // a second stop, from outside, is a no-op
}

}  // namespace
}  // namespace qm
