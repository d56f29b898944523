// A long chat read in ranges on several connections: the events, their
// order and the read's failure are those of the same read on one
// connection, and the ranges together are the chat at one moment, whatever
// commits while they are read.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../src/chat_ranges.h"
#include "base/log.h"
#include "base/runtime.h"
#include "chat_fixtures.h"
#include "feature_db.h"
#include "store/event_json.h"
#include "store/event_log.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::chat_ranges_test {
namespace {

namespace fs = std::filesystem;
using namespace qm::store::testing;

const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kChat = *Uuid::parse("cccccccc-0000-4000-8000-000000000004");
const Instant kStart = *parse_rfc3339("2025-03-01T09:00:00Z");
// Four ranges of 500 seqs on four connections: 1-500, 501-1000, 1001-1500,
// 1501-2000; the store's own length worth splitting is larger, which the
// tests need not wait for.
constexpr int kEvents = 2000;
constexpr int64_t kWorthSplitting = 600;
constexpr size_t kHelpers = 3;

core::Event event_at(int k) { return varied_event(kProject, k); }

Connection open_plain(const fs::path& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  return Connection(raw);
}

// A chat's file in WAL mode with a writer, the reader and the helpers on it,
// as the store keeps them.
class ChatRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-ranges-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fill({}, {});
  }

  // The chat's file afresh, with `bodies` instead of the rows' own and the
  // schema versions of `bad_versions` out of range.
  void fill(const std::vector<std::pair<int64_t, std::string>>& bodies,
            const std::vector<int64_t>& bad_versions) {
    TearDown();
    fs::create_directories(root_);
    path_ = root_ / "events.db";
    writer_ = open_db(path_.string());
    exec_or_fail(writer_.get(), "PRAGMA journal_mode=WAL");
    exec_or_fail(writer_.get(), "BEGIN");
    for (int k = 0; k < kEvents; ++k) {
      std::string body;
      encode_event_to(event_at(k), body);
      for (const auto& [seq, instead] : bodies) {
        if (seq == k + 1) body = instead;
      }
      auto r = insert_event_body(writer_.get(), kChat, body, /*durable=*/false,
                                 kStart + std::chrono::milliseconds(k));
      ASSERT_TRUE(r.ok()) << r.error().full_text();
    }
    for (int64_t seq : bad_versions) {
      exec_or_fail(writer_.get(),
                   "UPDATE events SET schema_version=-1 WHERE seq=" + std::to_string(seq));
    }
    exec_or_fail(writer_.get(), "COMMIT");
    reader_ = std::make_unique<Connection>(open_plain(path_));
    // Caches too small to keep a range, so that each read shows in the
    // helpers' cache misses.
    for (size_t i = 0; i < kHelpers; ++i) {
      helpers_.push_back(open_plain(path_));
      exec_or_fail(helpers_.back(), "PRAGMA cache_size=10");
    }
  }
  void TearDown() override {
    helpers_.clear();
    reader_.reset();
    writer_ = Db();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The store's fence: the write lock taken and given back around the start.
  WriteFence writer_fence() {
    return
        [this](const std::function<Result<void, StoreError>()>& start) -> Result<void, StoreError> {
          QM_TRY_VOID(writer_.get().execute("BEGIN IMMEDIATE"));
          auto started = start();
          (void)writer_.get().execute("ROLLBACK");
          return started;
        };
  }

  Result<std::vector<core::StoredEvent>, StoreError> read(int64_t first, const WriteFence& fence,
                                                          const Workers& workers) {
    return events_from_in_ranges(*reader_, ChatRangeReaders{helpers_, fence, kWorthSplitting},
                                 kChat, first, workers);
  }

  // Pages the helpers read into their caches since the last call.
  int helper_misses() {
    int all = 0;
    for (Connection& helper : helpers_) {
      int current = 0, highest = 0;
      sqlite3_db_status(helper.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
      all += current;
    }
    return all;
  }

  void expect_no_transaction_left() {
    EXPECT_FALSE(reader_->in_transaction());
    for (Connection& helper : helpers_) EXPECT_FALSE(helper.in_transaction());
  }

  fs::path root_;
  fs::path path_;
  Db writer_;
  std::unique_ptr<Connection> reader_;
  std::vector<Connection> helpers_;
};

// The ways a chat read's batches can be lent threads, but for none: the
// ranges need workers to be read at all.
std::vector<Lending> lendings_of_workers() {
  std::vector<Lending> some;
  for (auto& lending : lendings()) {
    if (lending.name != "none") some.push_back(std::move(lending));
  }
  return some;
}

void expect_same(const std::vector<core::StoredEvent>& got,
                 const std::vector<core::StoredEvent>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].seq, want[i].seq) << what;
    ASSERT_EQ(got[i].session_id, want[i].session_id) << what;
    ASSERT_EQ(got[i].ts, want[i].ts) << what << " at " << got[i].seq;
    ASSERT_EQ(got[i].schema_version, want[i].schema_version) << what;
    ASSERT_EQ(got[i].parent_seq, want[i].parent_seq) << what;
    ASSERT_EQ(got[i].event, want[i].event) << what << " at " << got[i].seq;
  }
}

TEST_F(ChatRangesTest, ALongChatReadInRangesIsTheChatReadOnOneConnection) {
  // From the top, inside the first range, across a range's edge, the
  // shortest read that is split, and reads too short to split.
  const int64_t shortest = kEvents - kWorthSplitting;
  const struct {
    int64_t first;
    bool split;
  } reads[] = {{0, true},        {7, true},           {501, true},
               {500, true},      {shortest, true},    {shortest + 1, false},
               {kEvents, false}, {kEvents + 1, false}};
  for (const auto& lending : lendings_of_workers()) {
    for (const auto& r : reads) {
      auto alone = events_from(*reader_, kChat, r.first);
      ASSERT_TRUE(alone.ok()) << alone.error().full_text();
      helper_misses();
      lending.run([&](const Workers& workers) {
        auto split = read(r.first, writer_fence(), workers);
        ASSERT_TRUE(split.ok()) << split.error().full_text();
        expect_same(*split, *alone, lending.name + " from " + std::to_string(r.first));
      });
      EXPECT_EQ(helper_misses() > 0, r.split) << lending.name << " from " << r.first;
      expect_no_transaction_left();
    }
  }
  // With no workers, or no helpers, the reader reads alone.
  auto alone = read(0, writer_fence(), Workers{});
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(helper_misses(), 0);
}

// A file's seqs need not run without gaps up to a small number: rows far
// apart, up to the largest seq there is, are cut and read without an
// overflow, and the reads agree.
TEST_F(ChatRangesTest, SeqsWithGapsUpToTheLargestAreReadAsOnOneConnection) {
  for (const char* seq : {"1000000", "9223372036854775806", "9223372036854775807"}) {
    std::string body;
    encode_event_to(event_at(1), body);
    auto stmt = writer_.get().prepare(
        "INSERT INTO events(session_id, seq, ts, schema_version, parent_seq, body) "
        "VALUES (?1, ?2, '2025-03-02T09:00:00Z', 1, NULL, ?3)");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, kChat.text()).bind(2, std::stoll(seq)).bind(3, body);
    ASSERT_TRUE(stmt->run().ok()) << seq;
  }
  Runtime pools(Runtime::Options{3, 1, 4});
  const Workers workers = [&](std::function<void()> job) { return pools.spawn(std::move(job)); };
  for (int64_t first : {int64_t{0}, int64_t{1500}, INT64_MAX - kWorthSplitting - 1}) {
    auto alone = events_from(*reader_, kChat, first);
    ASSERT_TRUE(alone.ok()) << alone.error().full_text();
    auto split = read(first, writer_fence(), workers);
    ASSERT_TRUE(split.ok()) << split.error().full_text();
    expect_same(*split, *alone, "from " + std::to_string(first));
    expect_no_transaction_left();
  }
}

// Seqs missing inside the chat (its first, a stretch across a range's
// edge, its last) leave slots of the result empty: the read is still split,
// and what it answers has no gap filled and no event twice.
TEST_F(ChatRangesTest, SeqsMissingInsideTheChatAreReadInRangesAsOnOneConnection) {
  exec_or_fail(writer_.get(),
               "DELETE FROM events WHERE seq = 1 OR seq BETWEEN 450 AND 560 OR seq = 2000");
  auto alone = events_from(*reader_, kChat, 0);
  ASSERT_TRUE(alone.ok()) << alone.error().full_text();
  ASSERT_EQ(alone->size(), static_cast<size_t>(kEvents - 1 - 111 - 1));
  for (const auto& lending : lendings_of_workers()) {
    helper_misses();
    lending.run([&](const Workers& workers) {
      auto split = read(0, writer_fence(), workers);
      ASSERT_TRUE(split.ok()) << split.error().full_text();
      expect_same(*split, *alone, lending.name);
    });
    EXPECT_GT(helper_misses(), 0) << lending.name;
    expect_no_transaction_left();
  }
}

// Every connection's snapshot starts inside the fence: a deletion that
// commits as soon as the fence ends is in none of them.
TEST_F(ChatRangesTest, TheRangesAreTheChatAsItWasWhenTheFenceHeld) {
  int deletions = 0;
  const WriteFence delete_after =
      [&](const std::function<Result<void, StoreError>()>& start) -> Result<void, StoreError> {
    auto started = writer_fence()(start);
    exec_or_fail(writer_.get(), "BEGIN");
    exec_or_fail(writer_.get(), "DELETE FROM events WHERE seq > 100");  // across every range
    exec_or_fail(writer_.get(), "COMMIT");
    ++deletions;
    return started;
  };
  Runtime pools(Runtime::Options{3, 1, 4});
  const Workers workers = [&](std::function<void()> job) { return pools.spawn(std::move(job)); };
  auto whole = read(0, delete_after, workers);
  ASSERT_TRUE(whole.ok()) << whole.error().full_text();
  EXPECT_EQ(deletions, 1);
  ASSERT_EQ(whole->size(), static_cast<size_t>(kEvents));
  for (size_t i = 0; i < whole->size(); ++i)
    ASSERT_EQ((*whole)[i].seq, static_cast<int64_t>(i + 1));
  expect_no_transaction_left();
  // The next read sees the deletion.
  auto after = read(0, writer_fence(), workers);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->size(), 100u);
}

// A fence that cannot hold writes off leaves the read to the reader alone,
// with the same events.
TEST_F(ChatRangesTest, AFenceThatFailsLeavesTheReadToTheReaderAlone) {
  const WriteFence refuses =
      [](const std::function<Result<void, StoreError>()>&) -> Result<void, StoreError> {
    return Err(StoreError::message("database is locked"));
  };
  // The write lock is held elsewhere: the store's own fence gives up too.
  auto other = open_plain(path_);
  exec_or_fail(other, "BEGIN IMMEDIATE");
  ASSERT_TRUE(writer_.get().set_busy_timeout(0).ok());
  for (const WriteFence& fence : {refuses, writer_fence()}) {
    helper_misses();
    Runtime pools(Runtime::Options{3, 1, 4});
    auto got =
        read(0, fence, [&](std::function<void()> job) { return pools.spawn(std::move(job)); });
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_EQ(got->size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(helper_misses(), 0);
    expect_no_transaction_left();
  }
  exec_or_fail(other, "ROLLBACK");
}

std::string unreadable(int64_t seq) {
  return "Part of this chat (event " + std::to_string(seq) +
         ") was saved in a form this version of Quenmoor cannot read. Update Quenmoor to open it.";
}

// Whichever range fails, and in whatever order the ranges finish, the read
// fails as the one-connection read does: with the first failure in seq
// order.
TEST_F(ChatRangesTest, TheFirstFailureInSeqOrderFailsTheRead) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> bodies;  // rows made unreadable
    std::vector<int64_t> bad_versions;                    // rows whose column does not read
    std::string headline;  // empty: the read succeeds without the unreadable rows
  };
  const std::string harmless = R"({"type":"from_a_later_version"})";
  const std::string critical = R"({"type":"tool_call","id":1})";
  const Case cases[] = {
      {"critical rows in the last range and the third",
       {{1700, critical}, {1200, critical}},
       {},
       unreadable(1200)},
      {"a critical row in the first range, a bad column in the second",
       {{300, critical}},
       {800},
       unreadable(300)},
      {"a bad column in the second range, a critical row in the last",
       {{1600, critical}},
       {600},
       "the schema version -1 is out of range"},
      {"harmless rows in three ranges",
       {{100, harmless}, {700, harmless}, {1999, harmless}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    fill(c.bodies, c.bad_versions);
    for (const auto& lending : lendings_of_workers()) {
      LogCapture warnings;
      lending.run([&](const Workers& workers) {
        auto events = read(0, writer_fence(), workers);
        if (c.headline.empty()) {
          ASSERT_TRUE(events.ok()) << c.name << ", " << lending.name;
          EXPECT_EQ(events->size(), static_cast<size_t>(kEvents) - c.bodies.size());
          for (size_t i = 1; i < events->size(); ++i) {
            ASSERT_LT((*events)[i - 1].seq, (*events)[i].seq) << c.name << ", " << lending.name;
          }
          EXPECT_EQ(warnings.count(), c.bodies.size()) << c.name << ", " << lending.name;
        } else {
          ASSERT_FALSE(events.ok()) << c.name << ", " << lending.name;
          EXPECT_EQ(events.error().headline(), c.headline) << c.name << ", " << lending.name;
        }
      });
      expect_no_transaction_left();
    }
  }
}

}  // namespace
}  // namespace qm::store::chat_ranges_test
