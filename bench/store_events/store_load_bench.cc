// Appends under search load, on a real encrypted Store of 100,000 events in
// eight chats: eight writer threads append to chats of their own, first
// alone, then while two threads search and read whole chats without pause.
// The readers go through the Store as the program does (its read-only
// connection), and, for comparison, run the same reads on the read-write
// connection under the one store lock, as every read did before.
// Counters: "alone_per_s", "loaded_per_s", "ratio_to_alone" (appends under
// load over appends alone; aim at least 0.5), "one_lock_per_s" and
// "one_lock_ratio".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_chats.h"
#include "store/search_index.h"

namespace {

using namespace qm;
using namespace qm::store;

constexpr int kChats = 8;
constexpr int kAppendsEach = 250;

enum class Readers { none, reader_connection, one_lock };

// One round of the readers' work: the interface's search for a common word
// and for two letters, the model's search, and one whole chat.
void read_round(Store& store, Readers mode, int round) {
  const Uuid c = bench::chat(round % kChats);
  if (mode == Readers::reader_connection) {
    benchmark::DoNotOptimize(store.search_events(bench::kProject, "budget", 40));
    benchmark::DoNotOptimize(store.search_events(bench::kProject, "q3", 40));
    benchmark::DoNotOptimize(store.search_chat_text(bench::kProject, c, "budget regions",
                                                    std::nullopt, std::nullopt, 10));
    benchmark::DoNotOptimize(store.events_from(c, 0));
    return;
  }
  store.with_connection([&](Connection& db) {
    benchmark::DoNotOptimize(search_events(db, bench::kProject, "budget", 40));
    benchmark::DoNotOptimize(search_events(db, bench::kProject, "q3", 40));
    benchmark::DoNotOptimize(
        search_chat_text(db, bench::kProject, c, "budget regions", std::nullopt, std::nullopt, 10));
    benchmark::DoNotOptimize(events_from(db, c, 0));
    return 0;
  });
}

// Appends per second of the eight writers while the readers run `mode`,
// `each` appends each or as many as `budget` allows.
double appends_per_s(Store& store, Readers mode, int each = kAppendsEach,
                     std::chrono::seconds budget = std::chrono::seconds(60)) {
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  if (mode != Readers::none) {
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        for (int round = r; writing; round += 2) read_round(store, mode, round);
      });
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> appended{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kChats; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < each && std::chrono::steady_clock::now() - t0 < budget; ++i) {
        if (!store.append(bench::chat(w), core::events::AssistantText{"one more line of the reply"})
                 .ok())
          std::abort();
        ++appended;
      }
    });
  }
  for (auto& t : writers) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  writing = false;
  for (auto& t : readers) t.join();
  return appended / seconds;
}

void BM_AppendsUnderSearchLoad(benchmark::State& state) {
  // A copy of a store filled once and kept under the build tree.
  const auto filled = bench::CachedStore("load-100000", [](Store& s) {
                        bench::fill_side_by_side(s, kChats, 100000);
                      }).close();
  bench::TempStore db("load", filled);
  double alone = 0, loaded = 0, one_lock = 0;
  for (auto _ : state) {
    alone = appends_per_s(*db.store, Readers::none);
    loaded = appends_per_s(*db.store, Readers::reader_connection);
    // A tenth as many, for ten seconds at most: under the one lock they
    // come thirty to a thousand times slower (the writers wait on the
    // readers' turns), and the rate is what is compared.
    one_lock =
        appends_per_s(*db.store, Readers::one_lock, kAppendsEach / 10, std::chrono::seconds(10));
  }
  state.counters["alone_per_s"] = alone;
  state.counters["loaded_per_s"] = loaded;
  state.counters["ratio_to_alone"] = loaded / alone;
  state.counters["one_lock_per_s"] = one_lock;
  state.counters["one_lock_ratio"] = one_lock / alone;
}
BENCHMARK(BM_AppendsUnderSearchLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
