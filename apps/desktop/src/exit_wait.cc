/*
 * Runs work on its own thread and waits for it no longer than the deadline, returning whether it
 * finished in time.
 */
#include "desktop/exit_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::desktop {

bool run_with_deadline(std::function<void()> work, std::chrono::milliseconds deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership keeps this state alive for a thread that outlasts the wait.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    work();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  return shared->cv.wait_for(lock, deadline, [&] { return shared->done; });
}

}  // namespace qm::desktop
