// A whole chat's read decodes its rows in batches, on threads lent to the
// store or on the reading thread: whoever decodes them, the events, their
// order and the read's failure are those of a read one row at a time.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../src/chat_read.h"
#include "base/log.h"
#include "base/runtime.h"
#include "chat_fixtures.h"
#include "feature_db.h"
#include "store/event_json.h"
#include "store/event_log.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::chat_read_test {
namespace {

using namespace qm::store::testing;

const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kChat = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");
const Instant kStart = *parse_rfc3339("2025-03-01T09:00:00Z");
// Several batches' worth, the last one part full.
constexpr int kEvents = 4500;

core::Event event_at(int k) { return varied_event(kProject, k); }

Db chat_db() {
  auto db = open_db();
  exec_or_fail(db.get(), "BEGIN");
  // In one transaction, where no append may sync on its own.
  for (int k = 0; k < kEvents; ++k) {
    std::string body;
    encode_event_to(event_at(k), body);
    auto r = insert_event_body(db.get(), kChat, body, /*durable=*/false,
                               kStart + std::chrono::milliseconds(k));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
  }
  exec_or_fail(db.get(), "COMMIT");
  return db;
}

void replace_body(Connection& db, int64_t seq, const std::string& body) {
  auto stmt = db.prepare("UPDATE events SET body=?1 WHERE session_id=?2 AND seq=?3");
  ASSERT_TRUE(stmt.ok());
  stmt->bind(1, body).bind(2, kChat.text()).bind(3, seq);
  ASSERT_TRUE(stmt->run().ok());
}

void expect_chat_from(const std::vector<core::StoredEvent>& events, int64_t first_seq,
                      const std::string& lending) {
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents - first_seq + 1)) << lending;
  for (size_t i = 0; i < events.size(); ++i) {
    const int k = static_cast<int>(first_seq - 1 + static_cast<int64_t>(i));
    const auto& e = events[i];
    ASSERT_EQ(e.seq, k + 1) << lending;
    ASSERT_EQ(e.session_id, kChat) << lending;
    ASSERT_EQ(e.ts, kStart + std::chrono::milliseconds(k)) << lending << " at " << e.seq;
    ASSERT_EQ(e.schema_version, 1) << lending;
    ASSERT_FALSE(e.parent_seq) << lending;
    ASSERT_EQ(e.event, event_at(k)) << lending << " at " << e.seq;
  }
}

TEST(ChatRead, AWholeChatReadsTheSameWhoeverDecodesIt) {
  auto db = chat_db();
  for (const auto& lending : lendings()) {
    // From the top, from inside the first batch, across a batch's edge, its
    // last event alone, and past the end.
    for (int64_t first : {int64_t{0}, int64_t{7}, int64_t{2049}, int64_t{kEvents}}) {
      const size_t jobs = lending.run([&](const Workers& workers) {
        auto events = events_from(db.get(), kChat, first, workers);
        ASSERT_TRUE(events.ok()) << events.error().full_text();
        expect_chat_from(*events, std::max<int64_t>(first, 1), lending.name);
      });
      // Every full batch but the one the reader takes last is offered.
      if (first == 0 && lending.name != "none" && lending.name != "refused") {
        EXPECT_GE(jobs, 1u) << lending.name;
      }
    }
    lending.run([&](const Workers& workers) {
      auto none = events_from(db.get(), kChat, kEvents + 1, workers);
      ASSERT_TRUE(none.ok());
      EXPECT_TRUE(none->empty());
    });
  }
}

std::string unreadable(int64_t seq) {
  return "Part of this chat (event " + std::to_string(seq) +
         ") was saved in a form this version of Quenmoor cannot read. Update Quenmoor to open it.";
}

TEST(ChatRead, TheFirstFailureInRowOrderFailsTheRead) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> bodies;  // rows made unreadable
    std::vector<int64_t> bad_versions;                    // rows whose column does not read
    std::string headline;  // empty: the read succeeds without the unreadable rows
  };
  const std::string harmless = R"({"type":"from_a_later_version"})";
  const std::string critical = R"({"type":"tool_call","id":1})";
  const Case cases[] = {
      {"one critical row in the last batch", {{4300, critical}}, {}, unreadable(4300)},
      {"two, in different batches", {{4300, critical}, {1500, "not json"}}, {}, unreadable(1500)},
      {"two in one batch", {{2100, critical}, {2099, critical}}, {}, unreadable(2099)},
      {"harmless rows in three batches",
       {{100, harmless}, {2500, harmless}, {4500, harmless}},
       {},
       ""},
      {"a bad column after a critical row", {{1500, critical}}, {4000}, unreadable(1500)},
      {"a critical row after a bad column",
       {{4000, critical}},
       {1500},
       "the schema version -1 is out of range"},
  };
  auto db = chat_db();
  for (const auto& c : cases) {
    // Each case's changes are undone after it.
    exec_or_fail(db.get(), "BEGIN");
    for (const auto& [seq, body] : c.bodies) replace_body(db.get(), seq, body);
    for (int64_t seq : c.bad_versions) {
      exec_or_fail(db.get(),
                   "UPDATE events SET schema_version=-1 WHERE seq=" + std::to_string(seq));
    }
    // Decoded in order on the reading thread, and out of order beside it.
    for (const auto& lending : {lendings()[0], lendings()[2]}) {
      LogCapture logs;
      lending.run([&](const Workers& workers) {
        auto events = events_from(db.get(), kChat, 0, workers);
        if (c.headline.empty()) {
          ASSERT_TRUE(events.ok()) << c.name << ", " << lending.name;
          EXPECT_EQ(events->size(), static_cast<size_t>(kEvents) - c.bodies.size());
          for (size_t i = 1; i < events->size(); ++i) {
            ASSERT_LT((*events)[i - 1].seq, (*events)[i].seq) << c.name << ", " << lending.name;
          }
          EXPECT_EQ(logs.count(), c.bodies.size()) << c.name << ", " << lending.name;
        } else {
          ASSERT_FALSE(events.ok()) << c.name << ", " << lending.name;
          EXPECT_EQ(events.error().headline(), c.headline) << c.name << ", " << lending.name;
        }
      });
    }
    exec_or_fail(db.get(), "ROLLBACK");
  }
}

constexpr const char* kRangeSql =
    "SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE "
    "session_id=?1 AND seq>=?2 AND seq<=?3 ORDER BY seq";

// Seqs `from`..`to` read into a room of `slots` slots for the seqs from
// `from` on, opened by `gate` when there is one.
Result<size_t, StoreError> read_into(Connection& db, std::vector<core::StoredEvent>& room,
                                     int64_t from, int64_t to, const Workers& workers,
                                     std::shared_ptr<RoomGate> gate = nullptr) {
  auto stmt = db.prepare(kRangeSql);
  EXPECT_TRUE(stmt.ok());
  stmt->bind(1, kChat.text()).bind(2, from).bind(3, to);
  return read_chat_rows_into(*stmt, kChat, std::span<core::StoredEvent>(room), from, workers,
                             std::move(gate));
}

// Each event lands in the slot of its seq, whichever thread decodes it; a
// row left out leaves its slot empty, and taking out the empty slots leaves
// the chat in order.
TEST(ChatRead, ARoomOfSlotsTakesEachEventAtItsSeq) {
  auto db = chat_db();
  exec_or_fail(db.get(), "BEGIN");
  for (int64_t seq : {int64_t{1000}, int64_t{2049}, int64_t{4500}})
    replace_body(db.get(), seq, R"({"type":"from_a_later_version"})");
  for (const auto& lending : lendings()) {
    LogCapture warnings;
    lending.run([&](const Workers& workers) {
      std::vector<core::StoredEvent> room(kEvents - 10 + 1);
      auto filled = read_into(db.get(), room, 10, kEvents, workers);
      ASSERT_TRUE(filled.ok()) << filled.error().full_text();
      EXPECT_EQ(*filled, room.size() - 3) << lending.name;
      for (size_t i = 0; i < room.size(); ++i) {
        const int64_t seq = 10 + static_cast<int64_t>(i);
        const bool left_out = seq == 1000 || seq == 2049 || seq == 4500;
        ASSERT_EQ(room[i].seq, left_out ? 0 : seq) << lending.name;
        if (!left_out) {
          ASSERT_EQ(room[i].event, event_at(static_cast<int>(seq - 1))) << seq;
        }
      }
      drop_empty_slots(room, *filled);
      ASSERT_EQ(room.size(), static_cast<size_t>(kEvents - 10 + 1 - 3)) << lending.name;
      for (size_t i = 1; i < room.size(); ++i) ASSERT_LT(room[i - 1].seq, room[i].seq);
    });
    EXPECT_EQ(warnings.count(), 3u) << lending.name;
  }
  exec_or_fail(db.get(), "ROLLBACK");
}

// A room sized from numbers that were wrong (fewer slots than the rows it
// is handed) fails the read at the first row without a slot, never writing
// past its end.
TEST(ChatRead, ARowWithoutASlotFailsTheRead) {
  auto db = chat_db();
  for (const auto& lending : {lendings()[0], lendings()[2]}) {
    lending.run([&](const Workers& workers) {
      std::vector<core::StoredEvent> room(3000);
      auto filled = read_into(db.get(), room, 1, kEvents, workers);
      ASSERT_FALSE(filled.ok()) << lending.name;
      EXPECT_EQ(filled.error().headline(),
                "the event log gave the seq 3001 outside the range it was asked for");
    });
  }
}

// Rows are stepped before the room is made, and decoded only once it is:
// a gate opened late gives the same events, and a room that could not be
// made fails the read with that failure.
TEST(ChatRead, NoEventIsDecodedBeforeTheRoomIsMade) {
  auto db = chat_db();
  for (const auto& lending : lendings()) {
    lending.run([&](const Workers& workers) {
      std::vector<core::StoredEvent> room(kEvents);
      auto gate = std::make_shared<RoomGate>();
      std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& event : room) EXPECT_EQ(event.seq, 0) << lending.name;
        gate->open();
      });
      auto filled = read_into(db.get(), room, 1, kEvents, workers, gate);
      opener.join();
      ASSERT_TRUE(filled.ok()) << filled.error().full_text();
      EXPECT_EQ(*filled, static_cast<size_t>(kEvents));
      expect_chat_from(room, 1, lending.name);

      std::vector<core::StoredEvent> none(kEvents);
      auto failed = std::make_shared<RoomGate>();
      failed->open(std::make_exception_ptr(std::bad_alloc()));
      EXPECT_THROW((void)read_into(db.get(), none, 1, kEvents, workers, failed), std::bad_alloc)
          << lending.name;
      for (const auto& event : none) ASSERT_EQ(event.seq, 0) << lending.name;
    });
  }
}

// The read runs on the only thread of the pool it hands its batches to:
// none of its jobs can start until it returns, so it must decode them all
// itself rather than wait.
TEST(ChatRead, AReadOnThePoolsOnlyThreadWaitsForNoneOfItsJobs) {
  auto db = chat_db();
  Runtime pools(Runtime::Options{1, 1, 2});
  const Workers workers = [&](std::function<void()> job) { return pools.spawn(std::move(job)); };
  std::promise<size_t> read;
  ASSERT_TRUE(pools.spawn([&] {
    auto events = events_from(db.get(), kChat, 0, workers);
    read.set_value(events.ok() ? events->size() : 0);
  }));
  auto got = read.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(got.get(), static_cast<size_t>(kEvents));
}

}  // namespace
}  // namespace qm::store::chat_read_test
