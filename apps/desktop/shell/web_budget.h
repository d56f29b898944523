// The memory budget WebKit's processes are told, and where in it they act.
// Each process measures its own dirty memory (anonymous pages, heap and
// stacks) at each poll; from a third of its limit on it drops its caches
// and hands its free heap back, from half of it it also collects garbage
// at once; it is never ended for it. The web process's budget is set so
// that the page at rest sits below the first mark, and the page after an
// ordinary session (a long chat read and left, sandbox runs, a document
// previewed: caches and a heap that only grew) above it, but below the
// second, so that what is let go after use is the caches, not a full
// collection at every poll.
#pragma once

namespace qm::desktop {

struct MemoryBudget {
  unsigned limit_mb;
  // The marks, as fractions of the limit (WebKit's own defaults).
  static constexpr double kLetsGoFrom = 0.33;
  static constexpr double kCollectsFrom = 0.5;

  constexpr double lets_go_from_mb() const { return limit_mb * kLetsGoFrom; }
  constexpr double collects_from_mb() const { return limit_mb * kCollectsFrom; }
};

inline constexpr MemoryBudget kWebProcessBudget{200};
inline constexpr MemoryBudget kNetworkProcessBudget{100};

}  // namespace qm::desktop
