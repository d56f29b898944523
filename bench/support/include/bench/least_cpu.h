// The least processor time of one call of a benchmark body over its
// iterations: on a shared machine the least is the call the other
// processes disturbed least, so it compares our code with its baseline
// better than the mean of wall-clock times does.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "bench/process_cpu.h"

namespace qm::bench {

template <class F>
double least_cpu_seconds(benchmark::State& state, F&& body) {
  double least = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const double start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    body();
    least = std::min(least, clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - start);
  }
  return least;
}

}  // namespace qm::bench
