/*
 * Keeps at most one ping out, aged from the look that asked for it.
 */
#include "page_watchdog.h"

namespace qm::desktop {

PageWatchdog::Step PageWatchdog::look(Clock::time_point now) {
  if (!out_since_) {
    ++sent_;
    out_since_ = now;
    return Step::ping;
  }
  if (now - *out_since_ >= limits_.late) return Step::reload;
  return Step::wait;
}

void PageWatchdog::answered(uint64_t id) {
  // After a reload sent_ still matches the void ping, so out_since_ is checked too.
  if (out_since_ && id == sent_) out_since_.reset();
}

void PageWatchdog::reloaded() {
  out_since_.reset();
  ++reloads_;
}

}  // namespace qm::desktop
