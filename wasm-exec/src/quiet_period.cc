/*
 * Tracks how long nothing has happened, using at most one armed timer. Each begin() moves the
 * start of the period without arming again, and over(), called when the timer fires, either
 * reports the end or arms for the remainder.
 */
#include "wasm-exec/quiet_period.h"

#include <utility>

namespace qm::wasm {

QuietPeriod::QuietPeriod(Clock::duration length, std::function<Clock::time_point()> clock)
    : length_(length), clock_(std::move(clock)) {}

void QuietPeriod::set_timer(Timer timer, bool warm) {
  {
    std::lock_guard lock(mu_);
    timer_ = std::move(timer);
    armed_ = false;
  }
  if (warm) begin();
}

bool QuietPeriod::has_timer() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(timer_);
}

void QuietPeriod::begin() {
  Timer arm;
  {
    std::lock_guard lock(mu_);
    last_ = now();
    if (!timer_ || armed_) return;
    armed_ = true;
    arm = timer_;
  }
  arm(length_);  // outside the lock: a timer may call back at once
}

// With hold set the period never ends; a full length is armed instead. Without a timer it returns
// false.
bool QuietPeriod::over(bool hold) {
  Timer arm;
  Clock::duration rest{};
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (!timer_) return false;
    const Clock::duration quiet = now() - last_;
    if (!hold && quiet >= length_) return true;
    rest = hold ? length_ : length_ - quiet;
    armed_ = true;
    arm = timer_;
  }
  arm(rest);
  return false;
}

}  // namespace qm::wasm
