// Keeping the computer awake while a scheduled run goes: a login1 idle
// inhibitor lock ("idle", "Quenmoor", ..., "block") taken on the system bus
// and held until the guard is dropped, when its descriptor is closed. Only
// idle sleep is held off; the user can still suspend. A bus or a login1 that
// refuses is ignored: the run goes on without the lock.
//
// The lock is taken and held by a job on the runtime's elastic pool, never
// by the run's own thread, so a slow bus does not delay the run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/runtime.h"

namespace qm::desktop {

inline constexpr const char* kAwakeWhy = "A scheduled task is running";

// Dropping the guard lets the computer sleep again.
class AwakeGuard {
 public:
  AwakeGuard() = default;
  explicit AwakeGuard(std::shared_ptr<CancellationSource> release) : release_(std::move(release)) {}
  ~AwakeGuard() { reset(); }
  AwakeGuard(AwakeGuard&& other) noexcept = default;
  AwakeGuard& operator=(AwakeGuard&& other) noexcept {
    reset();
    release_ = std::move(other.release_);
    return *this;
  }
  void reset() {
    if (release_) release_->cancel();
    release_.reset();
  }

 private:
  std::shared_ptr<CancellationSource> release_;
};

// Takes the lock on the bus at `bus_address` (none: the system bus).
AwakeGuard keep_awake(Runtime& runtime,
                      const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace qm::desktop
