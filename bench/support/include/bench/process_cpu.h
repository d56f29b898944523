// Processor time for benchmarks whose work runs partly in child processes
// (a sandbox sidecar and its keeper): on a shared machine wall-clock time
// says more about the neighbours than about the code measured.
#pragma once

#include <time.h>

namespace qm::bench {

// Seconds on `clock` (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID...).
double clock_seconds(clockid_t clock);

// Processor seconds (user and system) that every living process below this
// one has used, found by walking /proc's parent links, each read from its
// process clock to the nanosecond (clock ticks when that clock cannot be
// read); this process itself is not counted. A process that has ended
// and been reaped no longer counts, so read it around calls whose child
// processes outlive them. The walk is this process's own time: read its
// own clock outside the walk.
double descendants_cpu_seconds();

}  // namespace qm::bench
