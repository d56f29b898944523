// What the layout check tests measure with: a host that records what it
// was asked and answers as a case says, and a clock the test moves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/previews/layout_check.h"

namespace qm::desktop::measuring_testing {

using namespace std::chrono_literals;

// The measuring host the checks ask: records each request and each end,
// and answers as the case says.
class RecordedHost final : public MeasuringHost {
 public:
  Result<void, std::string> start(const Request& request) override {
    std::function<void(const Request&)> react;
    {
      std::lock_guard lock(mu);
      started.push_back(request);
      if (refusal) return Err(*refusal);
      react = on_start;
    }
    cv.notify_all();
    if (react) react(request);
    return {};
  }
  void finish(const std::string& id, bool timed_out) override {
    std::lock_guard lock(mu);
    finished.emplace_back(id, timed_out);
    cv.notify_all();
  }
  bool wait_started(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return started.size() >= n; });
  }
  std::vector<Request> started_now() {
    std::lock_guard lock(mu);
    return started;
  }
  std::vector<std::pair<std::string, bool>> finished_now() {
    std::lock_guard lock(mu);
    return finished;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> started;
  std::vector<std::pair<std::string, bool>> finished;
  std::optional<std::string> refusal;
  std::function<void(const Request&)> on_start;
};

// Steady time that moves only when the test says.
class MovedClock final : public CheckClock {
 public:
  time_point now() const override { return time_point(std::chrono::milliseconds(ms_.load())); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline, const std::function<bool()>& done) override {
    while (!done()) {
      if (now() >= deadline) return false;
      cv.wait_for(lock, 1ms);
    }
    return true;
  }
  void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

 private:
  std::atomic<int64_t> ms_{0};
};

}  // namespace qm::desktop::measuring_testing
