// Keeping the computer awake while a scheduled run goes: a login1 idle
// inhibitor lock ("idle", "Quenmoor", ..., "block") taken on the system bus
// and, where GNOME's session manager runs, its inhibitor for suspend and
// idle on the session bus (GNOME's power manager suspends an idle session by
// those alone). Both are held until the guard is dropped: the lock's
// descriptor is closed and the inhibitor's cookie handed back. A bus or a
// service that refuses is ignored: the run goes on without it.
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
// The session manager's inhibitor flags asked for: suspend and idle.
inline constexpr unsigned kSessionInhibitSuspend = 4;
inline constexpr unsigned kSessionInhibitIdle = 8;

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

// Takes both on the bus at `bus_address` (tests); none: login1's on the
// system bus and the session manager's on the session bus.
AwakeGuard keep_awake(Runtime& runtime,
                      const std::optional<std::string>& bus_address = std::nullopt);

}  // namespace qm::desktop
