// The searches at a user's scale: a real encrypted Store of 1,000,000 events
// in eight chats that ran side by side (125,000 events each), and forty
// chats of 200 events beside them, read through the Store as the interface
// and the model do. Aims: every search under 50 ms, a common-word search of
// the chats' text under 16 ms, and a whole long chat read under 50 ms (as
// exports, summaries and a chat reopened from the top read it). Counters:
// "ms" (one call) and "ratio_to_aim" (ms over 50). And deleting one of the short chats
// (bench::measure_deletes; aim: under a second, and at most 3x the bare
// delete). The store is filled once and kept under the build tree
// (bench::CachedStore).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "base/runtime.h"
#include "bench_chats.h"

namespace {

using namespace qm;
using namespace qm::store;

constexpr double kAimMs = 50;
constexpr int kShortChats = 40;
constexpr int kShortChatEvents = 200;

Uuid short_chat(int k) { return bench::chat(1000 + k); }

// Chat k is the same whenever it is appended: its turns and times follow
// from k.
void append_short_chats(Store& s, int first, int count) {
  auto done = s.immediate([&](Connection& db) -> Result<void, StoreError> {
    for (int k = first; k < first + count; ++k) {
      Instant clock{std::chrono::seconds(1767225600 + 86400 * 30 + 3600 * k)};
      int turn = k * (kShortChatEvents / 8);
      bench::append_chat(db, short_chat(k), kShortChatEvents, turn, clock);
    }
    return {};
  });
  if (!done.ok()) std::abort();
}

// The program's worker pools, sized as the program sizes them; the store is
// lent them as the program lends them.
Runtime& runtime() {
  static Runtime pools;
  return pools;
}

bench::CachedStore& cached() {
  static std::unique_ptr<bench::CachedStore> db;
  if (!db) {
    runtime();
    db = std::make_unique<bench::CachedStore>("million-v1", [](Store& s) {
      bench::fill_side_by_side(s, 8, 1000000);
      append_short_chats(s, 0, kShortChats);
    });
    db->store->lend_workers(
        [](std::function<void()> job) { return runtime().spawn(std::move(job)); });
  }
  return *db;
}

Store& million() { return *cached().store; }

void measure(benchmark::State& state, const std::function<size_t(Store&)>& call) {
  Store& store = million();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(store));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double ms = total / static_cast<double>(state.iterations()) * 1000;
  state.counters["ms"] = ms;
  state.counters["ratio_to_aim"] = ms / kAimMs;
}

size_t search(Store& store, const char* query, bool expect_hits) {
  auto hits = store.search_events(bench::kProject, query, 40);
  if (!hits.ok() || (expect_hits && hits->empty())) std::abort();
  return hits->size();
}

void BM_SearchCommonWord(benchmark::State& state) {
  measure(state, [](Store& s) { return search(s, "budget", true); });
}
BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond);

void BM_SearchTwoLetters(benchmark::State& state) {
  measure(state, [](Store& s) { return search(s, "et", true); });
}
BENCHMARK(BM_SearchTwoLetters)->Unit(benchmark::kMillisecond);

void BM_SearchRarePhrase(benchmark::State& state) {
  measure(state, [](Store& s) { return search(s, "zephyrine budget", true); });
}
BENCHMARK(BM_SearchRarePhrase)->Unit(benchmark::kMillisecond);

// Two letters that no searchable text holds ("q3" is only in the tool calls'
// paths): only a scan of every body can tell.
void BM_SearchTwoLettersNowhere(benchmark::State& state) {
  measure(state, [](Store& s) { return search(s, "q3", false); });
}
BENCHMARK(BM_SearchTwoLettersNowhere)->Unit(benchmark::kMillisecond)->Iterations(3);

size_t chat_text(Store& store, const char* query) {
  auto hits = store.search_chat_text(bench::kProject, bench::chat(0), query, std::nullopt,
                                     std::nullopt, 10);
  if (!hits.ok() || hits->empty()) std::abort();
  return hits->size();
}

void BM_ChatTextCommonWords(benchmark::State& state) {
  measure(state, [](Store& s) { return chat_text(s, "budget regions"); });
}
BENCHMARK(BM_ChatTextCommonWords)->Unit(benchmark::kMillisecond);

void BM_ChatTextRareWord(benchmark::State& state) {
  measure(state, [](Store& s) { return chat_text(s, "zephyrine"); });
}
BENCHMARK(BM_ChatTextRareWord)->Unit(benchmark::kMillisecond);

void BM_OpenLongChat(benchmark::State& state) {
  measure(state, [](Store& s) {
    auto events = s.events_from(bench::chat(3), 0);
    if (!events.ok() || events->size() < 100000) std::abort();
    return events->size();
  });
}
BENCHMARK(BM_OpenLongChat)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the interface reads first when it opens that chat by pages: its
// newest 200 events.
void BM_OpenLongChatLastPage(benchmark::State& state) {
  measure(state, [](Store& s) {
    auto page = s.events_before(bench::chat(3), std::nullopt, 200);
    if (!page.ok() || page->events.size() != 200 || !page->older_than) std::abort();
    return page->events.size();
  });
}
BENCHMARK(BM_OpenLongChatLastPage)->Unit(benchmark::kMillisecond);

// The short chats deleted are put back afterwards, so that the kept store
// stays as it was filled.
void BM_DeleteChat1M(benchmark::State& state) {
  auto& db = cached();
  db.changing();
  bench::measure_deletes(
      state, [&](auto&& f) { return db.store->immediate(f); }, short_chat);
  append_short_chats(*db.store, 0, 2 * static_cast<int>(state.iterations()));
  db.restored();
}
BENCHMARK(BM_DeleteChat1M)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
