// Counting replacements of the global operator new and delete.
#include "bench/allocation_peak.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};

void note_allocation(size_t n) {
  const size_t now = held.fetch_add(n) + n;
  size_t seen = peak.load();
  // A failed exchange reloads `seen`, so the loop ends once another thread has recorded a peak of
  // at least `now`.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  // Sixteen bytes rather than sizeof(size_t) keep malloc's 16-byte alignment on 64-bit platforms;
  // operator delete steps back as far to read the size.
  auto* block = static_cast<size_t*>(std::malloc(n + 16));
  if (!block) throw std::bad_alloc();
  *block = n;
  note_allocation(n);
  return reinterpret_cast<char*>(block) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* block = reinterpret_cast<size_t*>(static_cast<char*>(p) - 16);
  held.fetch_sub(*block);
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace qm::bench {

size_t start_peak() {
  const size_t now = held.load();
  peak.store(now);
  return now;
}

// 100 bytes held at the start and a high of 160 give 60.
size_t peak_since(size_t start) { return peak.load() - start; }

}  // namespace qm::bench
