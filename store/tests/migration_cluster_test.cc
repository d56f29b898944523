// Migration 14 on real encrypted database files: a log of chats written side
// by side moves into the table clustered by chat with every event, its order,
// the search results and the triggers intact; a whole-chat read then touches
// far fewer pages; a migration that fails or is interrupted leaves the old
// file as it was; and the store given back the old table's pages keeps
// nothing of it readable on the disk.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../src/vacuum.h"
#include "keys/install_key.h"
#include "store/event_json.h"
#include "store/event_log.h"
#include "store/migration_steps.h"
#include "store/migrations.h"
#include "store/search_index.h"
#include "store/store.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::migration_cluster_test {
namespace {

namespace fs = std::filesystem;
namespace ev = core::events;

const Uuid kProject = *Uuid::parse("3c1f7a52-6d0e-4b9a-8f21-0a9b8c7d6e5f");
const Uuid kChats[] = {*Uuid::parse("3c1f7a52-6d0e-4b9a-8f21-00000000000a"),
                       *Uuid::parse("3c1f7a52-6d0e-4b9a-8f21-00000000000b"),
                       *Uuid::parse("3c1f7a52-6d0e-4b9a-8f21-00000000000c")};
constexpr int kTurns = 40;
constexpr const char* kMarker = "LEDGERMARK-71c4";

// The migrations of a build that knew thirteen.
std::vector<Migration> first_thirteen() {
  const auto& all = store_migrations();
  return {all.begin(), all.begin() + 13};
}

// A chat's events as text: seq, time and body of each, in the order read.
std::string chat_text(Connection& db, const Uuid& chat) {
  auto events = events_from(db, chat, 0);
  EXPECT_TRUE(events.ok()) << events.error().full_text();
  if (!events.ok()) return "<error>";
  std::string out;
  for (const auto& e : *events) {
    out += std::to_string(e.seq) + " " + format_rfc3339_utc_offset(e.ts) + " ";
    encode_event_to(e.event, out);
    out += "\n";
  }
  return out;
}

// What the interface's and the model's searches and the chat list answer.
std::string answers(Connection& db) {
  std::string out;
  for (const char* query : {"ledger", "north", "turn 7", "LEDGERMARK"}) {
    auto hits = search_events(db, kProject, query, 40);
    EXPECT_TRUE(hits.ok()) << hits.error().full_text();
    if (hits.ok()) out += std::string(query) + ": " + search_hits_json(*hits) + "\n";
  }
  for (const char* query : {"ledger", "figures north"}) {
    auto hits = search_chat_text(db, kProject, kChats[0], query, std::nullopt, std::nullopt, 20);
    EXPECT_TRUE(hits.ok()) << hits.error().full_text();
    if (!hits.ok()) continue;
    out += std::string(query) + ":";
    for (const auto& h : *hits) out += " " + h.session_id.text() + "/" + std::to_string(h.seq);
    out += "\n";
  }
  auto list = sessions(db, kProject);
  EXPECT_TRUE(list.ok()) << list.error().full_text();
  if (list.ok()) out += session_summaries_json(*list) + "\n";
  return out;
}

int64_t integer(Connection& db, const std::string& sql) {
  auto n = db.query_integer(sql);
  EXPECT_TRUE(n.ok()) << sql << ": " << n.error().full_text();
  return n.ok() ? *n : -1;
}

bool clustered(Connection& db) {
  return integer(db,
                 "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = 'events'") == 1;
}

std::string triggers(Connection& db) {
  auto statement = db.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'events' ORDER "
      "BY name");
  EXPECT_TRUE(statement.ok());
  std::string out;
  while (*statement->step()) out += *statement->text(0) + ": " + *statement->text(1) + "\n";
  return out;
}

// Pages a whole-chat read brings into a small page cache: about the pages
// it touches.
int64_t pages_read(Connection& db, const Uuid& chat) {
  EXPECT_TRUE(db.execute("PRAGMA cache_size = 8").ok());
  EXPECT_TRUE(db.execute("PRAGMA shrink_memory").ok());
  int current = 0, highest = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  EXPECT_TRUE(events_from(db, chat, 0).ok());
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  EXPECT_TRUE(db.execute("PRAGMA cache_size = -2000").ok());
  return current;
}

class MigrationClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-cluster-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "Tolvane Co";
    fs::create_directories(home_);
    path_ = home_ / "events.db";
    for (size_t i = 0; i < install_.size(); ++i)
      install_.data()[i] = static_cast<uint8_t>(0x31 + i);
    build_at_thirteen();
  }
  void TearDown() override { fs::remove_all(root_); }

  Connection connect() {
    auto connection = open_keyed_connection(path_, keys::events_db_key(install_));
    EXPECT_TRUE(connection.ok()) << connection.error().full_text();
    return std::move(*connection);
  }

  // Three chats that ran side by side, one turn to each in turn, as a
  // version-13 build wrote them; one chat's clock is set back once.
  void build_at_thirteen() {
    Connection db = connect();
    ASSERT_TRUE(db.execute("PRAGMA journal_mode=WAL").ok());
    ASSERT_TRUE(db.execute("PRAGMA secure_delete=ON").ok());
    auto migrated = run_migrations(db, first_thirteen(), 13);
    ASSERT_TRUE(migrated.ok()) << migrated.error().full_text();
    Instant clock{std::chrono::seconds(1767225600)};
    auto add = [&](const Uuid& chat, const core::Event& event) {
      clock += std::chrono::seconds(1);
      auto stored = append_event(db, chat, event, clock);
      ASSERT_TRUE(stored.ok()) << stored.error().full_text();
    };
    for (const Uuid& chat : kChats) add(chat, ev::SessionStarted{kProject, "u", "v", "m", {}});
    for (int turn = 0; turn < kTurns; ++turn) {
      for (size_t c = 0; c < std::size(kChats); ++c) {
        if (c == 1 && turn == kTurns / 2) clock -= std::chrono::hours(1);
        const std::string n = std::to_string(turn);
        add(kChats[c], ev::UserMessage{"Check the ledger for turn " + n, {}});
        add(kChats[c], ev::AssistantText{"The figures north of " + n + " "});
        add(kChats[c], ev::AssistantText{"hold steady. " + std::string(kMarker) + " " +
                                         std::string(400, 'x')});
        add(kChats[c], ev::ToolResult{"t" + n, true, Json{{"text", "north,1200"}}, {}});
        add(kChats[c], ev::TurnEnded{core::TurnEndReason::complete});
      }
    }
    ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  }

  // Everything a reader sees: each chat, the answers and the triggers.
  std::string state(Connection& db) {
    std::string out = "version " + std::to_string(*db.user_version()) + "\n";
    for (const Uuid& chat : kChats) out += chat_text(db, chat);
    return out + answers(db);
  }

  fs::path root_, home_, path_;
  keys::InstallKey install_;
};

TEST_F(MigrationClusterTest, EveryEventOrderAndSearchResultSurvivesAndChatsLieTogether) {
  Connection db = connect();
  ASSERT_FALSE(clustered(db));
  std::string before = state(db);
  const std::string triggers_before = triggers(db);
  const int64_t pages_before = pages_read(db, kChats[1]);

  auto found = run_migrations(db, store_migrations(), kSchemaVersion);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_EQ(*found, 13);
  EXPECT_TRUE(clustered(db));
  EXPECT_EQ(integer(db, "SELECT count(*) FROM sqlite_master WHERE name = 'events_clustered'"), 0);
  before.replace(0, before.find('\n'), "version " + std::to_string(kSchemaVersion));
  EXPECT_EQ(state(db), before);
  // The same triggers, except that the chat index's rebuild on an edit no
  // longer orders by rowid.
  const std::string triggers_after = triggers(db);
  EXPECT_EQ(std::count(triggers_after.begin(), triggers_after.end(), '\n'),
            std::count(triggers_before.begin(), triggers_before.end(), '\n'));
  EXPECT_EQ(triggers_after.find("rowid AS pos"), std::string::npos);
  // Three chats shared the pages; now one chat's read is about a third.
  const int64_t pages_after = pages_read(db, kChats[1]);
  EXPECT_LT(pages_after * 2, pages_before) << pages_after << " vs " << pages_before;

  // Run again (an older build set the file back), nothing changes.
  ASSERT_TRUE(db.set_user_version(13).ok());
  ASSERT_TRUE(run_migrations(db, store_migrations(), kSchemaVersion).ok());
  EXPECT_EQ(state(db), before);
  EXPECT_EQ(triggers(db), triggers_after);
}

TEST_F(MigrationClusterTest, TheTriggersKeepTheChatListAndIndexesAfterwards) {
  Connection db = connect();
  ASSERT_TRUE(run_migrations(db, store_migrations(), kSchemaVersion).ok());
  Instant later{std::chrono::seconds(1767225600 + 86400)};
  // An append reaches the chat list and both searches.
  ASSERT_TRUE(append_event(db, kChats[2], ev::UserMessage{"zanzibar quota", {}}, later).ok());
  ASSERT_TRUE(append_event(db, kChats[2], ev::AssistantText{"zanzibar "}, later).ok());
  ASSERT_TRUE(append_event(db, kChats[2], ev::AssistantText{"quota met"}, later).ok());
  ASSERT_TRUE(
      append_event(db, kChats[2], ev::TurnEnded{core::TurnEndReason::complete}, later).ok());
  auto hits = search_events(db, kProject, "zanzibar", 40);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].seq, 1 + kTurns * 5 + 2);  // the newest first
  auto across = search_events(db, kProject, "zanzibar quota met", 40);
  ASSERT_TRUE(across.ok());
  EXPECT_EQ(across->size(), 1u);  // the reply's two pieces joined
  auto ranked =
      search_chat_text(db, kProject, kChats[0], "zanzibar", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(ranked.ok());
  EXPECT_EQ(ranked->size(), 2u);
  auto list = sessions(db, kProject);
  ASSERT_TRUE(list.ok());
  for (const auto& s : *list) {
    if (s.id == kChats[2]) {
      EXPECT_EQ(s.last_seq, 1 + kTurns * 5 + 4);
    }
  }

  // An edited message is indexed again (the trigger that rebuilt by rowid).
  ASSERT_TRUE(db.execute("UPDATE events SET body = '{\"type\":\"user_message\",\"text\":\"walrus "
                         "tally\",\"attachments\":[]}' WHERE session_id = '" +
                         kChats[0].text() + "' AND seq = 2")
                  .ok());
  auto edited = search_chat_text(db, kProject, kChats[1], "walrus", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(edited.ok()) << edited.error().full_text();
  ASSERT_EQ(edited->size(), 1u);
  EXPECT_EQ((*edited)[0].seq, 2);

  // Deleting a chat takes it out of the list and of every index.
  ASSERT_TRUE(*delete_session(db, kChats[1]));
  const std::string b = "'" + kChats[1].text() + "'";
  EXPECT_EQ(integer(db, "SELECT count(*) FROM events WHERE session_id = " + b), 0);
  EXPECT_EQ(integer(db, "SELECT count(*) FROM sessions WHERE session_id = " + b), 0);
  EXPECT_EQ(integer(db, "SELECT count(*) FROM event_text_rows WHERE session_id = " + b), 0);
  EXPECT_EQ(integer(db, "SELECT count(*) FROM chat_text_rows WHERE session_id = " + b), 0);
  EXPECT_EQ(integer(db, "SELECT count(*) FROM chat_text WHERE session_id = " + b), 0);
  auto after = search_events(db, kProject, "ledger", 40);
  ASSERT_TRUE(after.ok());
  for (const auto& h : *after) EXPECT_NE(h.session_id, kChats[1]);
  EXPECT_EQ(chat_text(db, kChats[1]), "");
  EXPECT_NE(chat_text(db, kChats[0]), "");
}

// A migration that fails after the copy, and one interrupted during it, both
// give back the version-13 file as it was.
TEST_F(MigrationClusterTest, AFailedOrInterruptedMigrationLeavesTheOldStoreReadable) {
  std::vector<Migration> failing = store_migrations();
  failing.back() = [](Connection& c) -> Result<void, StoreError> {
    if (auto done = cluster_events(c); !done.ok()) return done;
    return Err(StoreError::sqlite(SQLITE_FULL, "database or disk is full"));
  };
  const struct {
    const char* name;
    const std::vector<Migration>* migrations;
    bool interrupt;
  } cases[] = {
      {"fails after the copy", &failing, false},
      {"interrupted during the copy", &store_migrations(), true},
  };
  std::string before;
  {
    Connection db = connect();
    before = state(db) + triggers(db);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Connection db = connect();
      int steps = 0;
      if (c.interrupt) {
        // Once, well into the copy: the migration's own rollback runs.
        sqlite3_progress_handler(
            db.raw(), 100, [](void* n) { return ++*static_cast<int*>(n) == 40 ? 1 : 0; }, &steps);
      }
      auto failed = run_migrations(db, *c.migrations, kSchemaVersion);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().full_text().substr(0, 23), "database migration 14 f");
      sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
    }
    Connection reopened = connect();
    EXPECT_FALSE(clustered(reopened));
    EXPECT_EQ(state(reopened) + triggers(reopened), before);
  }
}

std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening the store migrates it and gives the old table's pages back (they
// were a large share of the file), through the codec only: no text of the
// chats reaches the data folder or the folder for temporary files.
TEST_F(MigrationClusterTest, OpeningTheStoreGivesTheOldPagesBackAndNoTextReachesTheDisk) {
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  setenv("SQLITE_TMPDIR", temp.c_str(), 1);
  keys::MemoryKeychain keychain;
  keys::KeychainInstallKeyStore key_store(keychain);
  ASSERT_TRUE(keys::install_key_save(keychain, install_).ok());
  std::string before;
  {
    Connection db = connect();
    before = chat_text(db, kChats[0]);
  }
  {
    auto opened = open_with_install_key(path_, key_store);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    Store& store = *opened->store;
    store.with_connection([&](Connection& db) {
      EXPECT_TRUE(clustered(db));
      EXPECT_EQ(integer(db, "PRAGMA freelist_count"), 0);
      EXPECT_EQ(integer(db, "PRAGMA temp_store"), 2);
      EXPECT_EQ(chat_text(db, kChats[0]), before);
    });
  }
  unsetenv("SQLITE_TMPDIR");
  const std::string marker = kMarker;
  for (const fs::path& dir : {home_, temp}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      auto bytes = read_all(entry.path());
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()), bytes.end())
          << entry.path();
    }
  }
}

// SQLite's temporary files open in this process under `dir` (unlinked as
// soon as they are made, so read through /proc), watched while a statement
// runs: how many held data, and whether any held `marker` in the clear.
struct TemporaryFileWatch {
  std::string dir, marker;
  int with_data = 0;
  bool marker_seen = false;

  void look() {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (ec || !target.starts_with(dir)) continue;
      const auto bytes = read_all(fd.path());
      if (bytes.empty()) continue;
      ++with_data;
      if (std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end())
        marker_seen = true;
    }
  }
  static int on_progress(void* self) {
    static_cast<TemporaryFileWatch*>(self)->look();
    return 0;
  }
};

// The VACUUM after a migration copies the database into a temporary file
// (not memory), which holds nothing of the chats in the clear, and leaves
// the connection's temp_store as it was.
TEST_F(MigrationClusterTest, TheVacuumsCopyGoesToAnEncryptedTemporaryFile) {
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  Connection db = connect();
  ASSERT_TRUE(db.execute("PRAGMA temp_store_directory = '" + temp.string() + "'").ok());
  ASSERT_TRUE(db.execute("PRAGMA temp_store=MEMORY").ok());
  // A page cache far smaller than the copy, which VACUUM gives its copy
  // too: the copy's pages go to its file while it is made.
  ASSERT_TRUE(db.execute("PRAGMA cache_size=10").ok());
  TemporaryFileWatch watch{temp.string(), kMarker};
  sqlite3_progress_handler(db.raw(), 2000, &TemporaryFileWatch::on_progress, &watch);
  auto vacuumed = vacuum_through_temporary_file(db);
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(db.execute("PRAGMA temp_store_directory = ''").ok());
  ASSERT_TRUE(vacuumed.ok()) << vacuumed.error().full_text();
  EXPECT_GT(watch.with_data, 0);
  EXPECT_FALSE(watch.marker_seen);
  EXPECT_EQ(integer(db, "PRAGMA temp_store"), 2);
  EXPECT_NE(chat_text(db, kChats[0]).find(kMarker), std::string::npos);
}

}  // namespace
}  // namespace qm::store::migration_cluster_test
