#include "desktop/runtime.h"

#include <pthread.h>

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
  pthread_setname_np(pthread_self(), name_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Runtime::Runtime(size_t async_threads, size_t blocking_threads)
    : blocking_(blocking_threads, "qm-blocking"), async_(async_threads, "qm-async") {}

}  // namespace qm::desktop
