// The monotonic clock the turn loop measures reply latency and text batching
// with. Tests swap in a clock they move by hand. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>

namespace qm::core {

using Instant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

// The process's steady clock, shared.
std::shared_ptr<MonotonicClock> steady_clock();

}  // namespace qm::core
