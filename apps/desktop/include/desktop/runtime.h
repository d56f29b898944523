// Runtime: the two pools that command bodies run on. `spawn` takes short
// tasks (argument reading, answering, waiting on the network); `spawn_blocking`
// takes work that blocks on files, the store or the keychain. Each pool runs
// its jobs on its own threads in submission order per thread.
//
// Thread safety: spawning is safe from any thread. Destroying the runtime
// finishes the jobs already queued, then joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::desktop {

class ThreadPool {
 public:
  ThreadPool(size_t threads, const char* name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // Waits until no job is queued or running; false when `deadline` passed first.
  bool wait_idle(std::chrono::milliseconds deadline);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  const char* name_;
};

class Runtime {
 public:
  explicit Runtime(size_t async_threads = 4, size_t blocking_threads = 8);

  void spawn(std::function<void()> job) { async_.post(std::move(job)); }
  void spawn_blocking(std::function<void()> job) { blocking_.post(std::move(job)); }
  // Waits for both pools to run dry, at most `deadline` in all; false when
  // work was still going (a store open waiting on the keyring, say).
  bool wait_idle(std::chrono::milliseconds deadline);

 private:
  // Blocking pool first so that it outlives async jobs that queue onto it.
  ThreadPool blocking_;
  ThreadPool async_;
};

}  // namespace qm::desktop
