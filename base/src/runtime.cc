#include "base/runtime.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "base/thread.h"

namespace qm {
namespace {

constexpr const char* kTarget = "tolvane_base::runtime";

void run_job(Job& job, const CancellationToken& token) {
  // Jobs from `blocking` catch their own exceptions; this edge is for the
  // fire-and-forget forms, whose failure has nobody to answer to.
  // An exception's text can hold anything the job held (a token, a path, a
  // user's words): only the place of the failure is ever told.
  try {
    job.run(token);
  } catch (...) {
    runtime_detail::observe_panic(std::source_location::current());
    log::error(kTarget, "a background job failed");
  }
}

void answer_cancelled(Job& job) {
  if (!job.cancelled) return;
  try {
    job.cancelled();
  } catch (...) {
    log::error(kTarget, "a cancelled job's answer failed");
  }
}

// Set on a worker whose own pool was joined from inside one of its jobs: the
// pool may be gone once the job returns, so the worker must not touch it.
thread_local bool t_pool_left = false;

// Threads that a join ran on, so could not join: each finishes as its stack
// unwinds and is joined here at exit, so no thread is ever left detached.
class LeftThreads {
 public:
  void keep(std::thread thread) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(thread));
  }
  ~LeftThreads() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

LeftThreads& left_threads() {
  static LeftThreads held;
  return held;
}

}  // namespace

struct WorkerPool::Worker {
  std::thread thread;
};

WorkerPool::WorkerPool(Options options) : options_(options) {
  options_.max_threads = std::max<size_t>(options_.max_threads, 1);
  options_.min_threads = std::min(options_.min_threads, options_.max_threads);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < options_.min_threads; ++i) start_thread_locked();
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start_thread_locked() {
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  it->thread = start_thread(options_.name, [this, it] { work(it); });
}

bool WorkerPool::post(Job job) {
  std::vector<std::thread> reaped;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queued = true;
      jobs_.push_back(std::move(job));
      // Every queued job needs an idle thread of its own, else a new one.
      if (jobs_.size() > idle_ && workers_.size() < options_.max_threads) start_thread_locked();
      reaped.swap(retired_);
    }
  }
  // Woken after the lock is let go, so the worker does not wake only to
  // wait at once for the lock this thread still holds.
  if (queued) cv_.notify_one();
  for (auto& t : reaped) t.join();
  if (!queued) {
    answer_cancelled(job);
    return false;
  }
  return true;
}

void WorkerPool::work(std::list<Worker>::iterator self) {
  const bool elastic = options_.max_threads > options_.min_threads;
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      auto ready = [this] { return stopping_ || !jobs_.empty(); };
      bool woke = true;
      if (elastic && workers_.size() > options_.min_threads) {
        woke = cv_.wait_for(lock, options_.idle_retire, ready);
      } else {
        cv_.wait(lock, ready);
      }
      --idle_;
      if (!woke) {
        // Retire: the thread object goes to be joined by the next poster.
        retired_.push_back(std::move(self->thread));
        workers_.erase(self);
        return;
      }
    }
    if (stopping_) return;  // stop() answers what is still queued
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    run_job(job, stop_.token());
    job = {};  // may drop the last reference to whatever owns this pool
    if (t_pool_left) return;
    lock.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) idle_cv_.notify_all();
  }
}

void WorkerPool::shutdown() {
  std::deque<Job> queued;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queued.swap(jobs_);
  }
  stop_.cancel();
  cv_.notify_all();
  for (auto& job : queued) answer_cancelled(job);
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  bool from_inside = false;
  {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) {
      if (w.thread.get_id() == std::this_thread::get_id()) {
        // A job of this pool stopped it (typically by dropping the last
        // reference to the runtime's owner). Joining this thread would wait
        // for itself; it is running its last job, so it finishes as the stack
        // unwinds, and stops counting as running now.
        from_inside = true;
        t_pool_left = true;
        --running_;
        left_threads().keep(std::move(w.thread));
        continue;
      }
      threads.push_back(std::move(w.thread));
    }
    workers_.clear();
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  if (from_inside) {
    log::error(kTarget,
               "A runtime was stopped from one of its own worker threads; that thread was "
               "left to finish its job and is joined at exit",
               {{"pool", options_.name}});
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mu_);
  idle_cv_.notify_all();
}

void WorkerPool::stop() {
  shutdown();
  join();
}

bool WorkerPool::wait_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, deadline, [this] { return running_ == 0 && jobs_.empty(); });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

TimerQueue::TimerQueue(std::function<bool(Job)> poster) : poster_(std::move(poster)) {
  thread_ = start_thread("qm-timers", [this] { loop(); });
}

TimerQueue::~TimerQueue() { stop(); }

TimerQueue::Id TimerQueue::after(std::chrono::steady_clock::duration delay,
                                 std::function<void(const CancellationToken&)> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  const Id id = next_id_++;
  due_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return id;
}

bool TimerQueue::cancel(Id id) {
  std::lock_guard lock(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return true;
    }
  }
  return false;
}

void TimerQueue::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    due_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A copy: `cancel` may erase the entry while this waits.
      const auto when = first->first;
      cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second.second);
    due_.erase(first);
    lock.unlock();
    poster_(Job{std::move(fn), {}});
    lock.lock();
  }
}

namespace {

WorkerPool::Options fixed(const char* name, size_t threads) {
  return WorkerPool::Options{name, threads, threads, std::chrono::milliseconds(0)};
}

}  // namespace

namespace {
std::atomic<PanicObserver> g_panic_observer{nullptr};
}  // namespace

void set_panic_observer(PanicObserver observer) { g_panic_observer.store(observer); }

void runtime_detail::observe_panic(std::source_location where) {
  if (auto observer = g_panic_observer.load()) observer(where);
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(size_t short_threads, size_t blocking_threads)
    : Runtime(Options{short_threads, blocking_threads}) {}

Runtime::Runtime(Options options)
    : blocking_(fixed("qm-blocking", options.blocking_threads)),
      long_(WorkerPool::Options{"qm-long", 0, options.long_max_threads, options.long_idle_retire}),
      short_(fixed("qm-async", options.short_threads)),
      timers_([this](Job job) { return short_.post(std::move(job)); }) {}

Runtime::~Runtime() { stop(); }

bool Runtime::spawn(std::function<void()> job, std::function<void()> on_cancel) {
  return short_.post(
      Job{[job = std::move(job)](const CancellationToken&) { job(); }, std::move(on_cancel)});
}

bool Runtime::spawn_long(std::function<void(const CancellationToken&)> job,
                         std::function<void()> on_cancel) {
  return long_.post(Job{std::move(job), std::move(on_cancel)});
}

bool Runtime::spawn_blocking(std::function<void()> job, std::function<void()> on_cancel) {
  return blocking_.post(
      Job{[job = std::move(job)](const CancellationToken&) { job(); }, std::move(on_cancel)});
}

bool Runtime::wait_idle(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  // Short and long jobs may queue blocking ones, so they go first.
  if (!short_.wait_idle(left())) return false;
  if (!long_.wait_idle(left())) return false;
  if (!short_.wait_idle(left())) return false;
  return blocking_.wait_idle(left());
}

void Runtime::stop() {
  // Every pool refuses and answers its queue before any is joined, so a job
  // waiting on another pool's queued job is answered rather than left waiting.
  stop_.cancel();
  timers_.stop();
  short_.shutdown();
  long_.shutdown();
  blocking_.shutdown();
  short_.join();
  long_.join();
  blocking_.join();
}

}  // namespace qm
