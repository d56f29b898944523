// Appending chat events and searching them, on the encrypted database and on
// plain SQLite with the same schema (the store's migrations), triggers and
// pragmas (the anchor), at
// 10,000 and 100,000 events. Counters: "events_per_s" for appends, and for
// the searches the time per search ("search_ms", encrypted) with
// "ratio_to_plain", the encrypted time over the plain one, so both the cost
// of the codec and the growth with the size of the log are visible. The
// searches run with the page cache of the store's reader (32 MiB), as the
// store's searches do; "cold_search_ms" is the same search once that cache
// was emptied (as a write by the other connection empties it), and
// "pages_read" the pages a search read from the file (encrypted).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_chats.h"
#include "store/codec.h"
#include "store/event_log.h"
#include "store/migrations.h"
#include "store/search_index.h"

namespace {

using namespace qm;
using namespace qm::store;
namespace ev = core::events;

using bench::append_turn;
using bench::chat;
using bench::kProject;

void must(Connection& db, const std::string& sql) {
  if (auto done = db.execute(sql); !done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().full_text().c_str());
    std::abort();
  }
}

// One database file with the store's own schema (its migrations) and
// pragmas, encrypted by the store's codec or plain.
struct Database {
  std::string path;
  std::unique_ptr<Connection> db;
  sqlite3* raw = nullptr;
  Database(bool encrypted, const std::string& name) {
    path = (std::filesystem::temp_directory_path() /
            ("qm-events-bench-" + std::to_string(::getpid()) + "-" + name))
               .string();
    std::filesystem::remove(path);
    codec::register_vfs();
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        encrypted ? codec::kVfsName : nullptr) != SQLITE_OK) {
      std::abort();
    }
    db = std::make_unique<Connection>(raw);
    if (encrypted) {
      std::array<uint8_t, 32> key{};
      for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
      if (!codec::apply_key(raw, key).ok()) std::abort();
    }
    must(*db,
         "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON; "
         "PRAGMA temp_store = MEMORY;");
    if (!run_migrations(*db, store_migrations(), kSchemaVersion).ok()) std::abort();
  }
  ~Database() {
    db.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
};

constexpr int kEventsPerChat = 200;

void fill(Connection& db, int64_t events) {
  Instant clock{std::chrono::seconds(1767225600)};
  int turn = 0;
  for (int64_t done = 0, n = 0; done < events; ++n) {
    const Uuid c = chat(static_cast<int>(n));
    if (!append_event(db, c, bench::session_start(), clock).ok()) std::abort();
    ++done;
    for (int i = 1; i + 8 <= kEventsPerChat && done < events; i += 8, done += 8)
      append_turn(db, c, turn++, clock);
  }
}

void BM_Append(benchmark::State& state) {
  const int64_t events = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Database>(state.range(1) == 0, "append");
    state.ResumeTiming();
    fill(*db->db, events);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(1) == 0 ? "encrypted" : "plain");
}
BENCHMARK(BM_Append)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Filled databases, one per size and kind, kept for all search benchmarks.
Database& filled(int64_t events, bool encrypted) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<Database>> cache;
  auto& slot = cache[{events, encrypted}];
  if (!slot) {
    slot = std::make_unique<Database>(encrypted,
                                      std::to_string(events) + (encrypted ? "-enc" : "-plain"));
    fill(*slot->db, events);
    must(*slot->db, "PRAGMA cache_size = -32768");  // the store's reader's
  }
  return *slot;
}

template <class F>
void compare(benchmark::State& state, F search) {
  Database& enc = filled(state.range(0), true);
  Database& plain = filled(state.range(0), false);
  double enc_s = 0, plain_s = 0, cold_s = 0;
  int misses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_db_release_memory(enc.raw);
    int high = 0;
    sqlite3_db_status(enc.raw, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    const auto c0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(search(*enc.db));
    cold_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    sqlite3_db_status(enc.raw, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 1);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(search(*enc.db));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(search(*plain.db));
    const auto t2 = std::chrono::steady_clock::now();
    enc_s += std::chrono::duration<double>(t1 - t0).count();
    plain_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cold_search_ms"] = cold_s / n * 1000;
  state.counters["pages_read"] = misses;
  state.counters["search_ms"] = enc_s / n * 1000;
  state.counters["plain_ms"] = plain_s / n * 1000;
  state.counters["ratio_to_plain"] = plain_s > 0 ? enc_s / plain_s : 0;
}

void BM_SearchEvents(benchmark::State& state) {
  compare(state, [](Connection& db) {
    auto hits = search_events(db, kProject, "zephyrine", 40);
    if (!hits.ok() || hits->empty()) std::abort();
    return hits->size();
  });
}
BENCHMARK(BM_SearchEvents)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SearchEventsShortQuery(benchmark::State& state) {
  compare(state, [](Connection& db) {
    auto hits = search_events(db, kProject, "q3", 40);
    if (!hits.ok()) std::abort();
    return hits->size();
  });
}
BENCHMARK(BM_SearchEventsShortQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SearchChatText(benchmark::State& state) {
  compare(state, [](Connection& db) {
    auto hits = search_chat_text(db, kProject, chat(999999), "zephyrine budget", std::nullopt,
                                 std::nullopt, 10);
    if (!hits.ok() || hits->empty()) std::abort();
    return hits->size();
  });
}
BENCHMARK(BM_SearchChatText)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One model step's read of a 2,000-event chat (its rows decoded as they are
// read, all of it under the store's lock) against one append. Counters:
// "read_ms", "append_ms" and "ratio_to_append" (the read over the append).
void BM_ReadChat(benchmark::State& state) {
  static std::unique_ptr<Database> db;
  const Uuid c = chat(424242);
  static Instant clock{std::chrono::seconds(1767225600)};
  if (!db) {
    db = std::make_unique<Database>(true, "read");
    for (int turn = 0; turn < 250; ++turn) append_turn(*db->db, c, turn, clock);
  }
  double read_s = 0, append_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto events = events_from(*db->db, c, 0);
    if (!events.ok() || events->size() < 2000) std::abort();
    const auto t1 = std::chrono::steady_clock::now();
    clock += std::chrono::milliseconds(10);
    if (!append_event(*db->db, chat(424243), ev::AssistantText{"one more line of the reply"}, clock)
             .ok())
      std::abort();
    const auto t2 = std::chrono::steady_clock::now();
    read_s += std::chrono::duration<double>(t1 - t0).count();
    append_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = read_s / n * 1000;
  state.counters["append_ms"] = append_s / n * 1000;
  state.counters["ratio_to_append"] = append_s > 0 ? read_s / append_s : 0;
}
BENCHMARK(BM_ReadChat)->Unit(benchmark::kMillisecond);

// Deleting one chat of a 100,000-event store (bench::measure_deletes).
void BM_DeleteChat(benchmark::State& state) {
  static std::unique_ptr<Database> db;
  static int next = 0;
  if (!db) {
    db = std::make_unique<Database>(true, "delete");
    fill(*db->db, 100000);
  }
  bench::measure_deletes(
      state,
      [&](auto&& f) { return db->db->transaction("BEGIN IMMEDIATE", [&] { return f(*db->db); }); },
      [&](int k) { return chat(next + k); });
  next += 2 * static_cast<int>(state.iterations());
}
BENCHMARK(BM_DeleteChat)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
