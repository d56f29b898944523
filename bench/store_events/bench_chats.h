// The chats the store benchmarks are filled with: chat ids by number and one
// turn of eight events, one of them durable. Every 97th turn mentions a rare
// word the searches look for; every turn mentions a common one ("budget"),
// and every fourth reads "reports/q3.csv" (in a tool call, which is never a
// search hit).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/uuid.h"
#include "core/event.h"
#include "store/connection.h"
#include "store/event_json.h"
#include "store/event_log.h"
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

// A real encrypted Store in a folder of its own, removed afterwards.
struct TempStore {
  std::filesystem::path dir;
  std::shared_ptr<store::Store> store;
  explicit TempStore(const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("qm-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    keys::DatabaseKey key;
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
    auto opened = store::Store::open(dir / "events.db", key);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.error().full_text().c_str());
      std::abort();
    }
    store = *opened;
  }
  ~TempStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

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

}  // namespace qm::bench
