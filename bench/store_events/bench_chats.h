// The chats the store benchmarks are filled with: chat ids by number and one
// turn of eight events, one of them durable. Every 97th turn mentions a rare
// word the searches look for; every turn mentions a common one ("budget"),
// and every fourth reads "reports/q3.csv" (in a tool call, which is never a
// search hit).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/uuid.h"
#include "core/event.h"
#include "store/connection.h"
#include "store/event_json.h"
#include "store/event_log.h"
#include "store/migrations.h"
#include "store/search_index.h"
#include "store/store.h"

namespace qm::bench {

inline const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");

inline Uuid chat(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return *Uuid::parse(buf);
}

inline core::Event session_start() {
  return core::events::SessionStarted{kProject, "u", "v", "m", std::nullopt};
}

inline void append_turn(store::Connection& db, const Uuid& c, int turn, Instant& clock) {
  namespace ev = core::events;
  const bool rare = turn % 97 == 0;
  const std::string topic = rare ? "the zephyrine budget" : "the quarterly budget";
  const core::Event events[] = {
      ev::UserMessage{"Please look at " + topic + " for turn " + std::to_string(turn), {}},
      ev::AssistantText{"Reading the figures for " + topic + " now."},
      ev::ToolCall{"c" + std::to_string(turn), "read_file",
                   Json{{"path", "reports/q" + std::to_string(turn % 4) + ".csv"}}},
      ev::ToolResult{"c" + std::to_string(turn),
                     true,
                     Json{{"rows", 42}, {"text", "region,amount\nnorth,1200\n"}},
                     {}},
      ev::AssistantText{"The numbers for " + topic + " look steady across regions."},
      ev::Usage{1200, 300, 800, 0, 900, 1500},
      ev::AssistantText{"Anything else?"},
      ev::TurnEnded{core::TurnEndReason::complete},
  };
  for (const auto& e : events) {
    clock += std::chrono::milliseconds(10);
    // Inside a batch (a large fill) the commit makes the whole batch
    // durable, and the synchronous setting cannot change there.
    std::string body;
    store::encode_event_to(e, body);
    const bool durable = !db.in_transaction() && store::is_durable_kind(e);
    auto stored = store::insert_event_body(db, c, body, durable, clock);
    if (!stored.ok()) {
      std::fprintf(stderr, "%s\n", stored.error().full_text().c_str());
      std::abort();
    }
  }
}

// The benchmarks' store at `file`, opened with their fixed key.
inline std::shared_ptr<store::Store> open_bench_store(const std::filesystem::path& file) {
  keys::DatabaseKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  auto opened = store::Store::open(file, key);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().full_text().c_str());
    std::abort();
  }
  return *opened;
}

// A real encrypted Store in a folder of its own, removed afterwards.
struct TempStore {
  std::filesystem::path dir;
  std::shared_ptr<store::Store> store;
  // A fresh store, or one that begins as a copy of the closed store file
  // `from`.
  explicit TempStore(const std::string& name, const std::filesystem::path& from = {}) {
    dir = std::filesystem::temp_directory_path() /
          ("qm-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    if (!from.empty()) {
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file(from, dir / "events.db");
    }
    store = open_bench_store(dir / "events.db");
  }
  ~TempStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// A real encrypted Store kept between runs under the build tree (cache/
// beside the benchmark's executable), filled by `fill` on the first run
// only: a store of a million events takes minutes to fill. Its name holds
// the schema version, so that a schema change fills it afresh (in the
// layout that version makes, the store of the older one removed); a file left
// by a run cut short (no ".done" beside it) is filled afresh too. A
// benchmark that changes it calls `changing()` first and `restored()` once
// it has put back what it changed.
struct CachedStore {
  std::filesystem::path dir, done;
  std::shared_ptr<store::Store> store;
  CachedStore(const std::string& name, const std::function<void(store::Store&)>& fill) {
    const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string stem = name + "-schema" + std::to_string(store::kSchemaVersion);
    dir = here / "cache" / stem;
    done = here / "cache" / (stem + ".done");
    const bool filled = std::filesystem::exists(done);
    if (!filled) {
      std::filesystem::remove_all(dir);
      remove_other_versions(here / "cache", name + "-schema");
    }
    open();
    if (!filled) {
      std::fprintf(stderr, "filling the cached store %s (once)\n", dir.c_str());
      fill(*store);
      store.reset();
      open();
      restored();
    }
  }
  // The stores of this name kept for other schema versions: each is as large
  // as this one, and no run of this build reads them again.
  void remove_other_versions(const std::filesystem::path& cache, const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache, ec)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with(prefix) && entry.path() != dir && entry.path() != done)
        std::filesystem::remove_all(entry.path(), ec);
    }
  }
  void open() { store = open_bench_store(dir / "events.db"); }
  void changing() { std::filesystem::remove(done); }
  void restored() { std::ofstream(done) << "filled\n"; }
  // The store closed (its log checkpointed into the file), and the file.
  std::filesystem::path close() {
    store.reset();
    return dir / "events.db";
  }
};

// A chat of about `events` events (its start, then whole turns), as the
// chats of the store_events benchmark are.
inline void append_chat(store::Connection& db, const Uuid& c, int events, int& turn,
                        Instant& clock) {
  if (!store::append_event(db, c, session_start(), clock).ok()) std::abort();
  for (int i = 1; i + 8 <= events; i += 8) append_turn(db, c, turn++, clock);
}

// `events` events in `chats` chats of the project, one turn to each chat in
// turn (as chats that run side by side), in transactions of about 5,000
// events so that filling a large store takes seconds, not hours.
inline void fill_side_by_side(store::Store& s, int chats, int64_t events) {
  Instant clock{std::chrono::seconds(1767225600)};
  auto done = s.immediate([&](store::Connection& db) -> Result<void, store::StoreError> {
    for (int c = 0; c < chats; ++c) {
      if (!store::append_event(db, chat(c), session_start(), clock).ok()) std::abort();
    }
    return {};
  });
  if (!done.ok()) std::abort();
  int64_t written = chats;
  int turn = 0;
  while (written < events) {
    auto batch = s.immediate([&](store::Connection& db) -> Result<void, store::StoreError> {
      for (int i = 0; i < 80 && written < events; ++i, ++turn) {
        for (int c = 0; c < chats && written < events; ++c, written += 8)
          append_turn(db, chat(c), turn, clock);
      }
      return {};
    });
    if (!batch.ok()) std::abort();
  }
}

// Deleting chats as Store::delete_session does (one immediate transaction:
// the DELETE, its triggers and the note of the purge due) against the bare
// DELETE of another chat's events in a transaction of its own, alternating
// between the two, each chat `chat_at(k)` deleted once; then the purge
// that follows, off the user's way, step by step as Store runs it.
// `immediate(f)` runs f(Connection&) in an immediate transaction.
// Counters: "delete_ms", "bare_ms", "ratio_to_delete_alone" (the aim),
// "purge_ms" (all its steps) and "longest_purge_step_ms" (the longest that
// an append may wait behind it).
template <class Immediate, class ChatAt>
void measure_deletes(benchmark::State& state, Immediate&& immediate, ChatAt&& chat_at) {
  using Clock = std::chrono::steady_clock;
  double full_s = 0, bare_s = 0;
  int k = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto deleted =
        immediate([&](store::Connection& db) { return store::delete_session(db, chat_at(k)); });
    if (!deleted.ok() || !*deleted) std::abort();
    const auto t1 = Clock::now();
    auto bare = immediate([&](store::Connection& db) -> Result<bool, store::StoreError> {
      auto stmt = db.prepare("DELETE FROM events WHERE session_id = ?1");
      if (!stmt.ok()) return Err(std::move(stmt).error());
      stmt->bind(1, chat_at(k + 1).text());
      if (auto done = stmt->run(); !done.ok()) return Err(std::move(done).error());
      return db.changes() > 0;
    });
    if (!bare.ok() || !*bare) std::abort();
    const auto t2 = Clock::now();
    k += 2;
    full_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  double purge_s = 0, longest_s = 0;
  for (bool more = true; more;) {
    const auto t0 = Clock::now();
    auto step = immediate([](store::Connection& db) {
      return store::purge_search_indexes_step(db, store::kPurgePagesPerStep);
    });
    if (!step.ok()) std::abort();
    more = *step;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    purge_s += s;
    longest_s = std::max(longest_s, s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["delete_ms"] = full_s / n * 1000;
  state.counters["bare_ms"] = bare_s / n * 1000;
  state.counters["ratio_to_delete_alone"] = bare_s > 0 ? full_s / bare_s : 0;
  state.counters["purge_ms"] = purge_s * 1000;
  state.counters["longest_purge_step_ms"] = longest_s * 1000;
}

}  // namespace qm::bench
