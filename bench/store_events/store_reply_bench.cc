// A streamed reply as the chat log stores it: 5,000 text deltas, each its own
// append (one commit), into a fresh chat of a real encrypted Store that
// already holds 20,000 events in eight chats, then the turn's end. Counters:
// "us_per_delta" in processor time, "wall_us_per_delta" (which also holds
// the waits for the disk, the syncs of the checkpoints among them), "frames_per_delta" (WAL frames,
// that is pages, each delta's commit writes), and the same two for the turn's end. The 500-delta
// run is for callgrind: --toggle-collect='*append_deltas*' counts the deltas' instructions alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "bench_chats.h"

namespace {

using namespace qm;
using namespace qm::store;
namespace ev = core::events;

// WAL frames written by the store's commits, counted by a WAL hook that
// also checkpoints at the connection's own threshold, as SQLite's default
// hook does.
struct FrameCount {
  int threshold = 1000;
  int last = 0;
  int64_t frames = 0;
};

int count_frames(void* data, sqlite3* db, const char* name, int in_wal) {
  auto* count = static_cast<FrameCount*>(data);
  count->frames += in_wal > count->last ? in_wal - count->last : in_wal;
  count->last = in_wal;
  if (count->threshold > 0 && in_wal >= count->threshold) {
    sqlite3_wal_checkpoint(db, name);
    count->last = 0;
  }
  return SQLITE_OK;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Kept out of line so that callgrind can count it alone.
[[gnu::noinline]] void append_deltas(Store& store, const Uuid& chat, int64_t deltas) {
  for (int64_t i = 0; i < deltas; ++i) {
    if (!store.append_event(chat, ev::AssistantText{"word "}).ok()) std::abort();
  }
}

void BM_ReplyDeltas(benchmark::State& state) {
  const int64_t deltas_per_reply = state.range(0);
  bench::TempStore db("reply");
  bench::fill_side_by_side(*db.store, 8, 20000);
  FrameCount count;
  db.store->with_connection([&](Connection& c) {
    auto limit = c.prepare("PRAGMA wal_autocheckpoint");
    if (limit.ok() && *limit->step()) count.threshold = static_cast<int>(*limit->integer(0));
    sqlite3_wal_hook(c.raw(), count_frames, &count);
    return 0;
  });
  int n = 100;
  double delta_s = 0, end_s = 0, wall_s = 0;
  int64_t delta_frames = 0, end_frames = 0, replies = 0;
  for (auto _ : state) {
    const Uuid c = bench::chat(n++);
    if (!db.store->append(c, bench::session_start()).ok()) std::abort();
    if (!db.store->append(c, ev::UserMessage{"Write me a long answer", {}}).ok()) std::abort();
    const int64_t f0 = count.frames;
    const double t0 = cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    append_deltas(*db.store, c, deltas_per_reply);
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double t1 = cpu_seconds();
    const int64_t f1 = count.frames;
    if (!db.store->append(c, ev::TurnEnded{core::TurnEndReason::complete}).ok()) std::abort();
    end_s += cpu_seconds() - t1;
    end_frames += count.frames - f1;
    delta_s += t1 - t0;
    delta_frames += f1 - f0;
    ++replies;
  }
  const double deltas = static_cast<double>(replies * deltas_per_reply);
  state.counters["us_per_delta"] = delta_s / deltas * 1e6;
  state.counters["wall_us_per_delta"] = wall_s / deltas * 1e6;
  state.counters["frames_per_delta"] = static_cast<double>(delta_frames) / deltas;
  state.counters["turn_end_ms"] = end_s / static_cast<double>(replies) * 1e3;
  state.counters["turn_end_frames"] =
      static_cast<double>(end_frames) / static_cast<double>(replies);
}
BENCHMARK(BM_ReplyDeltas)
    ->Arg(5000)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
