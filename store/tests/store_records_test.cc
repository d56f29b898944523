// The Store's record operations and the engine's event sink on a real
// encrypted database file: what the members store and read back, the
// durable appends, concurrent appends under the one lock, and what survives
// closing and opening the file again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <stop_token>
#include <thread>

#include "base/runtime.h"
#include "feature_db.h"
#include "store/codec.h"
#include "store/event_json.h"
#include "store/event_log.h"
#include "store/store.h"
#include "store/store_event_sink.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::store_records_test {
namespace {

namespace fs = std::filesystem;
namespace ev = core::events;

// The ids and the start time are fixed, so expected values can be written out in the tests. parse
// hands back something that must be dereferenced, so these texts have to stay well formed. kOther
// serves both as a chat without events and as a second chat beside kChat.
const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kChat = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kOther = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
const Instant kNoon = *parse_rfc3339("2025-01-01T12:00:00Z");

// The bytes run 1, 4, 7 and so on. The result is the same at each call, which is what lets
// reopen() read a file that an earlier open wrote.
keys::DatabaseKey test_key() {
  keys::DatabaseKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(3 * i + 1);
  return key;
}

// Gives each test a database file in its own directory and a store whose clock is now_. Time
// stands still unless a test moves now_, so timestamps can be compared exactly.
class StoreRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that go side by side out of each other's files.
    // Process ids are reused, so leftovers of an earlier run under the same name are cleared
    // before opening.
    root_ = fs::temp_directory_path() /
            ("qm-records-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    path_ = root_ / "events.db";
    reopen();
  }
  void TearDown() override {
    // The fixture's store goes before its directory does, so the database is closed when its files
    // are removed.
    store_.reset();
    fs::remove_all(root_);
  }

  // Closes the fixture's store before opening the same path again, so what a test reads afterwards
  // comes from the file and not from the old object's memory.
  void reopen() {
    store_.reset();
    auto opened = Store::open(path_, test_key());
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    store_ = *opened;
    // The lambda reads now_ at the time of each call, so a test sets the time by assigning to it.
    // The clock belongs to the Store object and has to be set again after each opening.
    store_->set_clock([this] { return now_; });
  }

  // `count` assistant texts "line 0", "line 1", ... appended to `chat` in
  // one transaction.
  Result<void, StoreError> append_lines(const Uuid& chat, size_t count) {
    // One transaction for the whole batch keeps thousands of rows quick to write. The first insert
    // that fails ends the loop and its error becomes the result of the call.
    return store_->immediate([&](Connection& c) -> Result<void, StoreError> {
      for (size_t i = 0; i < count; ++i) {
        std::string body;
        encode_event_to(ev::AssistantText{"line " + std::to_string(i)}, body);
        // The rows are stamped kNoon whatever now_ says, and are not durable, so they ask for no
        // sync of their own.
        auto seq = insert_event_body(c, chat, body, /*durable=*/false, kNoon);
        if (!seq.ok()) return Err(std::move(seq).error());
      }
      return {};
    });
  }

  int64_t query(const std::string& sql) {
    return store_->with_connection([&](Connection& c) {
      auto v = c.query_integer(sql);
      return v.ok() ? *v : -1;
    });
  }

  // Reads the raw bytes of the database and its write-ahead log, since committed pages may still
  // be in the log. A log that does not exist adds nothing.
  std::string file_bytes() {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(path_.string() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  // Leaves the chat with two events, so the next append gets number 3. Many expected numbers below
  // count from there.
  void start_chat(const Uuid& chat, const std::string& first_message) {
    ASSERT_TRUE(
        store_->append(chat, ev::SessionStarted{kProject, "desktop-user", "0.1", "m", std::nullopt})
            .ok());
    ASSERT_TRUE(store_->append(chat, ev::UserMessage{first_message, {}}).ok());
  }

  fs::path root_;
  fs::path path_;
  Instant now_ = kNoon;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreRecordsTest, AppendsReadsAndListsAChatThroughTheStore) {
  start_chat(kChat, "plan the   offsite");
  // Half a second is added to check that fractions of a second survive being stored and read back.
  now_ += std::chrono::milliseconds(500);
  auto stored = store_->append_event(kChat, ev::AssistantText{"Here is a plan."});
  ASSERT_TRUE(stored.ok()) << stored.error().full_text();
  EXPECT_EQ(stored->seq, 3);
  EXPECT_EQ(stored->ts, now_);
  EXPECT_EQ(stored->session_id, kChat);

  // The start number is inclusive: from 2, the chat of three events gives numbers 2 and 3.
  auto events = store_->events_from(kChat, 2);
  ASSERT_TRUE(events.ok()) << events.error().full_text();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].ts, kNoon + std::chrono::milliseconds(500));
  EXPECT_TRUE(std::holds_alternative<ev::AssistantText>((*events)[1].event));
  auto first = store_->first_event(kChat);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(std::holds_alternative<ev::SessionStarted>(**first));
  // A chat without events is not an error here: the call succeeds with an empty optional.
  EXPECT_FALSE(store_->first_event(kOther)->has_value());

  auto list = store_->sessions(kProject);
  ASSERT_TRUE(list.ok()) << list.error().full_text();
  ASSERT_EQ(list->size(), 1u);
  // With no rename yet, the list takes its title from the first user message and collapses the run
  // of three spaces into one.
  EXPECT_EQ((*list)[0].title, "plan the offsite");
  EXPECT_EQ((*list)[0].last_seq, 3);
  EXPECT_EQ(*store_->session_project(kChat), kProject);
  EXPECT_EQ(*store_->session_project(kOther), std::nullopt);
  // session_title stays empty until a SessionRenamed event is stored, even though the list already
  // shows a title drawn from the message.
  EXPECT_EQ(*store_->session_title(kChat), std::nullopt);
  ASSERT_TRUE(store_->append(kChat, ev::SessionRenamed{"Offsite"}).ok());
  EXPECT_EQ(*store_->session_title(kChat), "Offsite");

  // Everything is still there after the file is closed and opened again,
  // and none of the chat's text reached the disk in the clear.
  reopen();
  EXPECT_EQ(store_->events_from(kChat, 0)->size(), 4u);
  // The word stands in the message at number 2 and, capitalised, in the rename at number 4, yet
  // the search gives one hit.
  EXPECT_EQ(store_->search_events(kProject, "offsite", 10)->size(), 1u);
  // A case-sensitive search of the raw bytes. The word was stored in lower case in the user
  // message, so an unencrypted copy of it in the file or its log would be found.
  EXPECT_EQ(file_bytes().find("offsite"), std::string::npos);

  auto deleted = store_->delete_session(kChat);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  // Deleting a chat that is already gone succeeds and answers false, so a caller can tell "nothing
  // to delete" from a failure.
  EXPECT_FALSE(*store_->delete_session(kChat));
  EXPECT_TRUE(store_->sessions(kProject)->empty());
  EXPECT_TRUE(store_->search_events(kProject, "offsite", 10)->empty());
}

// A long chat written, then read whole and by pages, fills the connections'
// page caches and the codec's (the WAL images written, the pages read
// ahead); let go of, they hold next to nothing, and the chat reads the same
// again.
TEST_F(StoreRecordsTest, ThePageCachesAreHandedBackAndTheChatReadsTheSameAfter) {
  start_chat(kChat, "first");
  // The bulk lines make the chat 8002 events long, enough to push both caches past the 1 MiB that
  // is checked below.
  ASSERT_TRUE(append_lines(kChat, 8000).ok());
  const auto whole = store_->events_from(kChat, 0);
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(store_->events_before(kChat, std::nullopt, 200).ok());
  const int64_t filled = store_->page_cache_bytes();
  EXPECT_GT(filled, 1 << 20) << filled;
  const int64_t held = store_->codec_held_bytes();
  EXPECT_GT(held, 1 << 20) << held;
  store_->release_memory();
  // Less than a twentieth may remain, not zero, as the connections stay open. The codec's own
  // buffers must go entirely.
  EXPECT_LT(store_->page_cache_bytes(), filled / 20);
  EXPECT_EQ(store_->codec_held_bytes(), 0);
  const auto again = store_->events_from(kChat, 0);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), whole->size());
  EXPECT_EQ(again->back().seq, whole->back().seq);
  // Reading the whole chat again has to fill the page caches anew, which shows that releasing them
  // did not turn them off.
  EXPECT_GT(store_->page_cache_bytes(), 1 << 20);
  // Writing goes on as before, and what is written after reads back.
  ASSERT_TRUE(append_lines(kChat, 500).ok());
  // Opening the file again makes the last read depend on what was really written after the
  // release: 8002 events before, 8502 now.
  reopen();
  const auto longer = store_->events_from(kChat, 0);
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->size(), whole->size() + 500);
}

// What the connections' prepared statements hold goes with the page caches;
// each is prepared again at its next use, and one still held is kept.
TEST_F(StoreRecordsTest, TheCachedStatementsAreLetGoWhenQuietAndPreparedAgainAtTheirNextUse) {
  start_chat(kChat, "first");
  ASSERT_TRUE(append_lines(kChat, 50).ok());
  const auto first = store_->events_from(kChat, 0);
  ASSERT_TRUE(first.ok());
  // Gives the number of cached statements and the bytes SQLite counts for prepared statements on
  // that connection. It asks through the C interface and prepares nothing, so measuring does not
  // change the count.
  const auto statements = [&] {
    return store_->with_connection([](Connection& c) {
      int used = 0, highwater = 0;
      sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_STMT_USED, &used, &highwater, 0);
      return std::make_pair(c.cached_count(), used);
    });
  };
  const auto [count, bytes] = statements();
  EXPECT_GT(count, 0u);
  EXPECT_GT(bytes, 0);
  store_->release_memory();
  EXPECT_EQ(statements().first, 0u);
  EXPECT_LT(statements().second, bytes);
  // The reader has a statement cache of its own, so it is checked apart from the writing
  // connection.
  EXPECT_EQ(store_->with_reader([](Connection& c) { return c.cached_count(); }), 0u);

  ASSERT_TRUE(append_lines(kChat, 5).ok());
  const auto again = store_->events_from(kChat, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), first->size() + 5);
  EXPECT_GT(statements().first, 0u);

  store_->with_connection([](Connection& c) {
    // While `held` is in use its statement may not be finalized. The release has to pass it over,
    // which leaves a count of 1, and it must still run and give 42.
    auto held = c.cached("SELECT 41 + 1");
    ASSERT_TRUE(held.ok());
    c.release_cached();
    EXPECT_EQ(c.cached_count(), 1u);
    const auto row = held->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(*held->integer(0), 42);
  });
  // `held` went out of scope at the end of the lambda above, so its statement is idle now and this
  // release can drop it.
  store_->with_connection([](Connection& c) {
    c.release_cached();
    EXPECT_EQ(c.cached_count(), 0u);
  });
}

TEST_F(StoreRecordsTest, DurableKindsAreSyncedAndTheSettingComesBack) {
  start_chat(kChat, "hello");
  // One event of each of the three durable kinds. With the two from start_chat they bring the chat
  // to number 5, which the last check relies on.
  for (const core::Event& event :
       {core::Event{ev::ToolResult{"t1", true, Json("ok"), {}}},
        core::Event{ev::ApprovalResolved{"t1", true, "user", std::nullopt, std::nullopt}},
        core::Event{ev::ExecutionStarted{"t1"}}}) {
    ASSERT_TRUE(store_->append(kChat, event).ok());
    // The setting belongs to a connection, so it is read on the one that wrote. A mode left raised
    // would make later ordinary appends sync as well.
    EXPECT_EQ(query("PRAGMA synchronous"), 1);  // NORMAL
  }
  // A failed durable insert (the body is refused by a trigger of the test)
  // still sets the mode back.
  ASSERT_TRUE(store_
                  ->with_connection([](Connection& c) {
                    // A temporary trigger lives in this connection and is not written to the
                    // database file. RAISE(ABORT) undoes the statement and reports a constraint
                    // failure, which is the code expected below.
                    return c.execute(
                        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.body LIKE "
                        "'%refuse me%' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
                  })
                  .ok());
  auto refused = store_->append(kChat, ev::ToolResult{"t2", false, Json("refuse me"), {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "constraint");
  EXPECT_EQ(query("PRAGMA synchronous"), 1);
  // The chat still ends at 5, so the refused insert left no row behind.
  EXPECT_EQ(query("SELECT MAX(seq) FROM events"), 5);
}

TEST_F(StoreRecordsTest, EachDurableAppendSyncsTheWalAndNoOtherDoes) {
  start_chat(kChat, "hello");
  struct Case {
    core::Event event;
    bool durable;
  };
  const Case cases[] = {
      {ev::AssistantText{"a"}, false},
      {ev::ToolCall{"t1", "x", Json::object()}, false},
      {ev::ToolResult{"t1", true, Json("ok"), {}}, true},
      {ev::ApprovalResolved{"t1", true, "user", std::nullopt, std::nullopt}, true},
      {ev::ExecutionStarted{"t1"}, true},
      {ev::UserMessage{"b", {}}, false},
  };
  for (const auto& c : cases) {
    // The counter is a running total outside the Store, so the difference around a single append
    // is what counts.
    const uint64_t before = codec::wal_sync_count();
    ASSERT_TRUE(store_->append(kChat, c.event).ok());
    const uint64_t syncs = codec::wal_sync_count() - before;
    if (c.durable) {
      // A durable append may sync more than once, so the check sets a lower bound. For the other
      // kinds the count must be exactly zero.
      EXPECT_GE(syncs, 1u) << core::event_type_text(c.event);
    } else {
      EXPECT_EQ(syncs, 0u) << core::event_type_text(c.event);
    }
  }
}

int refuse_going_back_to_normal(void*, int action, const char* name, const char* value, const char*,
                                const char*) {
  const bool back = action == SQLITE_PRAGMA && name != nullptr && value != nullptr &&
                    std::string_view(name) == "synchronous" && std::string_view(value) == "NORMAL";
  return back ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(StoreRecordsTest, AResultThatCommittedIsNeverReportedFailed) {
  start_chat(kChat, "hello");
  store_->with_connection([](Connection& c) {
    return sqlite3_set_authorizer(c.raw(), refuse_going_back_to_normal, nullptr);
  });
  auto saved = store_->append(kChat, ev::ToolResult{"t1", true, Json("ok"), {}});
  // The authorizer is removed before the first ASSERT, since a failed ASSERT leaves the test at
  // once and would leave it installed.
  store_->with_connection(
      [](Connection& c) { return sqlite3_set_authorizer(c.raw(), nullptr, nullptr); });
  // The row is committed before the mode is set back, so a failure of that last step must not turn
  // into an error. A caller told of a failure might store the same result twice.
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_EQ(*saved, 3);
  EXPECT_EQ(query("SELECT COUNT(*) FROM events WHERE body LIKE '{\"type\":\"tool_result\"%'"), 1);
}

// For an insert SQLite passes the table and, last, the trigger it comes from, if there is one.
// Only direct inserts into chat_text are denied; those made inside a trigger pass.
int refuse_purging_chat_text(void*, int action, const char* table, const char*, const char*,
                             const char* trigger) {
  const bool purge = action == SQLITE_INSERT && table != nullptr && trigger == nullptr &&
                     std::string_view(table) == "chat_text";
  return purge ? SQLITE_DENY : SQLITE_OK;
}

// The deletion is done at once; the purge of its text after it fails
// here, stays due across a restart, and is done by the next call.
TEST_F(StoreRecordsTest, APurgeThatFailsStaysDueUntilOneSucceeds) {
  start_chat(kChat, "offsite planning");
  EXPECT_FALSE(*store_->purge_pending());
  store_->with_connection([](Connection& c) {
    return sqlite3_set_authorizer(c.raw(), refuse_purging_chat_text, nullptr);
  });
  // Both calls run under the authorizer, and their results are checked after it is removed. The
  // deletion must succeed where the purge fails.
  auto deleted = store_->delete_session(kChat);
  auto purged = store_->purge_deleted_text(CancellationToken());
  store_->with_connection(
      [](Connection& c) { return sqlite3_set_authorizer(c.raw(), nullptr, nullptr); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_text();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(purged.ok());
  EXPECT_EQ(query("SELECT COUNT(*) FROM events"), 0);
  EXPECT_TRUE(store_->sessions(kProject)->empty());
  // The deleted text must be out of reach of a search even while its purge is still due.
  EXPECT_TRUE(store_->search_events(kProject, "offsite", 10)->empty());
  EXPECT_TRUE(*store_->purge_pending());
  // The new Store object knows nothing from before, so a purge that is still pending must have
  // been noted in the file.
  reopen();
  EXPECT_TRUE(*store_->purge_pending());
  // Stopped before its first step, it leaves the purge due.
  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_TRUE(store_->purge_deleted_text(CancellationToken(stopped.get_token())).ok());
  EXPECT_TRUE(*store_->purge_pending());
  auto again = store_->purge_deleted_text(CancellationToken());
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  EXPECT_FALSE(*store_->purge_pending());
}

TEST_F(StoreRecordsTest, ConcurrentAppendsGetConsecutiveNumbers) {
  start_chat(kChat, "hello");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // The outer vector has its full size before the threads start, and each thread touches just its
  // own list, so the lists need no lock.
  std::vector<std::vector<int64_t>> seqs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto seq = store_->append(kChat, ev::AssistantText{"t" + std::to_string(t)});
        // A failed append is left out here and shows up below as a list shorter than kEach.
        if (seq.ok()) seqs[t].push_back(*seq);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int64_t> all;
  for (const auto& list : seqs) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
    // The numbers one thread receives must rise, because each of its appends starts after the one
    // before has returned.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  // The set drops duplicates. One hundred different numbers with a lowest of 3 and a highest of
  // 102 leave no room for a gap.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 3);
  EXPECT_EQ(*all.rbegin(), 2 + kThreads * kEach);
}

TEST_F(StoreRecordsTest, ReadsRunBesideAnOpenWriteAndSeeOnlyWhatItCommitted) {
  using namespace std::chrono_literals;
  start_chat(kChat, "budget review");
  // Two signals fix the order: `writing` says that the insert is done but not committed, and
  // `release` lets the transaction end.
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread writer([&] {
    auto written = store_->immediate([&](Connection& c) -> Result<void, StoreError> {
      std::string body;
      encode_event_to(ev::AssistantText{"the budget draft"}, body);
      auto seq = insert_event_body(c, kChat, body, false, now_);
      // Signalled before the insert's result is looked at, so a failed insert cannot leave the
      // main thread waiting.
      writing.set_value();
      released.wait();
      if (!seq.ok()) return Err(std::move(seq).error());
      return {};
    });
    EXPECT_TRUE(written.ok());
  });
  writing.get_future().wait();
  // The write holds the store's lock and an open transaction meanwhile.
  auto reads = std::async(std::launch::async, [&] {
    return std::vector<size_t>{
        store_->events_from(kChat, 0)->size(), store_->sessions(kProject)->size(),
        store_->search_events(kProject, "budget", 10)->size(),
        store_->search_chat_text(kProject, kOther, "budget", std::nullopt, std::nullopt, 10)
            ->size()};
  });
  const bool answered = reads.wait_for(20s) == std::future_status::ready;
  // The writer is released and joined before the ASSERT: leaving the test with a joinable thread
  // would end the process, and a blocked read could not finish.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the reads waited for the write to end";
  // Two events, one chat, one search hit and one text hit, all from before the open write. "the
  // budget draft" also contains the word and would have changed the counts had it been visible.
  EXPECT_EQ(reads.get(), (std::vector<size_t>{2, 1, 1, 1}));
  // Once committed, the next read sees it.
  EXPECT_EQ(store_->events_from(kChat, 0)->size(), 3u);
  EXPECT_EQ(store_->search_events(kProject, "draft", 10)->size(), 1u);
}

TEST_F(StoreRecordsTest, ReadsAChatBackwardsByPages) {
  start_chat(kChat, "first");  // seq 1 and 2
  for (int i = 3; i <= 10; ++i)
    ASSERT_TRUE(store_->append(kChat, ev::AssistantText{std::to_string(i)}).ok());
  // A harmless kind this version cannot read: left out, but still a row of the page.
  ASSERT_EQ(
      query("INSERT INTO events VALUES('" + kChat.text() +
            "', 11, '2025-01-01T12:00:00+00:00', 1, NULL, '{\"type\":\"mystery\"}') RETURNING seq"),
      11);
  // `before` is an exclusive upper bound, and empty means from the end. `older_than` is what to
  // pass as the next `before`, and is empty once the chat's start is reached.
  struct Case {
    std::optional<int64_t> before;
    int64_t limit;
    std::vector<int64_t> seqs;
    std::optional<int64_t> older_than;
  };
  // With limit 3 from the end the rows are 9, 10 and 11, and 11 is unreadable, so two events come
  // back. Limit 11 takes exactly the 11 rows and still knows nothing is older; limit 10 stops at
  // 2. Limit 0 counts as 1 and takes row 11 alone, so a page without events can still have older
  // ones: a caller must go by older_than, not by an empty page.
  const Case cases[] = {
      {std::nullopt, 3, {9, 10}, 9},  // the unreadable row counts in the page
      {9, 3, {6, 7, 8}, 6},
      {3, 5, {1, 2}, std::nullopt},
      {std::nullopt, 11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt},
      {std::nullopt, 10, {2, 3, 4, 5, 6, 7, 8, 9, 10}, 2},
      {1, 3, {}, std::nullopt},
      {std::nullopt, 0, {}, 11},  // at least one row
      {int64_t{-4}, 2, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.value_or(-1)) + " limit " + std::to_string(c.limit));
    auto page = store_->events_before(kChat, c.before, c.limit);
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    std::vector<int64_t> seqs;
    for (const auto& e : page->events) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(page->older_than, c.older_than);
  }
  auto other = store_->events_before(kOther, std::nullopt, 5);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->events.empty());
  EXPECT_EQ(other->older_than, std::nullopt);
}

// Bodies the quick reader reads and bodies it leaves to the strict one
// (a fraction, a surrogate pair, an escaped line break), empty texts and a
// large one: the whole chat reads back as appended, and as its pages read.
TEST_F(StoreRecordsTest, AWholeChatReadsAsAppendedAndAsItsPages) {
  const std::string large(64 * 1024, 'z');
  // The position in this list fixes the number and the time: index i is stored as number i + 1, at
  // 7 * (i + 1) milliseconds past noon.
  const std::vector<core::Event> appended = {
      ev::SessionStarted{kProject, "desktop-user", "0.1", "m", std::nullopt},
      ev::UserMessage{"Grüße, 日本語, \U0001F600 and \u2028 a\tb\n\"q\"\\", {{"a.txt", "ab"}}},
      ev::AssistantText{""},
      ev::ToolCall{"c1", "read_file", Json{{"path", ""}, {"ratio", 0.25}, {"n", -3}}},
      ev::ToolResult{"c1", true, Json{{"\U0001F600", Json::array({nullptr, true, "\x01"})}}, {}},
      ev::AssistantText{large},
      ev::UserMessage{"", {}},
      ev::Usage{1, 2, 3, 4, 5, 6},
      ev::TurnEnded{core::TurnEndReason::complete},
  };
  for (const auto& e : appended) {
    now_ += std::chrono::milliseconds(7);
    ASSERT_TRUE(store_->append(kChat, e).ok());
  }
  // A row of another chat in the same table, which must not turn up in either way of reading
  // kChat.
  ASSERT_TRUE(store_->append(kOther, ev::AssistantText{"elsewhere"}).ok());
  auto whole = store_->events_from(kChat, 0);
  ASSERT_TRUE(whole.ok()) << whole.error().full_text();
  ASSERT_EQ(whole->size(), appended.size());
  for (size_t i = 0; i < appended.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*whole)[i].session_id, kChat);
    EXPECT_EQ((*whole)[i].seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ((*whole)[i].ts, kNoon + std::chrono::milliseconds(7 * (i + 1)));
    EXPECT_EQ((*whole)[i].event, appended[i]);
  }
  std::vector<core::StoredEvent> paged;
  std::optional<int64_t> before;
  // Pages come newest first, so each goes in front of those already read. Nine events in pages of
  // two give 8-9, 6-7, 4-5, 2-3 and 1, with `before` going 8, 6, 4, 2 and then empty, which ends
  // the loop.
  do {
    auto page = store_->events_before(kChat, before, 2);
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    paged.insert(paged.begin(), page->events.begin(), page->events.end());
    before = page->older_than;
  } while (before);
  ASSERT_EQ(paged.size(), whole->size());
  for (size_t i = 0; i < paged.size(); ++i) {
    EXPECT_EQ(paged[i].seq, (*whole)[i].seq);
    EXPECT_EQ(paged[i].ts, (*whole)[i].ts);
    EXPECT_EQ(paged[i].event, (*whole)[i].event);
  }
  // Starting in the middle: number 6 is index 5, the large text, and numbers 6 to 9 make four
  // events.
  auto tail = store_->events_from(kChat, 6);
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->size(), 4u);
  EXPECT_EQ(tail->front().event, appended[5]);
}

// A long chat's batches are decoded on the workers lent to the store, and on
// the reading thread alone once they are taken back; the events are the
// same either way.
TEST_F(StoreRecordsTest, AWholeChatIsDecodedOnTheWorkersLentUntilTheyAreTakenBack) {
  constexpr size_t kLong = 5000;
  // No start_chat here: the lines are the chat's first rows, so line i has number i + 1.
  auto filled = append_lines(kChat, kLong);
  ASSERT_TRUE(filled.ok()) << filled.error().full_text();
  Runtime pools(Runtime::Options{2, 1, 2});
  std::atomic<int> jobs{0};
  // The function counts jobs as they are offered, not as they finish. It refers to locals of this
  // test, which go before store_ does, so the workers are taken back with an empty function before
  // the test ends.
  store_->lend_workers([&](std::function<void()> job) {
    ++jobs;
    return pools.spawn(std::move(job));
  });
  auto lent = store_->events_from(kChat, 0);
  ASSERT_TRUE(lent.ok()) << lent.error().full_text();
  EXPECT_GT(jobs.load(), 0);
  store_->lend_workers({});
  const int offered = jobs.load();
  auto alone = store_->events_from(kChat, 0);
  ASSERT_TRUE(alone.ok()) << alone.error().full_text();
  // An unchanged count shows that the second read offered no job to the pool.
  EXPECT_EQ(jobs.load(), offered);
  ASSERT_EQ(lent->size(), kLong);
  ASSERT_EQ(alone->size(), kLong);
  for (size_t i = 0; i < kLong; ++i) {
    ASSERT_EQ((*lent)[i].seq, static_cast<int64_t>(i + 1));
    ASSERT_EQ((*lent)[i].event, core::Event(ev::AssistantText{"line " + std::to_string(i)}));
    ASSERT_EQ((*alone)[i].event, (*lent)[i].event);
  }
}

// A chat long enough to be read on several connections, deleted and written
// again while it is read: each read is the chat at one moment, whole or
// empty, never the ranges of two moments.
TEST_F(StoreRecordsTest, ALongChatReadWhileItIsDeletedAndWrittenAgainIsWholeOrEmpty) {
  constexpr size_t kLong = 12800;
  auto fill = [&] { return append_lines(kChat, kLong); };
  ASSERT_TRUE(fill().ok());
  Runtime pools(Runtime::Options{3, 1, 4});
  store_->lend_workers([&](std::function<void()> job) { return pools.spawn(std::move(job)); });
  std::atomic<bool> writing{true};
  // Each round deletes and refills in separate transactions, so there is a moment between them
  // when the chat is truly empty. `writing` is cleared after a failed round too, or the loop below
  // would not end.
  auto writer = std::async(std::launch::async, [&] {
    for (int round = 0; round < 2; ++round) {
      if (!store_->delete_session(kChat).ok() || !fill().ok()) break;
    }
    writing = false;
  });
  int whole = 0;
  int reads = 0;
  // The second condition guarantees one read even if the writer is done before the loop starts.
  while (writing || reads == 0) {
    auto read = store_->events_from(kChat, 0);
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    ++reads;
    if (read->empty()) continue;
    // Any other size would mean that the ranges of one read saw different moments, such as some
    // rows from before the deletion and none after it.
    ASSERT_EQ(read->size(), kLong) << "read " << reads;
    // Numbering starts at 1 again after the deletion, so a refilled chat looks just like the first
    // one.
    for (size_t i = 0; i < kLong; ++i) ASSERT_EQ((*read)[i].seq, static_cast<int64_t>(i + 1));
    ++whole;
  }
  writer.get();
  store_->lend_workers({});
  // Without this the test would pass on empty reads alone and show nothing about whole ones.
  EXPECT_GT(whole, 0);
}

// The connections that read a long chat's ranges go when the store lets go
// of its memory, and come back with the next read long enough to want
// them, keyed from the reader; a short chat's read leaves them closed.
TEST_F(StoreRecordsTest, TheRangeReadersGoWhenQuietAndComeBackForTheNextLongRead) {
  constexpr size_t kLong = 12800;
  ASSERT_TRUE(append_lines(kChat, kLong).ok());
  ASSERT_TRUE(append_lines(kOther, 20).ok());
  Runtime pools(Runtime::Options{3, 1, 4});
  store_->lend_workers([&](std::function<void()> job) { return pools.spawn(std::move(job)); });
  // Lending the workers is enough to open the range readers; no long read has happened yet.
  EXPECT_EQ(store_->range_readers_open(), 4u);
  const auto before = store_->events_from(kChat, 0);
  ASSERT_TRUE(before.ok()) << before.error().full_text();

  store_->release_memory();
  // The workers are still lent at this point, so it is the release alone that closes the readers.
  EXPECT_EQ(store_->range_readers_open(), 0u);
  const auto short_read = store_->events_from(kOther, 0);
  ASSERT_TRUE(short_read.ok()) << short_read.error().full_text();
  EXPECT_EQ(short_read->size(), 20u);
  EXPECT_EQ(store_->range_readers_open(), 0u);

  const auto after = store_->events_from(kChat, 0);
  ASSERT_TRUE(after.ok()) << after.error().full_text();
  EXPECT_EQ(store_->range_readers_open(), 4u);
  ASSERT_EQ(after->size(), kLong);
  ASSERT_EQ(before->size(), kLong);
  for (size_t i = 0; i < kLong; ++i) {
    ASSERT_EQ((*after)[i].seq, static_cast<int64_t>(i + 1));
    ASSERT_EQ((*after)[i].event, (*before)[i].event);
  }
  store_->lend_workers({});
}

TEST_F(StoreRecordsTest, TwoLetterSearchesOnTheReadConnectionUseTheIndex) {
  // The read connection may not write, not even its temporary schema; the
  // index's term list the pairs need is made before it is set so.
  start_chat(kChat, "nothing to see");
  // Adds 200 calls whose path contains "q7", in one transaction. It runs twice, so the same search
  // can be measured against 200 and then 400 matching rows.
  auto add_calls = [&] {
    ASSERT_TRUE(store_
                    ->immediate([&](Connection& c) -> Result<void, StoreError> {
                      for (int i = 0; i < 200; ++i) {
                        auto stored =
                            append_event(c, kChat,
                                         ev::ToolCall{"c" + std::to_string(i), "read_file",
                                                      Json{{"path", "reports/q7.csv"}}},
                                         kNoon);
                        if (!stored.ok()) return Err(std::move(stored).error());
                      }
                      return {};
                    })
                    .ok());
  };
  auto steps = [&] {
    return store_->with_reader(
        [](Connection& c) { return testing::search_steps(c, kProject, "q7"); });
  };
  add_calls();
  const int64_t some = steps();
  add_calls();
  // Two hundred more rows must cost fewer than 200 more steps. A search that visited each row
  // would take at least one step more for each row added.
  EXPECT_LT(steps(), some + 200) << some;
}

TEST_F(StoreRecordsTest, SettingsAccountsNoticesAndTasksGoThroughTheStore) {
  EXPECT_EQ(*store_->kv_get("settings.approval_mode"), std::nullopt);
  ASSERT_TRUE(store_->kv_set("settings.approval_mode", "ask").ok());
  ASSERT_TRUE(store_->kv_set("settings.approval_mode", "auto").ok());
  EXPECT_EQ(*store_->kv_get("settings.approval_mode"), "auto");
  ASSERT_TRUE(store_->kv_delete("settings.approval_mode").ok());
  // Deleting a key that is no longer there succeeds as well.
  ASSERT_TRUE(store_->kv_delete("settings.approval_mode").ok());
  EXPECT_EQ(*store_->kv_get("settings.approval_mode"), std::nullopt);

  ConnectedAccount account{
      "google", "Ann@Example.com", "ann@example.com", std::nullopt, {"mail"}, "2025-01-01", true};
  ASSERT_TRUE(store_->save_connected_account(account).ok());
  // The account is found by the lower-case form of its address, not the form with capitals, and
  // the new label is stored without the surrounding spaces and tab.
  auto updated =
      store_->update_connection("google", "ann@example.com", std::string("  Work\t"), false);
  ASSERT_TRUE(updated.ok()) << updated.error().full_text();
  EXPECT_EQ(updated->label, "Work");
  EXPECT_FALSE(updated->enabled);
  // An update of an account that is not connected fails and must not create one, which the count
  // below confirms.
  auto missing = store_->update_connection("microsoft", "ann@example.com", std::nullopt, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().headline(), "ann@example.com is not connected");
  EXPECT_EQ(store_->connected_accounts()->size(), 1u);
  EXPECT_TRUE(store_->remove_connected_account("google", "ann@example.com")->has_value());
  EXPECT_TRUE(store_->connected_accounts()->empty());

  ASSERT_TRUE(store_->add_notice(AppNoticeKind::signed_out).ok());
  // Saving a list that names the kind marks the existing notice as seen and does not add a second
  // one.
  ASSERT_TRUE(store_->save_notices({AppNoticeKind::signed_out}).ok());
  auto notices = store_->notices();
  ASSERT_TRUE(notices.ok());
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_TRUE((*notices)[0].seen);
  EXPECT_EQ((*notices)[0].at, kNoon);

  ScheduledTask task;
  task.task_id = "t1";
  task.project_id = kProject.text();
  task.project_root = "/home/ann/plans";
  task.name = "Morning summary";
  task.prompt = "Summarise";
  task.schedule = Schedule{Daily{*ClockTime::make(7, 30)}};
  task.active_since = task.created_at = task.updated_at = kNoon;
  ASSERT_TRUE(store_->save_task(task).ok());
  // Two layers to unwrap: the result of the call, then the optional that is empty when there is no
  // such task.
  EXPECT_EQ(**store_->task("t1"), task);
  TaskRun running;
  running.run_id = "r1";
  running.task_id = "t1";
  running.origin = RunOrigin::schedule;
  // emplace returns the new value, so both times are set to noon in one statement.
  running.scheduled_for = running.started_at.emplace(kNoon);
  running.status = RunStatus::running;
  // Copied from the running one and then changed, so it keeps the same task and the same scheduled
  // time.
  TaskRun queued = running;
  queued.run_id = "r2";
  queued.origin = RunOrigin::manual;
  queued.started_at.reset();
  queued.status = RunStatus::queued;
  EXPECT_TRUE(*store_->insert_run(running));
  // A run id that already exists gives false, not an error, so the caller learns that nothing was
  // inserted.
  EXPECT_FALSE(*store_->insert_run(running));
  EXPECT_TRUE(*store_->insert_run(queued));
  EXPECT_TRUE(*store_->has_active_run("t1"));
  EXPECT_EQ(*store_->queued_runs(), std::vector<std::string>{"r2"});
  // The clock moves on so that the end time written below differs from the start time.
  now_ += std::chrono::hours(1);
  // The queued run is closed together with the running one, and both get the current time as their
  // end.
  EXPECT_EQ(*store_->close_interrupted_runs(), 2);
  auto runs = store_->task_runs("t1", 10);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 2u);
  for (const auto& run : *runs) EXPECT_EQ(run.ended_at, now_);
  EXPECT_EQ((*store_->run("r1"))->reason, "Quenmoor closed while the run was going");
  EXPECT_EQ(**store_->last_automatic_slot("t1"), kNoon);
  EXPECT_TRUE(*store_->delete_task("t1"));
  EXPECT_TRUE(store_->tasks()->empty());
  // Deleting the task takes its runs with it.
  EXPECT_TRUE(store_->task_runs("t1", 10)->empty());
}

TEST_F(StoreRecordsTest, TheEventSinkRecordsATurnIntoTheStore) {
  auto sink = std::make_shared<StoreEventSink>(store_);
  // The calls go through the base class, as an engine that knows just core::EventSink would make
  // them. append_event below is called on the sink itself.
  core::EventSink& engine_side = *sink;
  ASSERT_TRUE(
      engine_side.append(kChat, ev::SessionStarted{kProject, "u", "v", "m", std::nullopt}).ok());
  ASSERT_TRUE(engine_side.append(kChat, ev::UserMessage{"what changed?", {}}).ok());
  auto seq = engine_side.append(kChat, ev::TurnEnded{core::TurnEndReason::complete});
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, 3);
  auto stored = sink->append_event(kChat, ev::AssistantText{"nothing"});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->seq, 4);
  EXPECT_EQ(engine_side.events_from(kChat, 0)->size(), 4u);
  EXPECT_EQ((*engine_side.sessions(kProject))[0].title, "what changed?");

  // A stored tool result that no longer reads fails the read with the
  // store's sentence and code.
  ASSERT_TRUE(
      store_
          ->with_connection([](Connection& c) {
            return c.execute(
                "UPDATE events SET body = '{\"type\":\"tool_result\",\"id\":\"x\"}' WHERE seq = 4");
          })
          .ok());
  auto broken = engine_side.events_from(kChat, 0);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message,
            "Part of this chat (event 4) was saved in a form this version of Quenmoor cannot read. "
            "Update Quenmoor "
            "to open it.");
  // The sink turns the core error back into the store's code, so callers can tell kinds of failure
  // apart without reading the message.
  EXPECT_EQ(engine_side.error_code(broken.error()), "decode_data");
}

}  // namespace
}  // namespace qm::store::store_records_test
