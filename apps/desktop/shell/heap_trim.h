// When the window's process hands its freed heap back to the system. Work
// (the start, a chat opened and closed) frees much of what it allocated,
// but the allocator keeps the freed pages for the next allocation, resident
// in a process that then sits in the tray all day. So once the page has
// been quiet a while after something happened, the heap is trimmed, once:
// a quiet process is not trimmed again until something happens. Only the
// decision lives here, on the caller's clock; the shell trims. Used on the
// main thread only.
#pragma once

#include <chrono>
#include <optional>

namespace qm::desktop {

class HeapTrimWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{10000};

  HeapTrimWait() = default;
  explicit HeapTrimWait(std::chrono::milliseconds quiet) : quiet_(quiet) {}

  // Something happened that may free memory when it is over (the page sent
  // a message).
  void busy(Clock::time_point now) { last_busy_ = now; }
  // At each look: true when something happened since the last trim and
  // nothing for `quiet` since; the trim is then taken as done.
  bool due(Clock::time_point now);

 private:
  std::chrono::milliseconds quiet_ = kQuiet;
  std::optional<Clock::time_point> last_busy_;  // since the last trim, when anything
};

// Hands the allocator's free pages back to the system; no effect where the
// C library has no such call.
void trim_heap();

}  // namespace qm::desktop
