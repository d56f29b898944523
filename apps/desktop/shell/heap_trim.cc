#include "heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qm::desktop {

bool HeapTrimWait::due(Clock::time_point now) {
  if (!last_busy_ || now - *last_busy_ < quiet_) return false;
  last_busy_.reset();
  return true;
}

void set_heap_policy() {
#if defined(__GLIBC__)
  constexpr int kArenas = 4;
  constexpr int kKeptAtMost = 256 * 1024;  // bytes
  mallopt(M_ARENA_MAX, kArenas);
  // Either setting also stops the allocator raising both as it goes.
  mallopt(M_MMAP_THRESHOLD, kKeptAtMost);
  mallopt(M_TRIM_THRESHOLD, kKeptAtMost);
#endif
}

void trim_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qm::desktop
