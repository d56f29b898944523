/*
 * Runs posted jobs on two pools of named threads. Workers take jobs in order from a queue under a
 * mutex and run them unlocked, with a running count that lets wait_idle tell an empty queue from
 * finished work.
 */
#include "desktop/runtime.h"

#include <pthread.h>

#include <algorithm>

namespace qm::desktop {

ThreadPool::ThreadPool(size_t threads, const char* name) : name_(name) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers leave only once the queue is empty, so jobs already posted still run before join
  // returns.
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::work() {
  // Linux allows 15 characters for a thread name. The pointer is kept, so the name must outlive
  // the pool.
  pthread_setname_np(pthread_self(), name_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job();
    // Releases the job's captures while it still counts as running, so idle means they are gone
    // too.
    job = nullptr;
    {
      std::lock_guard lock(mu_);
      --running_;
      if (running_ == 0 && jobs_.empty()) idle_cv_.notify_all();
    }
  }
}

bool ThreadPool::wait_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, deadline, [this] { return running_ == 0 && jobs_.empty(); });
}

bool Runtime::wait_idle(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Async jobs may queue blocking ones, so the async pool goes first.
  if (!async_.wait_idle(deadline)) return false;
  // Both waits share one deadline: 300 ms spent of 1000 leaves 700.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return blocking_.wait_idle(std::max(left, std::chrono::milliseconds(0)));
}

Runtime::Runtime(size_t async_threads, size_t blocking_threads)
    : blocking_(blocking_threads, "qm-blocking"), async_(async_threads, "qm-async") {}

}  // namespace qm::desktop
