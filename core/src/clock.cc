/*
 * Supplies one process-wide monotonic clock, created on first use and shared by its callers
 * through the same pointer.
 */
#include "core/clock.h"

namespace qm::core {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<MonotonicClock> steady_clock() {
  static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace qm::core
