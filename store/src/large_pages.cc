/*
 * Narrows a byte range to the whole pages inside it and hands those to madvise, asking for 2 MiB
 * pages or for early faults; where the platform lacks the advice, both functions do nothing.
 */
#include "large_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qm::store {

void advise_large_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  constexpr size_t kWorthIt = size_t{8} << 20;
  if (data == nullptr || bytes < kWorthIt) return;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // Rounds the start up and the end down: 8 MiB starting 1 MiB past a boundary keeps 6 MiB, three
  // large pages.
  const uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
  if (last <= first) return;
  // A refusal (no transparent huge pages here) leaves the small pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void fault_in(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last = (begin + bytes) & ~(page - 1);
  // A range that holds no whole page ends here, before last - first could wrap around as unsigned.
  if (data == nullptr || last <= first) return;
  // A refusal (an older kernel) leaves the faults to the move.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace qm::store
