// Store::open and the open operations on real files: first run, missing or
// wrong keys, damaged first pages, plain databases, restore and start fresh,
// migrations, snapshots, and what reaches the disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "keys/install_key.h"
#include "keys/recovery_key.h"
#include "store/codec.h"
#include "store/migrations.h"
#include "store/store.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::store_open_test {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty vector, so tests that go on to change bytes check
// the size first.
std::vector<uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content, so a shorter vector also shortens the file and an empty one leaves a
// file of zero bytes.
void write_all(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Fills the 32 key bytes with consecutive values from the seed, so key_of(7) is 7, 8 up to 38.
// Different seeds give different keys, and the same seed gives an equal key whenever a test needs
// it again.
keys::InstallKey key_of(uint8_t seed) {
  keys::InstallKey key;
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(seed + i);
  return key;
}

// Gives each test its own folder and an in-memory keychain. The keychain outlives the individual
// opens, so a test can close the store, change the key or the files, and open again as a later run
// of the app would.
class StoreOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side apart. Anything already at
    // that path is removed first.
    root_ = fs::temp_directory_path() /
            ("qm-store-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The folder is named here but not created, so a first run has to make it. Tests that put
    // files there beforehand create it themselves.
    home_ = root_ / "Tolvane Co";
    path_ = home_ / "events.db";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Used as open().ok() in an assertion, the opened store is a temporary that is closed again at
  // the end of that statement.
  Result<OpenedStore, StoreError> open() { return open_with_install_key(path_, key_store_); }

  // A failed query comes back as text starting with "error: ", so a comparison fails and shows the
  // reason.
  std::string text(Store& store, const std::string& sql) {
    return store.with_connection([&](Connection& c) {
      auto t = c.query_text(sql);
      return t.ok() ? *t : "error: " + t.error().full_text();
    });
  }
  // A failed query gives -1, which none of the expected values here equals, so an error can't pass
  // for a count of zero.
  int64_t integer(Store& store, const std::string& sql) {
    return store.with_connection([&](Connection& c) {
      auto v = c.query_integer(sql);
      return v.ok() ? *v : -1;
    });
  }
  // Inserts the row directly with SQL, so the test picks the sequence number and the body. The
  // assertion at the end leaves only this helper; the calling test is marked as failed but carries
  // on.
  void append(Store& store, const std::string& session, int seq, const std::string& body) {
    auto done = store.with_connection([&](Connection& c) -> Result<void, StoreError> {
      auto s = c.prepare(
          "INSERT INTO events(session_id, seq, ts, schema_version, body) VALUES(?1, ?2, "
          "'2026-01-01T00:00:00+00:00', 1, ?3)");
      if (!s.ok()) return Err(std::move(s).error());
      s->bind(1, session).bind(2, int64_t{seq}).bind(3, body);
      return s->run();
    });
    ASSERT_TRUE(done.ok()) << done.error().full_text();
  }
  // A database written at `version` by keying a raw connection directly.
  void make_database_at(const keys::InstallKey& install_key, int version) {
    fs::create_directories(home_);
    auto c = open_keyed_connection(path_, keys::events_db_key(install_key));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->execute("PRAGMA journal_mode=WAL").ok());
    const auto& migrations = store_migrations();
    // Migration n sits at index n - 1, so version 5 runs indexes 0 to 4. A version above the
    // current one runs all of them and differs only in the number stamped below.
    for (int i = 0; i < std::min(version, kSchemaVersion); ++i)
      ASSERT_TRUE(migrations[static_cast<size_t>(i)](*c).ok());
    ASSERT_TRUE(c->set_user_version(version).ok());
  }

  fs::path root_, home_, path_;
  // Must stay declared before key_store_, which is built from it. Keys saved through the store are
  // visible here, so tests can inspect or replace them directly.
  keys::MemoryKeychain keychain_;
  keys::KeychainInstallKeyStore key_store_{keychain_};
};

TEST_F(StoreOpenTest, FirstRunMakesAKeyAndAnEncryptedDatabaseAtTheCurrentVersion) {
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  // The file is probed from outside while the store is still open.
  EXPECT_TRUE(*looks_encrypted(path_));
  EXPECT_TRUE(fs::exists(home_ / "install-key.lock"));
  auto stored = keys::install_key_get(keychain_);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE(**stored == opened->install_key);
  Store& store = *opened->store;
  EXPECT_EQ(integer(store, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(text(store, "PRAGMA journal_mode"), "wal");
  // With secure_delete on, SQLite overwrites deleted content with zeros. A temp_store of 2 keeps
  // temporary tables and indexes in memory instead of in files.
  EXPECT_EQ(integer(store, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(integer(store, "PRAGMA temp_store"), 2);
  // A database at the current version must hold nothing by this name, while the tables below must
  // exist exactly once.
  EXPECT_EQ(integer(store, "SELECT count(*) FROM sqlite_master WHERE name = 'events_session'"), 0);
  for (const char* table :
       {"events", "kv", "sessions", "scheduled_tasks", "task_runs", "chat_text", "reply_text"}) {
    EXPECT_EQ(integer(store, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") +
                                 table + "'"),
              1)
        << table;
  }
  EXPECT_EQ(
      integer(store,
              "SELECT count(*) FROM pragma_table_info('task_runs') WHERE name = 'project_id'"),
      1);
  EXPECT_FALSE(fs::exists(home_ / "Snapshots"));  // a new file has nothing to save
}

TEST_F(StoreOpenTest, AKeyWithoutADatabaseMakesANewOneWithThatKey) {
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(7)).ok());
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_TRUE(opened->install_key == key_of(7));
  // Closes the store first, so that the key is tried on a database nobody holds open.
  opened->store.reset();
  EXPECT_TRUE(*key_reads_schema(path_, keys::events_db_key(key_of(7))));
}

TEST_F(StoreOpenTest, AnEncryptedDatabaseWithoutItsKeyIsLockedAndUntouched) {
  ASSERT_TRUE(open().ok());
  keychain_.remove(keys::kInstallKeyService, keys::kInstallKeyAccount).value();
  // Taken after the first store is closed. Both refused opens below must leave exactly these
  // bytes.
  const auto before = read_all(path_);
  auto missing = open();
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().find<UnlockError>(), nullptr);
  EXPECT_EQ(*missing.error().find<UnlockError>(), UnlockError::kKeyMissing);
  EXPECT_TRUE(start_fresh_offered(missing.error()));
  // The refused open must not save a new key: that would turn a missing key into a wrong one.
  EXPECT_FALSE(keys::install_key_get(keychain_)->has_value());
  EXPECT_EQ(read_all(path_), before);

  // Any key other than the one made by the first run will do. It must be reported as wrong and
  // still be in the keychain afterwards.
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(99)).ok());
  auto wrong = open();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(*wrong.error().find<UnlockError>(), UnlockError::kWrongKey);
  EXPECT_EQ(
      wrong.error().headline(),
      "Quenmoor can't unlock your chats: the key in this computer's keychain doesn't open them");
  EXPECT_EQ(read_all(path_), before);
  EXPECT_TRUE(keys::install_key_get(keychain_)->value() == key_of(99));
}

TEST_F(StoreOpenTest, ADamagedFirstPageIsToldApartFromAWrongKey) {
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(1)).ok());
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    // The 9000-byte body makes the file large enough for the 8192-byte check below.
    append(*opened->store, "s", 1,
           std::string("{\"type\":\"user_message\",\"text\":\"") + std::string(9000, 'q') + "\"}");
    // Moves the pages from the WAL into the main file, so the byte changed below isn't hidden by a
    // newer copy in the WAL.
    ASSERT_TRUE(
        opened->store->with_connection([](Connection& c) { return checkpoint_truncate(c); }).ok());
  }
  auto bytes = read_all(path_);
  ASSERT_GE(bytes.size(), 8192u);
  // Byte 200 lies within the first page. The key in the keychain is still the right one, so the
  // error has to name the damage and not the key.
  bytes[200] ^= 0xff;
  write_all(path_, bytes);
  auto damaged = open();
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().find<DamagedFirstPage>(), nullptr);
  EXPECT_EQ(damaged.error().code(), "corrupt");

  // One byte short of 8192, with the same damaged byte, the file is reported as a wrong key
  // instead. This pins the size from which the two cases are told apart.
  bytes.resize(8191);
  write_all(path_, bytes);
  auto small = open();
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(*small.error().find<UnlockError>(), UnlockError::kWrongKey);
}

TEST_F(StoreOpenTest, AFirstPageTornInTheFileButWholeInTheWalOpens) {
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(1)).ok());
  const fs::path crashed = root_ / "crashed";
  fs::create_directories(crashed);
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    // Empties the WAL first, so what it holds when copied comes from the append below.
    ASSERT_TRUE(
        opened->store->with_connection([](Connection& c) { return checkpoint_truncate(c); }).ok());
    // The file grows, so its newest page 1 (which records the size) is in
    // the WAL only; the files are copied as a crash would leave them.
    append(*opened->store, "s", 1,
           std::string("{\"type\":\"user_message\",\"text\":\"") + std::string(9000, 'q') + "\"}");
    // Copied while the store is open, because closing it would checkpoint the WAL and remove it.
    // The shared-memory file isn't needed: SQLite rebuilds it from the WAL.
    for (const char* suffix : {"", "-wal"})
      fs::copy_file(path_.string() + suffix, (crashed / "events.db").string() + suffix);
  }
  const fs::path copy = crashed / "events.db";
  auto bytes = read_all(copy);
  ASSERT_GE(bytes.size(), 4096u);
  for (size_t i = 100; i < 4000; ++i) bytes[i] = 0;  // torn while it was checkpointed
  write_all(copy, bytes);
  // Without a filled WAL there would be no whole copy of the page to recover from, and the test
  // would prove nothing.
  ASSERT_GT(fs::file_size(copy.string() + "-wal"), 0u);
  const auto key = keys::events_db_key(key_of(1));
  auto reads = key_reads_schema(copy, key);
  ASSERT_TRUE(reads.ok()) << reads.error().full_text();
  EXPECT_TRUE(*reads);
  auto store = Store::open(copy, key);
  ASSERT_TRUE(store.ok()) << store.error().full_text();
  // The JSON around the text is 31 bytes before and 2 after, so 9000 + 33 gives 9033: the row came
  // back complete from the WAL.
  EXPECT_EQ(integer(**store, "SELECT length(body) FROM events WHERE session_id = 's'"), 9033);
}

// These are globals because the observer is a plain function whose one argument carries no
// context. The path has to be set before the observer is installed.
std::string g_locked_path;
std::atomic<int> g_syncs_seen{0};
std::atomic<int> g_syncs_unlocked{0};

// Whether the store's lock is still held, tried from another descriptor.
void try_exclusive_lock(bool) {
  // A flock lock belongs to the open file description, so a fresh open conflicts with a lock held
  // elsewhere in this same process.
  const int fd = ::open(g_locked_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ++g_syncs_seen;
  // LOCK_NB makes the attempt return at once. A blocking call would wait for a lock that this very
  // process holds. A lock gained here is released by the close that follows.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) ++g_syncs_unlocked;
  close(fd);
}

TEST_F(StoreOpenTest, TheLockIsHeldUntilTheLastCheckpointIsWritten) {
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  append(*opened->store, "s", 1, R"({"type":"user_message","text":"kept"})");
  g_locked_path = path_.string();
  // Installed just around the close, so syncs from the open and the append aren't counted.
  codec::set_main_sync_observer(try_exclusive_lock);
  opened->store.reset();
  codec::set_main_sync_observer(nullptr);
  // Without at least one observed sync, the zero checked next would hold even if the lock had
  // never been tried.
  EXPECT_GE(g_syncs_seen.load(), 1);  // the closing checkpoint synced the file
  EXPECT_EQ(g_syncs_unlocked.load(), 0);
  EXPECT_FALSE(fs::exists(path_.string() + "-wal"));
}

TEST_F(StoreOpenTest, AnEmptyFileOpensAsANewDatabase) {
  fs::create_directories(home_);
  // Zero bytes are neither an encrypted nor a plain database, and the keychain is empty too, so
  // this must go the way of a first run.
  write_all(path_, {});
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(integer(*opened->store, "PRAGMA user_version"), kSchemaVersion);
}

TEST_F(StoreOpenTest, APlainDatabaseIsMovedAsideWithANotice) {
  fs::create_directories(home_);
  {
    // Made with the bare SQLite API and no key, so the file on disk is readable as it stands.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE old(x); INSERT INTO old VALUES('plain chat')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_TRUE(*looks_encrypted(path_));
  // The value is the path of the folder that received the old file, which the checks below use
  // directly.
  const std::string moved =
      text(*opened->store, "SELECT value FROM kv WHERE key = 'tolvane.plain-database-moved-aside'");
  EXPECT_NE(moved.find("unencrypted, before 0.8.0"), std::string::npos) << moved;
  EXPECT_TRUE(fs::exists(fs::path(moved) / "events.db"));
  // The marker exists only while a move is under way; one left behind would mean the move hadn't
  // finished.
  EXPECT_FALSE(fs::exists(fs::path(moved) / ".moving"));
  const std::string notices =
      text(*opened->store, "SELECT value FROM kv WHERE key = 'tolvane.app-notices'");
  EXPECT_NE(notices.find("\"kind\":\"database_moved_aside\""), std::string::npos) << notices;
}

TEST_F(StoreOpenTest, ANewerDatabaseIsSetBackWithANotice) {
  // The tables are those of the current version and only the number is one higher, so setting the
  // number back is enough to make it usable.
  make_database_at(key_of(3), kSchemaVersion + 1);
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(3)).ok());
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(integer(*opened->store, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_NE(text(*opened->store, "SELECT value FROM kv WHERE key = 'tolvane.app-notices'")
                .find("schema_set_back"),
            std::string::npos);
}

TEST_F(StoreOpenTest, AnOlderDatabaseIsSnapshottedEncryptedThenMigratedAgainSafely) {
  make_database_at(key_of(4), kSchemaVersion);
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(4)).ok());
  {
    // This open is already at the current version and takes no snapshot, which is why exactly one
    // is expected later.
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    append(*opened->store, "11111111-1111-1111-1111-111111111111", 1,
           "{\"type\":\"session_started\",\"project\":\"p\",\"user\":\"u\",\"app_version\":\"1\","
           "\"model\":\"m\"}");
    append(*opened->store, "11111111-1111-1111-1111-111111111111", 2,
           "{\"type\":\"user_message\",\"text\":\"SNAPMARK hello\",\"attachments\":[]}");
    // An older build set it back to 6.
    ASSERT_TRUE(
        opened->store->with_connection([](Connection& c) { return c.set_user_version(6); }).ok());
  }
  // The tables still have everything the later migrations add, so those now run over columns that
  // already exist. They have to cope with that and keep the data.
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(integer(*opened->store, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(
      integer(*opened->store,
              "SELECT count(*) FROM pragma_table_info('scheduled_tasks') WHERE name = 'shared'"),
      1);
  EXPECT_EQ(text(*opened->store, "SELECT first_message FROM sessions"), "SNAPMARK hello");
  auto snapshots = list_snapshots(home_ / "Snapshots", "events");
  ASSERT_TRUE(snapshots.ok());
  ASSERT_EQ(snapshots->size(), 1u);
  const std::string name = snapshots->front().filename().string();
  // The first 14 characters are the database name and a six-digit counter. The last six give the
  // version before migrating, 6, not the one reached afterwards.
  EXPECT_EQ(name.substr(0, 14), "events 000001 ");
  EXPECT_EQ(name.substr(name.size() - 6), " v6.db");
  EXPECT_TRUE(*key_reads_schema(snapshots->front(), keys::events_db_key(key_of(4))));
  EXPECT_TRUE(*looks_encrypted(snapshots->front()));
}

TEST_F(StoreOpenTest, RestoreFromARecoveryKey) {
  // The text is rejected as no key at all before the state of the database matters. The next call
  // passes a well-formed key and fails because there is no database to unlock yet.
  EXPECT_EQ(
      restore_from_recovery_key(path_, key_store_, "QM1-nope").error().find<RestoreError>()->kind,
      RestoreError::Kind::kNotAKey);
  EXPECT_EQ(restore_from_recovery_key(path_, key_store_, keys::recovery_key_encode(key_of(5)).str())
                .error()
                .find<RestoreError>()
                ->kind,
            RestoreError::Kind::kNothingLocked);
  ASSERT_TRUE(open().ok());
  // Kept as the only key that opens this database. The keychain then gets seed 50 and the first
  // restore tries seed 51, so neither of them fits.
  const keys::InstallKey original = keys::install_key_get(keychain_)->value();
  keychain_.remove(keys::kInstallKeyService, keys::kInstallKeyAccount).value();
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(50)).ok());

  auto other =
      restore_from_recovery_key(path_, key_store_, keys::recovery_key_encode(key_of(51)).str());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().find<RestoreError>()->kind, RestoreError::Kind::kWrongKey);
  // A failed restore must leave the keychain as it was; the tried key may be saved only once it
  // has proved to open the database.
  EXPECT_TRUE(keys::install_key_get(keychain_)->value() == key_of(50));

  auto restored =
      restore_from_recovery_key(path_, key_store_, keys::recovery_key_encode(original).str());
  ASSERT_TRUE(restored.ok()) << restored.error().full_text();
  EXPECT_TRUE(restored->install_key == original);
  EXPECT_TRUE(keys::install_key_get(keychain_)->value() == original);
}

TEST_F(StoreOpenTest, AnUnreadableKeychainIsNeverAMissingKey) {
  ASSERT_TRUE(open().ok());
  // Reads from the keychain fail from here on, though the key is still in it. Treating that as a
  // missing key would offer to start fresh over chats that can be opened.
  keychain_.fail(keys::MemoryKeychain::Op::kGet, "dbus went away");
  auto opened = open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), "keychain");
  EXPECT_NE(opened.error().full_text().find("dbus went away"), std::string::npos)
      << opened.error().full_text();
  // Start fresh needs the keychain as well, and has to fail before it moves a file. Otherwise the
  // user would lose sight of the old database with no new one in place.
  auto fresh = start_fresh(path_, key_store_, MoveReason::kLocked);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().code(), "keychain");
  EXPECT_FALSE(fs::exists(home_ / "Moved aside"));
  EXPECT_EQ(keychain_.calls(keys::MemoryKeychain::Op::kSet), 1);  // only the first run's key
}

TEST_F(StoreOpenTest, StartFreshMovesTheLockedFilesAsideAndKeepsTheKey) {
  ASSERT_TRUE(open().ok());
  const keys::InstallKey original = keys::install_key_get(keychain_)->value();
  // Replaces the first run's key, so the database is now locked by a wrong key.
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(77)).ok());
  ASSERT_FALSE(open().ok());
  auto fresh = start_fresh(path_, key_store_, MoveReason::kLocked);
  ASSERT_TRUE(fresh.ok()) << fresh.error().full_text();
  // The new database takes the key already in the keychain rather than making another.
  EXPECT_TRUE(fresh->opened.install_key == key_of(77));
  EXPECT_TRUE(fs::exists(fresh->moved_to / "events.db"));
  EXPECT_NE(fresh->moved_to.filename().string().find(" locked"), std::string::npos);
  // The old file is moved unchanged, so whoever still has the first key can read it.
  EXPECT_TRUE(*key_reads_schema(fresh->moved_to / "events.db", keys::events_db_key(original)));
}

TEST_F(StoreOpenTest, AMoveThatStoppedAfterItsLastFileDoesNotLockTheUserOut) {
  ASSERT_TRUE(open().ok());
  // A move aside whose process ended after the last rename, before it removed
  // its marker.
  const fs::path aside = home_ / "Moved aside" / "2025-03-01 142501 damaged";
  fs::create_directories(aside);
  { std::ofstream marker(aside / ".moving"); }
  // A clean close removes the WAL, so some of the listed files may not exist and are skipped.
  for (const auto& file : database_files(path_)) {
    if (fs::exists(file)) fs::rename(file, aside / file.filename());
  }
  // The old database is gone from its place but the key is still there, so this open makes a new
  // database with that key.
  auto first = open();
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  first->store.reset();
  EXPECT_FALSE(fs::exists(aside / ".moving"));
  // Opens the database just made. A marker still lying there could make its files look like part
  // of the unfinished move, so this second open matters as much as the first.
  auto second = open();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  EXPECT_TRUE(fs::exists(aside / "events.db"));
}

TEST_F(StoreOpenTest, TwoOpensRacingOnAFirstRunMakeOneKey) {
  std::vector<std::thread> threads;
  // One slot per thread, so the writes need no lock. A failed open leaves its slot empty, which
  // the main thread checks after joining.
  std::vector<std::optional<keys::InstallKey>> keys_seen(2);
  keys::KeychainInstallKeyStore a(keychain_), b(keychain_);
  keys::KeychainInstallKeyStore* stores[2] = {&a, &b};
  fs::create_directories(home_);
  // Each thread opens its own database path in one folder: they share the
  // install-key lock and the key, not the file.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto opened =
          open_with_install_key(home_ / ("events" + std::to_string(i) + ".db"), *stores[i]);
      if (opened.ok()) keys_seen[static_cast<size_t>(i)] = opened->install_key;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(keys_seen[0] && keys_seen[1]);
  EXPECT_TRUE(*keys_seen[0] == *keys_seen[1]);
  // A single save shows that the second thread waited and read the first one's key instead of
  // overwriting it.
  EXPECT_EQ(keychain_.calls(keys::MemoryKeychain::Op::kSet), 1);
}

TEST_F(StoreOpenTest, NoMarkerReachesTheDataOrTempFolder) {
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  // Sends SQLite's temporary files to a folder that the test can search afterwards.
  setenv("SQLITE_TMPDIR", temp.c_str(), 1);
  const std::string marker = "CHATMARKER-5b2e";
  // Starting at version 5 makes the open below take a snapshot and migrate, so those files are
  // searched as well.
  make_database_at(key_of(8), 5);
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(8)).ok());
  {
    auto opened = open();  // snapshot and migrations 6 to 9
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    Store& store = *opened->store;
    const std::string session = "22222222-2222-2222-2222-222222222222";
    append(store, session, 1,
           "{\"type\":\"session_started\",\"project\":\"p\",\"user\":\"u\",\"app_version\":\"1\","
           "\"model\":\"m\"}");
    for (int i = 0; i < 200; ++i) {
      append(store, session, i + 2,
             "{\"type\":\"user_message\",\"text\":\"" + marker + " " + std::to_string(i) +
                 std::string(200, 'z') + "\",\"attachments\":[]}");
    }
    // VACUUM rebuilds the whole database through a temporary copy, a likely place for plain text
    // to reach the disk.
    ASSERT_TRUE(store.with_connection([](Connection& c) { return c.execute("VACUUM"); }).ok());
    ASSERT_TRUE(
        store.with_connection([&](Connection& c) { return save_snapshot(c, path_, 9); }).ok());
    // The rows are deleted last, after their text has gone through the WAL, the main file and a
    // snapshot.
    ASSERT_TRUE(
        store.with_connection([](Connection& c) { return c.execute("DELETE FROM events"); }).ok());
  }
  unsetenv("SQLITE_TMPDIR");
  // Searched after the store is closed, going into subfolders, so the snapshots are covered too.
  // The marker is plain ASCII and would be found byte for byte in any unencrypted file.
  for (const fs::path& dir : {home_, temp}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      auto bytes = read_all(entry.path());
      EXPECT_EQ(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()), bytes.end())
          << entry.path();
    }
  }
}

TEST_F(StoreOpenTest, AProcessKilledMidAppendsLeavesEveryCommittedRow) {
  ASSERT_TRUE(keys::install_key_save(keychain_, key_of(9)).ok());
  // Creates and closes the database before the fork, so the child only has to append to it.
  ASSERT_TRUE(open().ok());
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fd[0]);
    keys::MemoryKeychain keychain;
    (void)keys::install_key_save(keychain, key_of(9));
    keys::KeychainInstallKeyStore store_keys(keychain);
    auto opened = open_with_install_key(path_, store_keys);
    // Leaves with _exit, here and below, so the child doesn't run the test's clean-up, which would
    // delete the folder the parent still needs.
    if (!opened.ok()) _exit(2);
    for (int i = 1;; ++i) {
      auto done = opened->store->with_connection([&](Connection& c) {
        return c.execute(
            "INSERT INTO events(session_id, seq, ts, schema_version, body) VALUES('k', " +
            std::to_string(i) + ", 't', 1, '{\"type\":\"usage\",\"n\":" + std::to_string(i) +
            std::string(500, ' ') + "}')");
      });
      if (!done.ok()) _exit(3);
      // The number is sent only after its insert has succeeded, so whatever the parent reads
      // stands for a committed row.
      if (write(pipe_fd[1], &i, sizeof i) != sizeof i) _exit(4);
    }
  }
  // The parent has to close its own write end, or the reads after the kill would wait forever
  // instead of reaching the end of the pipe.
  close(pipe_fd[1]);
  int committed = 0;
  // Stops at row 1500, or earlier if the child exits and the pipe ends.
  for (int got = 0; committed < 1500 && read(pipe_fd[0], &got, sizeof got) == sizeof got;)
    committed = got;
  // SIGKILL can't be caught, so the child gets no chance to close the store or checkpoint the WAL.
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, and its locks with it, before the database is opened
  // again.
  waitpid(child, &status, 0);
  // Reads the numbers the child sent between the loop above and the kill; they count as committed
  // too.
  int got = 0;
  while (read(pipe_fd[0], &got, sizeof got) == sizeof got) committed = got;
  close(pipe_fd[0]);
  // Catches a child that failed early, since a handful of rows would say little about a crash in
  // the middle of writing.
  ASSERT_GE(committed, 1000);

  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(text(*opened->store, "PRAGMA integrity_check"), "ok");
  // There may be more rows than numbers: the child can be killed after a commit but before it
  // reports it.
  EXPECT_GE(integer(*opened->store, "SELECT count(*) FROM events WHERE session_id = 'k'"),
            committed);
  // Numbers start at 1 without gaps, so the highest equals the count. With 1502 rows and one of
  // the middle ones lost, this would give 1502 - 1501 = 1.
  EXPECT_EQ(
      integer(*opened->store, "SELECT max(seq) - count(*) FROM events WHERE session_id = 'k'"), 0);
}

TEST(StoreErrorCodes, ClassifyAsTheUnlockScreenNeeds) {
  // Wrapping adds the migration to the text, but the code still comes from the SQLite error
  // inside. That keeps a busy database, which may open on the next try, apart from a corrupt one.
  auto busy = StoreError::sqlite(SQLITE_BUSY, "database is locked").wrap(MigrationFailed{4});
  EXPECT_EQ(busy.code(), "busy");
  EXPECT_FALSE(start_fresh_offered(busy));
  EXPECT_EQ(busy.full_text(), "database migration 4 failed: database is locked");
  auto corrupt = StoreError::sqlite(SQLITE_CORRUPT, "malformed").wrap(MigrationFailed{4});
  EXPECT_EQ(corrupt.code(), "corrupt");
  EXPECT_TRUE(start_fresh_offered(corrupt));
  auto missing = StoreError::io(std::make_error_code(std::errc::no_such_file_or_directory), "x");
  EXPECT_EQ(missing.code(), "not_found");
  EXPECT_FALSE(start_fresh_offered(missing));
  EXPECT_EQ(StoreError::message("something").code(), "other");
  EXPECT_EQ(StoreError(DamagedFirstPage{}).code(), "corrupt");
  // An extended code: SQLITE_IOERR is 10 and this one is 522, whose low byte is 10 again. It must
  // be classed with the plain I/O errors.
  EXPECT_EQ(StoreError::sqlite(SQLITE_IOERR_SHORT_READ, "x").code(), "io");
  EXPECT_EQ(unlock_error_json(UnlockError::kKeyMissing), "key_missing");
  EXPECT_EQ(unlock_error_json(UnlockError::kWrongKey), "wrong_key");
  // Each file is paired with the folder it ended up in, followed by the original folder, the
  // target folder and the errors met. The message has to name the place of each file, so the user
  // can bring them together by hand.
  SplitAside split{{{"events.db", "/a/Moved aside/x"}, {"events.db-wal", "/a"}},
                   "/a",
                   "/a/Moved aside/x",
                   {"events.db: busy"}};
  EXPECT_EQ(StoreError(split).code(), "split_aside");
  EXPECT_EQ(split.message(),
            "Quenmoor couldn't move your chats database aside, and couldn't put every file back, "
            "so its files are now in "
            "two folders: events.db is in /a/Moved aside/x; events.db-wal is in /a. Quit Quenmoor, "
            "move them all back "
            "into /a, then open it again. (events.db: busy)");
}

}  // namespace
}  // namespace qm::store::store_open_test
