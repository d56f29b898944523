// The store through ordinary accidents of a desktop: one page of the event
// log that no longer authenticates (a bad sector, a byte changed on disk),
// a copy of the database file alone (a backup, a sync tool), and a second
// copy of the program on the same data folder. Each on a real encrypted
// store on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "chat_fixtures.h"
#include "keys/install_key.h"
#include "store/event_log.h"
#include "store/store.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::damaged_store_test {
namespace {

namespace fs = std::filesystem;

const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// In key order, so that the event log holds them one after another.
const Uuid kChats[3] = {*Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001"),
                        *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002"),
                        *Uuid::parse("cccccccc-0000-4000-8000-000000000003")};
// Each chat fills a good many pages of the log.
constexpr int kEvents = 400;

keys::DatabaseKey test_key() {
  keys::InstallKey key;
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(7 + i);
  return keys::events_db_key(key);
}

core::Event event_of(int chat, int k) {
  if (k == 0) return core::events::SessionStarted{kProject, "ann", "0.1", "m", std::nullopt};
  if (k % 3 == 1)
    return core::events::UserMessage{
        "question " + std::to_string(chat) + "." + std::to_string(k) + std::string(k % 40, 'q'),
        {}};
  return core::events::AssistantText{"answer " + std::to_string(chat) + "." + std::to_string(k) +
                                     std::string(k % 90, 'a')};
}

class DamagedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-damaged-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    path_ = root_ / "Tolvane Co" / "events.db";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<Store> open(const fs::path& path) {
    auto store = Store::open(path, test_key());
    EXPECT_TRUE(store.ok()) << store.error().full_text();
    return store.ok() ? *store : nullptr;
  }

  // Three chats of kEvents events each, all in the database file itself.
  void write_chats() {
    auto store = open(path_);
    ASSERT_TRUE(store);
    append_all(*store, 3);
    ASSERT_TRUE(store->checkpoint().ok());
  }

  // The chats' events, in one transaction where no append syncs on its own.
  static void append_all(Store& store, int chats) {
    auto done = store.immediate([&](Connection& c) -> Result<void, StoreError> {
      for (int chat = 0; chat < chats; ++chat) {
        for (int k = 0; k < kEvents; ++k) {
          auto appended = append_event(c, kChats[chat], event_of(chat, k),
                                       *parse_rfc3339("2026-03-01T09:00:00Z"));
          if (!appended.ok()) return Err(std::move(appended).error());
        }
      }
      return {};
    });
    ASSERT_TRUE(done.ok()) << done.error().full_text();
  }

  // The leaf pages of the event log, in key order.
  std::vector<int64_t> event_leaves() {
    auto store = open(path_);
    std::vector<int64_t> pages;
    if (!store) return pages;
    store->with_connection([&](Connection& c) {
      auto stmt = c.prepare(
          "SELECT pageno FROM dbstat WHERE name = 'events' AND pagetype = 'leaf' ORDER BY path");
      if (!stmt.ok()) return;
      while (true) {
        auto row = stmt->step();
        if (!row.ok() || !*row) break;
        pages.push_back(*stmt->integer(0));
      }
    });
    return pages;
  }

  // One byte of page `page` changed, as a bad sector or a stray write
  // leaves it: the page no longer authenticates.
  void flip_byte_of_page(int64_t page) {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = static_cast<std::streamoff>((page - 1) * 4096 + 300);
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(at);
    f.write(&c, 1);
  }

  fs::path root_, path_;
};

// The seqs of `events`, and those a run of `unreadable` covers, together:
// every seq of a chat of `n` events exactly once.
std::vector<int64_t> seqs_with_runs(const std::vector<core::StoredEvent>& events,
                                    const std::vector<UnreadableSeqs>& unreadable) {
  std::vector<int64_t> seqs;
  for (const auto& e : events) seqs.push_back(e.seq);
  for (const auto& run : unreadable)
    for (int64_t s = run.first; s <= run.last; ++s) seqs.push_back(s);
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

std::vector<int64_t> one_to(int64_t n) {
  std::vector<int64_t> all;
  for (int64_t s = 1; s <= n; ++s) all.push_back(s);
  return all;
}

TEST_F(DamagedStoreTest, OneDamagedPageOfTheLogCostsOnlyTheEventsOnIt) {
  struct Case {
    const char* name;
    // Which leaf of the log, in key order, is damaged.
    size_t (*leaf)(size_t leaves);
    // Whether the list can tell before the chat is read: its newest
    // events are on the page.
    bool listed_damaged_before_reading;
  };
  const Case cases[] = {
      {"the middle of the middle chat", [](size_t n) { return n / 2; }, false},
      {"the end of the last chat", [](size_t n) { return n - 1; }, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(root_);
    write_chats();
    const auto leaves = event_leaves();
    ASSERT_GE(leaves.size(), 15u) << "the chats fill too few pages to damage one of them alone";
    flip_byte_of_page(leaves[test.leaf(leaves.size())]);

    auto store = open(path_);
    ASSERT_TRUE(store);
    // Which chat the page held: the one whose strict read fails.
    int damaged = -1;
    for (int c = 0; c < 3; ++c) {
      auto strict = store->events_from(kChats[c], 0);
      if (strict.ok()) {
        EXPECT_EQ(strict->size(), static_cast<size_t>(kEvents)) << "chat " << c;
        continue;
      }
      EXPECT_EQ(strict.error().code(), "corrupt") << strict.error().full_text();
      // Said in the product's words, SQLite's below them.
      EXPECT_EQ(strict.error().headline(), kDamagedPart);
      EXPECT_EQ(damaged, -1) << "a second chat failed: " << c;
      damaged = c;
    }
    ASSERT_NE(damaged, -1) << "no chat was on the damaged page";
    if (test.listed_damaged_before_reading) {
      EXPECT_EQ(damaged, 2);
    }

    {
      // The list comes from the session rows: every chat is in it.
      auto list = store->sessions(kProject);
      ASSERT_TRUE(list.ok()) << list.error().full_text();
      ASSERT_EQ(list->size(), 3u);
      for (const auto& s : *list) {
        const bool is_damaged = s.id == kChats[damaged];
        // This store's strict reads above met the damaged page.
        EXPECT_EQ(s.damaged, is_damaged) << s.id.text();
        if (is_damaged && test.listed_damaged_before_reading) {
          EXPECT_EQ(s.last_active, s.started_at);
        }
      }
    }
    {
      // Before any read, a store just opened lists what the list alone can tell.
      store.reset();
      store = open(path_);
      ASSERT_TRUE(store);
      auto list = store->sessions(kProject);
      ASSERT_TRUE(list.ok()) << list.error().full_text();
      ASSERT_EQ(list->size(), 3u);
      for (const auto& s : *list)
        EXPECT_EQ(s.damaged, test.listed_damaged_before_reading && s.id == kChats[damaged]);
    }

    // The damaged chat shows everything that reads, and says what did not.
    auto whole = store->readable_events(kChats[damaged], 0);
    ASSERT_TRUE(whole.ok()) << whole.error().full_text();
    ASSERT_FALSE(whole->unreadable.empty());
    EXPECT_LT(whole->events.size(), static_cast<size_t>(kEvents));
    EXPECT_GT(whole->events.size(), static_cast<size_t>(kEvents) / 2);
    EXPECT_EQ(seqs_with_runs(whole->events, whole->unreadable), one_to(kEvents));
    for (const auto& e : whole->events)
      EXPECT_EQ(e.event, event_of(damaged, static_cast<int>(e.seq - 1))) << e.seq;
    EXPECT_TRUE(store->known_damaged(kChats[damaged]));
    auto listed = store->sessions(kProject);
    ASSERT_TRUE(listed.ok());
    for (const auto& s : *listed) EXPECT_EQ(s.damaged, s.id == kChats[damaged]);

    // Read a page at a time from its end, as the window reads it: the same
    // events and the same runs.
    std::vector<core::StoredEvent> paged;
    std::vector<UnreadableSeqs> paged_runs;
    std::optional<int64_t> before;
    for (int pages = 0; pages < 100; ++pages) {
      auto page = store->readable_page(kChats[damaged], before, 37);
      ASSERT_TRUE(page.ok()) << page.error().full_text();
      paged.insert(paged.begin(), page->events.begin(), page->events.end());
      paged_runs.insert(paged_runs.begin(), page->unreadable.begin(), page->unreadable.end());
      if (!page->older_than) break;
      before = page->older_than;
    }
    EXPECT_EQ(seqs_with_runs(paged, paged_runs), one_to(kEvents));
    EXPECT_EQ(paged.size(), whole->events.size());

    // The other chats read whole, and take new events.
    for (int c = 0; c < 3; ++c) {
      if (c == damaged) continue;
      auto read = store->readable_events(kChats[c], 0);
      ASSERT_TRUE(read.ok()) << read.error().full_text();
      EXPECT_EQ(read->events.size(), static_cast<size_t>(kEvents));
      EXPECT_TRUE(read->unreadable.empty());
      EXPECT_FALSE(store->known_damaged(kChats[c]));
      EXPECT_TRUE(store->append(kChats[c], event_of(c, 1)).ok());
    }
    store.reset();
  }
}

TEST_F(DamagedStoreTest, AChatWithoutDamageReadsAsItsStrictReadDoes) {
  write_chats();
  auto store = open(path_);
  ASSERT_TRUE(store);
  auto strict = store->events_from(kChats[1], 5);
  auto readable = store->readable_events(kChats[1], 5);
  ASSERT_TRUE(strict.ok() && readable.ok());
  ASSERT_EQ(readable->events.size(), strict->size());
  for (size_t i = 0; i < strict->size(); ++i) {
    EXPECT_EQ(readable->events[i].seq, (*strict)[i].seq);
    EXPECT_EQ(readable->events[i].event, (*strict)[i].event);
  }
  EXPECT_TRUE(readable->unreadable.empty());
  auto page = store->readable_page(kChats[1], 100, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->events.size(), 10u);
  EXPECT_EQ(page->events.front().seq, 90);
  EXPECT_EQ(page->older_than, 90);
  EXPECT_FALSE(store->known_damaged(kChats[1]));
}

// The main file alone, copied while the program runs or after it ended, as
// a backup or a sync tool copies it.
TEST_F(DamagedStoreTest, TheDatabaseFileAloneHoldsEveryChatOnceTheLogIsEmptied) {
  struct Case {
    const char* name;
    bool close;  // else a checkpoint while the store stays open
  };
  for (const Case& test :
       {Case{"a checkpoint while quiet", false}, Case{"the close at the end", true}}) {
    SCOPED_TRACE(test.name);
    fs::remove_all(root_);
    auto store = open(path_);
    ASSERT_TRUE(store);
    append_all(*store, 1);
    const fs::path wal = path_.string() + "-wal";
    ASSERT_GT(fs::file_size(wal), 0u) << "the events are in the log before";
    if (test.close) {
      EXPECT_TRUE(store->close(std::chrono::seconds(5)));
      EXPECT_FALSE(fs::exists(wal));
      // Closed: nothing more is asked of its connections.
      auto after = store->append(kChats[0], event_of(0, 1));
      ASSERT_FALSE(after.ok());
      EXPECT_EQ(after.error().headline(), kConnectionClosed);
      EXPECT_FALSE(store->sessions(kProject).ok());
      EXPECT_FALSE(store->events_from(kChats[0], 0).ok());
      EXPECT_TRUE(store->close(std::chrono::seconds(5))) << "a second close";
      store->release_memory();
      EXPECT_EQ(store->page_cache_bytes(), 0);
    } else {
      ASSERT_TRUE(store->checkpoint().ok());
      EXPECT_EQ(fs::file_size(wal), 0u);
    }
    const fs::path copy = root_ / "backup" / "events.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(path_, copy);
    auto copied = open(copy);
    ASSERT_TRUE(copied);
    auto read = copied->events_from(kChats[0], 0);
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    EXPECT_EQ(read->size(), static_cast<size_t>(kEvents));
    auto list = copied->sessions(kProject);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 1u);
  }
}

TEST_F(DamagedStoreTest, TheCloseAtTheEndWaitsForAReadOnlyALittle) {
  auto store = open(path_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(kChats[0], event_of(0, 0)).ok());
  std::promise<void> holding, release;
  auto held = release.get_future();
  std::thread reader([&] {
    store->with_reader([&](Connection&) {
      holding.set_value();
      held.wait();
      return 0;
    });
  });
  holding.get_future().wait();
  EXPECT_FALSE(store->close(std::chrono::milliseconds(50))) << "closed under a read";
  EXPECT_TRUE(store->append(kChats[0], event_of(0, 1)).ok()) << "left open";
  release.set_value();
  reader.join();
  EXPECT_TRUE(store->close(std::chrono::seconds(5)));
}

TEST_F(DamagedStoreTest, ASecondCopyOnTheSameDataFolderIsToldItIsOpenElsewhere) {
  auto first = open(path_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->append(kChats[0], event_of(0, 0)).ok());
  auto second = Store::open(path_, test_key());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find<OpenElsewhere>(), nullptr);
  EXPECT_EQ(second.error().code(), "already_open");
  EXPECT_EQ(second.error().headline(), "Quenmoor is already open in another session");
  EXPECT_FALSE(start_fresh_offered(second.error()));
  // Nothing of the first was touched.
  EXPECT_TRUE(first->append(kChats[0], event_of(0, 1)).ok());
  // Once the first copy has ended, the second opens.
  first.reset();
  auto later = Store::open(path_, test_key());
  ASSERT_TRUE(later.ok()) << later.error().full_text();
  auto read = (*later)->events_from(kChats[0], 0);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 2u);
}

}  // namespace
}  // namespace qm::store::damaged_store_test
