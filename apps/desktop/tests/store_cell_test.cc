// The store cell over real encrypted stores and in-memory keychains: status
// and the unlock screen's actions, one open for many callers, the kept
// error-report count, and start fresh never moving a live database aside.
#include "desktop/state/store_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/random.h"
#include "core/outcomes.h"
#include "keys/keychain.h"
#include "store/event_log.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// An install-key store that counts its reads.
class CountingKeyStore final : public keys::InstallKeyStore {
 public:
  // Members are initialised in the order they are declared, so keychain_ has to stay above inner_:
  // inner_ is built from *keychain_ after the pointer has been moved in.
  explicit CountingKeyStore(std::shared_ptr<keys::Keychain> keychain)
      : keychain_(std::move(keychain)), inner_(*keychain_) {}
  Result<std::optional<keys::InstallKey>, keys::KeyError> get() override {
    // Counted before the keychain is asked, so a lookup that fails counts as well. The counter is
    // atomic because a test opens the cell from eight threads.
    ++reads;
    return inner_.get();
  }
  Result<void, keys::KeyError> set(const keys::InstallKey& key) override { return inner_.set(key); }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<keys::Keychain> keychain_;
  keys::KeychainInstallKeyStore inner_;
};

// The tests turn on which keychain a cell gets. first_keys_ holds the install key of the database
// that make_database leaves behind, so a cell given it opens the store, while a cell given a new,
// empty MemoryKeychain finds the same file locked.
class StoreCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-cell-" + random_hex(8));
    fs::create_directories(dir_);
    db_ = dir_ / "events.db";
    first_keys_ = std::make_shared<keys::MemoryKeychain>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A database made under `first_keys_`, and its recovery key.
  std::string make_database() {
    // Asking for the recovery key opens the store and so creates the database. The cell ends with
    // this function, which frees the file for the cell the test makes next.
    StoreCell maker(db_, first_keys_);
    auto text = maker.recovery_key();
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : "";
  }
  // Folders beside the database: a move aside makes one.
  size_t folders_beside_db() {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_directory()) ++n;
    }
    return n;
  }
  fs::path dir_, db_;
  std::shared_ptr<keys::MemoryKeychain> first_keys_;
};

TEST_F(StoreCellTest, ReadyStatusAndActionsOnAnOpenStore) {
  auto keys = std::make_shared<CountingKeyStore>(first_keys_);
  // The cell can be built from a keychain or from an install-key store; it gets the counting one
  // here, so each key lookup shows up in reads.
  StoreCell cell(db_, std::static_pointer_cast<keys::InstallKeyStore>(keys));
  auto status = cell.status();
  EXPECT_EQ(store_status_json(status).dump(), R"({"state":"ready"})");
  auto store = cell.if_open();
  ASSERT_TRUE(store);
  // The count is taken after the open. Neither start_fresh nor restore may look at the keychain
  // again while the store is open, and the bad recovery key below is answered with success for the
  // same reason.
  const int reads = keys->reads.load();
  auto fresh = cell.start_fresh();
  ASSERT_TRUE(fresh.ok());
  // An empty answer means that nothing was moved aside.
  EXPECT_EQ(*fresh, std::nullopt);
  EXPECT_EQ(cell.if_open(), store);
  EXPECT_TRUE(cell.restore("not even a key").ok());
  EXPECT_EQ(keys->reads.load(), reads);
  EXPECT_TRUE(cell.dismiss_moved_aside().ok());
  auto key = cell.project_memory_key();
  ASSERT_TRUE(key.ok());
  auto pair = cell.get();
  ASSERT_TRUE(pair.ok());
  // The cell's memory key has to equal the one derived from the key that get() returns beside the
  // store.
  EXPECT_EQ(key->id_hex(), memory_key_for(pair->second).id_hex());
  // The mark is written straight into the store, behind the cell's back, so the next status must
  // read it from there and not from a copy the cell kept.
  ASSERT_TRUE(store->kv_set(kMovedAsideKey, "/old/place").ok());
  EXPECT_EQ(store_status_json(cell.status()).dump(),
            R"({"state":"ready","moved_aside":"/old/place"})");
  ASSERT_TRUE(cell.dismiss_moved_aside().ok());
  EXPECT_EQ(store_status_json(cell.status()).dump(), R"({"state":"ready"})");
}

// Two copies of the program on one data folder, as two logins of one user
// start them: the second is told, the way the unlock screen reads it, and
// opens once the first has ended.
TEST_F(StoreCellTest, ASecondCopyIsToldTheStoreIsOpenInAnotherSession) {
  make_database();
  auto first = std::make_unique<StoreCell>(db_, first_keys_);
  // Making the cell opens nothing; handle() does, and from then on the first cell holds the
  // database.
  ASSERT_TRUE(first->handle().ok());
  StoreCell second(db_, first_keys_);
  EXPECT_EQ(store_status_json(second.status()).dump(),
            R"({"state":"failed","kind":"already_open","message":"Quenmoor is already open in )"
            R"(another session","path":")" +
                db_.string() + R"(","start_fresh":false})");
  EXPECT_FALSE(second.start_fresh().ok()) << "a fresh start would move the open files aside";
  EXPECT_TRUE(fs::exists(db_));
  // Ending the first cell releases the database. The second must then try again and not repeat the
  // failure it reported before.
  first.reset();
  EXPECT_TRUE(second.handle().ok()) << "tried again once the first had ended";
}

// At the end the cell's store writes its log into the database file and
// closes; nothing opens it again.
TEST_F(StoreCellTest, CloseLeavesEverythingInTheDatabaseFileAndOpensNothingAfter) {
  StoreCell cell(db_, first_keys_);
  auto store = cell.handle();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->kv_set("settings.approval_mode", "ask").ok());
  // The test still holds a pointer to the store, and close has to succeed all the same within its
  // five seconds. The read through that pointer fails afterwards.
  EXPECT_TRUE(cell.close(std::chrono::seconds(5)));
  // SQLite keeps recent writes in the -wal file until they are copied into the database, so its
  // absence shows that the log was written back.
  EXPECT_FALSE(fs::exists(db_.string() + "-wal"));
  EXPECT_FALSE((*store)->kv_get("settings.approval_mode").ok());
  EXPECT_FALSE(cell.handle().ok());
  EXPECT_FALSE(cell.start_fresh().ok());
  // Closing also binds a cell that never opened: a later handle() is refused although the database
  // and its key are both there.
  StoreCell closed_first(db_, first_keys_);
  EXPECT_TRUE(closed_first.close(std::chrono::seconds(1))) << "nothing open: nothing to wait for";
  EXPECT_FALSE(closed_first.handle().ok());
}

TEST_F(StoreCellTest, WithoutAppDataFolder) {
  StoreCell cell(std::nullopt, std::make_shared<keys::MemoryKeychain>());
  // The count belongs to the whole process and earlier tests may have raised it, so the test
  // compares with the value found here and not with zero.
  const uint64_t counted = store_open_failed_count();
  auto status = cell.status();
  EXPECT_EQ(
      store_status_json(status).dump(),
      R"({"state":"failed","kind":"other","message":"No app data directory","path":null,"start_fresh":false})");
  auto fresh = cell.start_fresh();
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error(), "No app data directory");
  EXPECT_EQ(store_open_failed_count(), counted);
}

TEST_F(StoreCellTest, LockedThenStartFreshMovesTheOldFilesAside) {
  make_database();
  StoreCell cell(db_, std::make_shared<keys::MemoryKeychain>());
  auto status = cell.status();
  EXPECT_EQ(store_status_json(status).dump(),
            R"({"state":"locked","reason":"key_missing","path":")" + db_.string() + R"("})");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cell.handle().ok());
  // Counted once per process, however many opens fail.
  EXPECT_EQ(store_open_failed_count(), 1u);
  // The outer result says whether the start succeeded, the inner optional holds the place the old
  // files went to, and it has to be set here because there was a locked database to move.
  auto fresh = cell.start_fresh();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  ASSERT_TRUE(*fresh);
  EXPECT_TRUE(fs::exists(fs::path(**fresh)));
  EXPECT_EQ(cell.status().state, StoreStatus::State::ready);
  EXPECT_EQ(store_open_failed_count(), 1u);
}

// Offers of batches to decode that a whole read of a long chat makes (the
// chat grows by more than one batch each time).
int offers_of_a_long_read(store::Store& store, const std::atomic<int>& offered) {
  const Uuid chat = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  // Each call adds 2100 events to the same chat id, so a second call on one store reads 4200. The
  // rows go in within a single immediate call and are marked as not durable.
  auto filled = store.immediate([&](store::Connection& c) -> Result<void, store::StoreError> {
    for (int i = 0; i < 2100; ++i) {
      auto seq = store::insert_event_body(c, chat, R"({"type":"assistant_text","text":"x"})",
                                          /*durable=*/false, Instant{});
      if (!seq.ok()) return Err(std::move(seq).error());
    }
    return {};
  });
  EXPECT_TRUE(filled.ok());
  // The counter runs on across calls and stores, so the difference is what belongs to this read.
  const int before = offered.load();
  auto events = store.events_from(chat, 0);
  EXPECT_TRUE(events.ok());
  return offered.load() - before;
}

// The workers lent to the cell reach the store it opens after, the fresh
// one a start fresh makes, and the open one; taken back, none are offered.
TEST_F(StoreCellTest, TheWorkersLentReachEveryStoreTheCellHolds) {
  make_database();
  StoreCell cell(db_, std::make_shared<keys::MemoryKeychain>());
  std::atomic<int> offered{0};
  // The lent function counts the offer, drops the work and returns false. The read must still give
  // its events, which offers_of_a_long_read checks.
  const store::Workers counting = [&](std::function<void()>) {
    ++offered;
    return false;
  };
  // Lent while the store is still locked, so the cell has to remember the workers and hand them to
  // the store that start_fresh makes.
  cell.lend_workers(counting);
  ASSERT_TRUE(cell.start_fresh().ok());
  auto fresh = cell.handle();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_GT(offers_of_a_long_read(**fresh, offered), 0);
  cell.lend_workers({});
  EXPECT_EQ(offers_of_a_long_read(**fresh, offered), 0);
  cell.lend_workers(counting);
  EXPECT_GT(offers_of_a_long_read(**fresh, offered), 0);

  StoreCell later(dir_ / "other.db", std::make_shared<keys::MemoryKeychain>());
  later.lend_workers(counting);
  auto opened = later.handle();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_GT(offers_of_a_long_read(**opened, offered), 0);
  later.lend_workers({});
  // The lent function refers to the local counter, and cell was declared before it and so outlives
  // it. Taking the workers back keeps a late offer from reaching a counter that is gone.
  cell.lend_workers({});
}

TEST_F(StoreCellTest, RestoreOpensALockedStore) {
  const std::string recovery = make_database();
  StoreCell cell(db_, std::make_shared<keys::MemoryKeychain>());
  EXPECT_EQ(cell.status().state, StoreStatus::State::locked);
  // A refused key must leave the cell as it was, so that the right key still opens it on the next
  // line.
  auto wrong = cell.restore("QM1-0000");
  EXPECT_FALSE(wrong.ok());
  ASSERT_TRUE(cell.restore(recovery).ok());
  EXPECT_EQ(cell.status().state, StoreStatus::State::ready);
}

TEST_F(StoreCellTest, ARestoreBetweenStatusAndLockMakesStartFreshMoveNothing) {
  const std::string recovery = make_database();
  StoreCell cell(db_, std::make_shared<keys::MemoryKeychain>());
  const size_t before = folders_beside_db();
  // This is the file's type, compared below to show that a file still stands at the path; the
  // folder count is what shows that no move took place.
  const auto inode = fs::status(db_).type();
  // The hook runs inside start_fresh, so the store changes from locked to open after the call has
  // begun. start_fresh has to look again before it moves files, and answers with an empty
  // optional.
  cell.set_before_fresh_lock_for_testing([&] { ASSERT_TRUE(cell.restore(recovery).ok()); });
  auto fresh = cell.start_fresh();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, std::nullopt);
  EXPECT_EQ(folders_beside_db(), before);
  EXPECT_EQ(fs::status(db_).type(), inode);
  EXPECT_EQ(cell.status().state, StoreStatus::State::ready);
}

TEST_F(StoreCellTest, EightThreadsOpenAClosedCellOnce) {
  make_database();
  auto keys = std::make_shared<CountingKeyStore>(first_keys_);
  StoreCell cell(db_, std::static_pointer_cast<keys::InstallKeyStore>(keys));
  // Sized in advance so that each thread writes its own slot and no lock is needed; a failed open
  // leaves its slot null and is caught after the joins.
  std::vector<std::shared_ptr<store::Store>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto s = cell.handle();
      if (s.ok()) got[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  // One key read for eight callers shows that one thread opened the store and the others waited
  // for its result.
  EXPECT_EQ(keys->reads.load(), 1);
  for (const auto& s : got) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s, got[0]);
  }
}

// A chat the last run left inside a turn is closed as interrupted when the
// store next opens in a process; a chat that ended between turns is left as
// it was, and the closing happens once.
TEST_F(StoreCellTest, AReplyTheLastRunLeftUnfinishedIsClosedAsInterrupted) {
  namespace ev = core::events;
  const Uuid project = Uuid::random();
  struct Case {
    const char* name;
    std::vector<core::Event> after_start;
    bool closed;
  } cases[] = {
      {"cut in the middle of its text",
       {ev::UserMessage{"Draft the letter", {}}, ev::AssistantText{"Dear Ms Smith, I am"}},
       true},
      {"cut before the model answered", {ev::UserMessage{"Draft the letter", {}}}, true},
      {"cut while a tool ran",
       {ev::UserMessage{"List", {}}, ev::ToolCall{"c1", "list_files", Json::object()}},
       true},
      {"finished", {ev::UserMessage{"Hi", {}}, ev::AssistantText{"Hello"}, ev::TurnEnded{}}, false},
      {"renamed after its turn",
       {ev::UserMessage{"Hi", {}}, ev::TurnEnded{}, ev::SessionRenamed{"Greeting"}},
       false},
      {"decided, its continuation not yet run",
       {ev::UserMessage{"Rename", {}}, ev::TurnEnded{core::TurnEndReason::awaiting_approval},
        ev::ApprovalResolved{"c1", true, "user", std::nullopt}},
       false},
      {"started, nothing sent", {}, false},
  };
  std::vector<std::pair<Uuid, size_t>> chats;
  {
    StoreCell writer(db_, first_keys_);
    auto store = writer.handle();
    ASSERT_TRUE(store.ok()) << store.error();
    for (const auto& c : cases) {
      const Uuid chat = Uuid::random();
      ASSERT_TRUE((*store)
                      ->append(chat, ev::SessionStarted{project, "desktop-user", "0.12.0", "m",
                                                        std::nullopt})
                      .ok());
      for (const auto& e : c.after_start) ASSERT_TRUE((*store)->append(chat, e).ok()) << c.name;
      // The number of events written is the SessionStarted plus the case's own. For the chat cut
      // in its text that is 3, so the added error sits at index 3, the turn's end at index 4, and
      // the log holds 5.
      chats.emplace_back(chat, 1 + c.after_start.size());
    }
  }
  // The first opening closes the cut chats and the second must find them closed: both expect
  // written + 2, where a repeated closing would give written + 4.
  for (int opening = 0; opening < 2; ++opening) {
    StoreCell cell(db_, first_keys_);
    auto store = cell.handle();
    ASSERT_TRUE(store.ok()) << store.error();
    for (size_t i = 0; i < chats.size(); ++i) {
      auto events = (*store)->events_from(chats[i].first, 0);
      ASSERT_TRUE(events.ok());
      const size_t written = chats[i].second;
      // A later event such as a rename or an approval does not reopen a turn that has ended, so
      // these logs must keep their length.
      if (!cases[i].closed) {
        EXPECT_EQ(events->size(), written) << cases[i].name;
        continue;
      }
      ASSERT_EQ(events->size(), written + 2) << cases[i].name << " (opening " << opening << ")";
      EXPECT_EQ((*events)[written].event,
                core::Event(ev::Error{core::ErrorKind::interrupted,
                                      std::string(core::kCutTurnMessage), true, std::nullopt}))
          << cases[i].name;
      EXPECT_EQ((*events)[written + 1].event,
                core::Event(ev::TurnEnded{core::TurnEndReason::error}))
          << cases[i].name;
    }
  }
}

}  // namespace
}  // namespace qm::desktop
