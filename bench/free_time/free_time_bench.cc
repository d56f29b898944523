// The free-slot search against the work it cannot avoid: merging 15,000
// busy intervals over 62 days and seeking the slots in Europe/Berlin,
// against a stable sort of the same intervals alone (aim: at most 2x). The
// counter "ratio_to_sort" is our time over the sort's, each the least
// processor time of one call over the iterations. The busy times leave
// gaps only in the last days, so the day loop walks the whole range.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "bench/least_cpu.h"
#include "mail/free_time.h"

namespace {

using qm::mail::BusyInterval;
using qm::mail::Instant;

const qm::mail::CalendarRange kRange{Instant(std::chrono::hours(24 * 20089)),
                                     Instant(std::chrono::hours(24 * (20089 + 62)))};

std::vector<BusyInterval> busy_intervals() {
  std::mt19937_64 random(7);
  std::vector<BusyInterval> busy;
  const auto span = kRange.end - kRange.start - std::chrono::hours(24 * 3);
  std::uniform_int_distribution<int64_t> offset(0, span.count());
  std::uniform_int_distribution<int64_t> minutes(15, 180);
  for (int i = 0; i < 15'000; ++i) {
    const Instant start = kRange.start + std::chrono::nanoseconds(offset(random));
    busy.push_back({start, start + std::chrono::minutes(minutes(random))});
  }
  return busy;
}

double g_search = 0;

void BM_FreeSlotSearch(benchmark::State& state) {
  const auto busy = busy_intervals();
  const auto zone = qm::mail::find_zone("Europe/Berlin");
  if (!zone.ok()) {
    state.SkipWithError(zone.error().c_str());
    return;
  }
  g_search = qm::bench::least_cpu_seconds(state, [&] {
    auto slots = qm::mail::find_free_slots(qm::mail::merge_busy(busy), kRange,
                                           std::chrono::minutes(30), **zone);
    benchmark::DoNotOptimize(slots);
  });
}

void BM_StableSortAlone(benchmark::State& state) {
  const auto busy = busy_intervals();
  const double base = qm::bench::least_cpu_seconds(state, [&] {
    auto copy = busy;
    std::stable_sort(copy.begin(), copy.end(), [](const BusyInterval& a, const BusyInterval& b) {
      return a.start < b.start;
    });
    benchmark::DoNotOptimize(copy);
  });
  state.counters["ratio_to_sort"] = base > 0 ? g_search / base : 0;
}

BENCHMARK(BM_FreeSlotSearch)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_StableSortAlone)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
