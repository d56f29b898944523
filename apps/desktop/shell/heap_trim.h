// When and how the window's process hands its freed heap back to the
// system. Work (the start, a chat opened and closed) frees much of what it
// allocated, but the allocator keeps the freed pages for the next
// allocation, resident in a process that then sits in the tray all day. So
// once the page has been quiet a while after something happened, the heap
// is trimmed, once: a quiet process is not trimmed again until something
// happens. Only the decision lives here, on the caller's clock; the shell
// trims. Used on the main thread only.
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

// The process's heap policy, so that what is freed does not stay resident
// and a trim can hand back the rest. The C library's allocator keeps, at
// the end of each of its heaps, free space up to twice the largest buffer
// lately freed (to 64 MB), and its trim never touches that space in the
// heaps of threads other than the main one: a read of a long chat on the
// runtime's threads left MBs resident there for good. So buffers from a
// fixed size on are mapped on their own and unmapped when freed, and a
// heap's free end beyond that size goes back when the freeing makes it.
// Threads share a few heaps: the program's threads mostly wait, but the
// store's reads run on several at once, and one heap for all of them
// slowed a long chat's read threefold. A policy of the whole process: call
// first thing in `main`, before any thread starts.
void set_heap_policy();

// Hands the allocator's free pages back to the system; no effect where the
// C library has no such call.
void trim_heap();

}  // namespace qm::desktop
