// Runtime: where work runs instead of on threads of its own.
//
//  - `spawn`: short tasks on a small fixed pool (reading arguments, answering,
//    handing off to the other pools).
//  - `spawn_long`: long tasks (a turn, a scheduled run, a connector) on an
//    elastic pool that starts a thread whenever no idle one is free, so ten
//    turns waiting on a slow model never hold up anything else. Idle threads
//    retire after a while.
//  - `spawn_blocking` / `blocking`: work that blocks on files, the store, the
//    keychain or a tool, on a bounded pool of blocking workers.
//  - `after`: timers; the callback runs as a short task when it fires.
//
// A blocking step answers a `StepOutcome`: its value, "panicked" (any
// exception, caught at the step's edge) or "cancelled" (the caller stopped
// waiting, or the runtime stopped before the job ran). Every job handed to the
// runtime either runs or, when the runtime stops first, answers cancelled:
// nothing is silently dropped.
//
// Thread safety: every member may be called from any thread, jobs included.
// `stop` (also run by the destructor) refuses new work, answers the queued
// jobs cancelled, cancels the tokens of running ones and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancellation.h"

namespace qm {

// What a blocking step answered. `T` is the step's value type; a step that
// gives nothing uses `std::monostate`.
template <class T>
class StepOutcome {
 public:
  struct Panicked {
    std::string what;  // the exception's text, for the log; never shown as is
  };
  struct Cancelled {};

  static StepOutcome of(T value) { return StepOutcome(std::in_place_index<0>, std::move(value)); }
  static StepOutcome panicked(std::string what) {
    return StepOutcome(std::in_place_index<1>, Panicked{std::move(what)});
  }
  static StepOutcome cancelled() { return StepOutcome(std::in_place_index<2>, Cancelled{}); }

  bool ok() const { return data_.index() == 0; }
  bool is_panicked() const { return data_.index() == 1; }
  bool is_cancelled() const { return data_.index() == 2; }

  // Precondition: ok().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  // Precondition: is_panicked().
  const std::string& panic_text() const { return std::get<1>(data_).what; }

 private:
  template <size_t I, class V>
  StepOutcome(std::in_place_index_t<I> i, V v) : data_(i, std::move(v)) {}
  std::variant<T, Panicked, Cancelled> data_;
};

// Told of every exception a blocking step's edge caught, with the edge's
// place: the application's panic hook. None by default; set once at start.
using PanicObserver = void (*)(std::source_location where);
void set_panic_observer(PanicObserver observer);

namespace runtime_detail {
void observe_panic(std::source_location where);

template <class F>
constexpr bool takes_token = std::is_invocable_v<F&, const CancellationToken&>;

template <class F>
using raw_result_t =
    std::conditional_t<takes_token<F>, std::invoke_result<F&, const CancellationToken&>,
                       std::invoke_result<F&>>;

template <class R>
using value_t = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Calls the step and turns an exception into "panicked".
template <class F>
auto call_step(F& fn, const CancellationToken& token)
    -> StepOutcome<value_t<typename raw_result_t<F>::type>> {
  using R = typename raw_result_t<F>::type;
  using V = value_t<R>;
  try {
    if constexpr (std::is_void_v<R>) {
      if constexpr (takes_token<F>)
        fn(token);
      else
        fn();
      return StepOutcome<V>::of(std::monostate{});
    } else {
      if constexpr (takes_token<F>)
        return StepOutcome<V>::of(fn(token));
      else
        return StepOutcome<V>::of(fn());
    }
  } catch (const std::exception& e) {
    observe_panic(std::source_location::current());
    return StepOutcome<V>::panicked(e.what());
  } catch (...) {
    observe_panic(std::source_location::current());
    return StepOutcome<V>::panicked("an exception that is not a std::exception");
  }
}

}  // namespace runtime_detail

// One queued piece of work: `run` is called on a worker, or `cancelled` when
// the runtime stops before it started. Either is called exactly once.
struct Job {
  std::function<void(const CancellationToken&)> run;
  std::function<void()> cancelled;  // may be empty
};

// A pool of worker threads. Fixed pools start their threads at once; an
// elastic pool starts one whenever a job finds no idle thread (up to
// `max_threads`, else the job waits) and lets idle ones retire.
class WorkerPool {
 public:
  struct Options {
    const char* name = "qm-worker";
    size_t min_threads = 1;
    size_t max_threads = 1;
    std::chrono::milliseconds idle_retire{30000};  // elastic pools only
  };
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (and `job.cancelled` run here) when the pool has stopped.
  bool post(Job job);
  // Refuses new jobs, answers the queued ones cancelled, cancels the running
  // ones' tokens and joins the threads. Idempotent. `shutdown` is the first
  // half (nothing waits), `join` the second. A join run by one of the pool's
  // own workers (a job that stopped the runtime, or dropped the last reference
  // to its owner) is a fault of the caller: it logs an error and leaves that
  // worker to finish its job, touching the pool no more, instead of aborting.
  void stop();
  void shutdown();
  void join();
  // Waits until no job is queued or running; false when `deadline` passed first.
  bool wait_idle(std::chrono::milliseconds deadline);

  size_t threads() const;  // threads alive now (for tests)

 private:
  struct Worker;
  void start_thread_locked();
  void work(std::list<Worker>::iterator self);
  void reap_locked();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> jobs_;
  std::list<Worker> workers_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  CancellationSource stop_;
};

// Recurring or one-shot timers on one thread; callbacks are handed to a
// poster (the runtime's short-task pool) so a slow one never delays another.
class TimerQueue {
 public:
  using Id = uint64_t;
  explicit TimerQueue(std::function<bool(Job)> poster);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // 0 when stopped. The callback's token is cancelled when the runtime stops.
  Id after(std::chrono::steady_clock::duration delay,
           std::function<void(const CancellationToken&)> fn);
  // True when the timer had not fired yet (it never will now).
  bool cancel(Id id);
  void stop();

 private:
  void loop();

  std::function<bool(Job)> poster_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point,
                std::pair<Id, std::function<void(const CancellationToken&)>>>
      due_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// The answer of a blocking step someone may wait for. Shared between the
// worker and any number of waiters; the first outcome set wins.
template <class T>
class Pending {
 public:
  // Sets the outcome unless one is set; true when this call set it. The
  // `then` callbacks run here, before any waiter is woken.
  bool settle(StepOutcome<T> outcome) {
    std::vector<std::function<void(const StepOutcome<T>&)>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (outcome_) return false;
      outcome_.emplace(std::move(outcome));
      callbacks.swap(callbacks_);
    }
    for (auto& cb : callbacks) cb(*outcome_);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // Waits for the outcome.
  StepOutcome<T> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
    return take_locked();
  }
  // Waits for the outcome or for `stop`, Stop first: a cancelled token gives
  // "cancelled" at once even when the job is running still (its own token is
  // then cancelled, and its late value is dropped).
  StepOutcome<T> wait(const CancellationToken& stop) {
    {
      OnCancel wake(stop, [this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ready_ || stop.cancelled(); });
      if (ready_ && !stop.cancelled()) return take_locked();
    }
    job_stop_.cancel();
    settle(StepOutcome<T>::cancelled());
    return StepOutcome<T>::cancelled();
  }
  // Runs `cb` with the outcome once it is set (at once, here, if it is).
  void then(std::function<void(const StepOutcome<T>&)> cb) {
    std::unique_lock lock(mu_);
    if (!outcome_) {
      callbacks_.push_back(std::move(cb));
      return;
    }
    cv_.wait(lock, [&] { return ready_; });
    lock.unlock();
    cb(*outcome_);
  }
  bool settled() const {
    std::lock_guard lock(mu_);
    return ready_;
  }
  // Asks the job to stop (its token is cancelled); the outcome is whatever
  // the job then answers.
  void request_stop() { job_stop_.cancel(); }
  CancellationToken job_token() const { return job_stop_.token(); }

 private:
  StepOutcome<T> take_locked() {
    // Several waiters may read the outcome, so it is copied when it can be;
    // a move-only value goes to the first waiter.
    if constexpr (std::is_copy_constructible_v<T>)
      return *outcome_;
    else
      return std::move(*outcome_);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<StepOutcome<T>> outcome_;
  bool ready_ = false;  // set once the callbacks have run
  std::vector<std::function<void(const StepOutcome<T>&)>> callbacks_;
  CancellationSource job_stop_;
};

class Runtime {
 public:
  struct Options {
    size_t short_threads = 4;
    size_t blocking_threads = 8;
    size_t long_max_threads = 256;
    std::chrono::milliseconds long_idle_retire{30000};
  };
  Runtime();
  explicit Runtime(Options options);
  // Kept for callers that name only the two fixed pools.
  Runtime(size_t short_threads, size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Fire-and-forget forms. False when the runtime has stopped; the job did
  // not run and never will (`on_cancel`, when given, has been called).
  bool spawn(std::function<void()> job, std::function<void()> on_cancel = {});
  bool spawn_long(std::function<void(const CancellationToken&)> job,
                  std::function<void()> on_cancel = {});
  bool spawn_blocking(std::function<void()> job, std::function<void()> on_cancel = {});

  // A blocking step: `fn()` or `fn(token)` on a blocking worker. The token is
  // cancelled when the waiter gives up or the runtime stops.
  template <class F>
  auto blocking(F fn) -> std::shared_ptr<
      Pending<runtime_detail::value_t<typename runtime_detail::raw_result_t<F>::type>>> {
    return submit(blocking_, std::move(fn));
  }
  // The same on the elastic pool, for steps that wait long (a whole turn).
  template <class F>
  auto long_task(F fn) -> std::shared_ptr<
      Pending<runtime_detail::value_t<typename runtime_detail::raw_result_t<F>::type>>> {
    return submit(long_, std::move(fn));
  }
  // Runs a blocking step and waits for it or for `stop`, Stop first.
  template <class F>
  auto run_blocking(F fn, const CancellationToken& stop = {})
      -> StepOutcome<runtime_detail::value_t<typename runtime_detail::raw_result_t<F>::type>> {
    return blocking(std::move(fn))->wait(stop);
  }

  // Timers: `fn` runs as a short task after `delay`. 0 when stopped.
  TimerQueue::Id after(std::chrono::steady_clock::duration delay,
                       std::function<void(const CancellationToken&)> fn) {
    return timers_.after(delay, std::move(fn));
  }
  bool cancel_timer(TimerQueue::Id id) { return timers_.cancel(id); }

  // A token cancelled when the runtime stops.
  CancellationToken stopping() const { return stop_.token(); }
  bool stopped() const { return stop_.cancelled(); }

  // Waits for the short, long and blocking pools to run dry, at most
  // `deadline` in all; false when work was still going.
  bool wait_idle(std::chrono::milliseconds deadline);
  // Stops everything (see the file comment). Idempotent.
  void stop();

  size_t long_threads() const { return long_.threads(); }

 private:
  template <class F>
  auto submit(WorkerPool& pool, F fn) -> std::shared_ptr<
      Pending<runtime_detail::value_t<typename runtime_detail::raw_result_t<F>::type>>> {
    using V = runtime_detail::value_t<typename runtime_detail::raw_result_t<F>::type>;
    auto pending = std::make_shared<Pending<V>>();
    Job job;
    job.run = [pending, fn = std::move(fn)](const CancellationToken& pool_stop) mutable {
      if (pool_stop.cancelled() || pending->job_token().cancelled()) {
        pending->settle(StepOutcome<V>::cancelled());
        return;
      }
      // Either the pool's stop or the waiter's gives the step a cancelled token.
      CancellationSource both;
      OnCancel a(pool_stop, [&both] { both.cancel(); });
      OnCancel b(pending->job_token(), [&both] { both.cancel(); });
      pending->settle(runtime_detail::call_step(fn, both.token()));
    };
    job.cancelled = [pending] { pending->settle(StepOutcome<V>::cancelled()); };
    pool.post(std::move(job));
    return pending;
  }

  CancellationSource stop_;
  // Declared in the order they may hand work to one another; destroyed (and
  // stopped) in reverse, timers first.
  WorkerPool blocking_;
  WorkerPool long_;
  WorkerPool short_;
  TimerQueue timers_;
};

}  // namespace qm
