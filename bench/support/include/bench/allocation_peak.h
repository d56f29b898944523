// The most memory C++ allocations held at once during a measured call.
// Linking qm_bench_allocations replaces the global operator new and
// delete of the benchmark binary with counting ones (a small header in
// front of each block), so only the benchmarks that measure memory link
// it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace qm::bench {

// Bytes held now; the peak starts again from here.
size_t start_peak();
// The most held since start_peak() beyond what was held then.
size_t peak_since(size_t start);

// The row's peak as a ratio to the body's size, and its bytes processed.
inline void report_peak_per_body(benchmark::State& state, size_t peak_bytes, size_t body) {
  state.counters["peak_per_body"] = static_cast<double>(peak_bytes) / static_cast<double>(body);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
}

}  // namespace qm::bench
