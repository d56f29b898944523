// The most memory C++ allocations held at once during a measured call.
// Linking qm_bench_allocations replaces the global operator new and
// delete of the benchmark binary with counting ones (a small header in
// front of each block), so only the benchmarks that measure memory link
// it.
#pragma once

#include <cstddef>

namespace qm::bench {

// Bytes held now; the peak starts again from here.
size_t start_peak();
// The most held since start_peak() beyond what was held then.
size_t peak_since(size_t start);

}  // namespace qm::bench
