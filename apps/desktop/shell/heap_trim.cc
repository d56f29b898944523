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

void trim_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qm::desktop
