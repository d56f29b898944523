// Moving the database aside, the check for a move that stopped part way, and
// the snapshots, on real files. Failures the system would not produce for a
// root test process (a rename or a removal refused) come from a file seam.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/faulty_file_ops.h"
#include "keys/install_key.h"
#include "store/aside.h"
#include "store/store.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::aside_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.insert(entry.path().filename().string());
  return names;
}

std::string stamp_at(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H%M%S", &tm);
  return buffer;
}

// The system's file operations while it lives, with chosen calls refused and
// every rename and removal logged as "rename <name> from home", "rename <name>
// from aside" or "remove <name>".
class ScriptedOps {
 public:
  explicit ScriptedOps(fs::path home) : home_(std::move(home)) {
    ops_.before(FileOp::rename_no_replace, [this](const std::string& from) {
      const fs::path p(from);
      log(FileOp::rename_no_replace, from,
          "rename " + p.filename().string() +
              (p.parent_path() == home_ ? " from home" : " from aside"));
    });
    ops_.before(FileOp::unlink, [this](const std::string& path) {
      log(FileOp::unlink, path, "remove " + fs::path(path).filename().string());
    });
  }

  std::map<std::string, std::errc> refuse;  // entries of the log to refuse, with their error
  std::vector<std::string> calls;
  FaultyFileOps& ops() { return ops_; }

 private:
  void log(FileOp op, const std::string& path, const std::string& call) {
    calls.push_back(call);
    auto refused = refuse.find(call);
    if (refused != refuse.end()) ops_.fail_at(op, path, std::make_error_code(refused->second));
  }

  fs::path home_;
  FaultyFileOps ops_;
  ScopedFileOps installed_{ops_};
};

class AsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-aside-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "Tolvane Co";
    fs::create_directories(home_);
    db_ = home_ / "events.db";
  }
  void TearDown() override { fs::remove_all(root_); }

  void make_files(const std::vector<std::string>& suffixes) {
    for (const auto& suffix : suffixes)
      write_file(home_ / ("events.db" + suffix), "bytes of events.db" + suffix);
  }

  fs::path root_, home_, db_;
};

TEST_F(AsideTest, MovesTheFilesThatExistAndSkipsTheOthers) {
  make_files({"", "-wal"});
  auto moved = move_database_aside(db_, MoveReason::kDamaged);
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  EXPECT_EQ(moved->parent_path(), home_ / "Moved aside");
  const std::string name = moved->filename().string();
  EXPECT_EQ(name.substr(name.size() - 8), " damaged") << name;
  EXPECT_EQ(names_in(*moved), (std::set<std::string>{"events.db", "events.db-wal"}));
  EXPECT_EQ(read_file(*moved / "events.db-wal"), "bytes of events.db-wal");
  EXPECT_TRUE(names_in(home_) == std::set<std::string>{"Moved aside"});
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, ATakenFolderNameGetsACounter) {
  // The stamps of this second and the next two are taken already, so the
  // move's first choice is always taken, whenever in the second it runs.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t <= now + 2; ++t)
    fs::create_directories(home_ / "Moved aside" / (stamp_at(t) + " locked"));
  make_files({""});
  auto moved = move_database_aside(db_, MoveReason::kLocked);
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  const std::string name = moved->filename().string();
  EXPECT_EQ(name.substr(name.size() - 9), " locked 2") << name;

  make_files({""});
  auto unencrypted = move_database_aside(db_, MoveReason::kUnencrypted);
  ASSERT_TRUE(unencrypted.ok());
  EXPECT_NE(unencrypted->filename().string().find(" unencrypted, before 0.8.0"), std::string::npos);
}

TEST_F(AsideTest, AFailedRenameTakesTheMovedFilesBackNewestFirst) {
  make_files({"", "-wal", "-shm"});
  ScriptedOps script(home_);
  script.refuse = {{"rename events.db-shm from home", std::errc::device_or_resource_busy}};
  auto moved = move_database_aside(db_, MoveReason::kLocked);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().headline(), "couldn't move " + (home_ / "events.db-shm").string() +
                                          " aside; close any other copy of Quenmoor and try again");
  EXPECT_EQ(moved.error().find<SplitAside>(), nullptr);
  EXPECT_EQ(script.calls, (std::vector<std::string>{
                              "rename events.db from home", "rename events.db-wal from home",
                              "rename events.db-shm from home", "rename events.db-wal from aside",
                              "rename events.db from aside", "remove .moving"}));
  EXPECT_EQ(names_in(home_ / "Moved aside"), std::set<std::string>{});
  EXPECT_EQ(names_in(home_),
            (std::set<std::string>{"Moved aside", "events.db", "events.db-wal", "events.db-shm"}));
}

TEST_F(AsideTest, FilesThatCannotGoBackAreASplitUntilTheUserMovesThem) {
  make_files({"", "-wal", "-shm"});
  ScriptedOps script(home_);
  script.refuse = {{"rename events.db-shm from home", std::errc::device_or_resource_busy},
                   {"rename events.db from aside", std::errc::permission_denied}};
  auto moved = move_database_aside(db_, MoveReason::kLocked);
  ASSERT_FALSE(moved.ok());
  const SplitAside* split = moved.error().find<SplitAside>();
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(moved.error().code(), "split_aside");
  const std::string stuck_line =
      "events.db: " + std::make_error_code(std::errc::permission_denied).message();
  EXPECT_EQ(split->stuck, std::vector<std::string>{stuck_line});
  EXPECT_EQ(read_file(split->aside / ".moving"), stuck_line);
  EXPECT_EQ(split->message(),
            "Quenmoor couldn't move your chats database aside, and couldn't put every file back, "
            "so its files are now in "
            "two folders: events.db is in " +
                split->aside.string() + "; events.db-wal is in " + home_.string() +
                "; events.db-shm is in " + home_.string() +
                ". Quit Quenmoor, move them all back into " + home_.string() +
                ", then open it again. (" + stuck_line + ")");
  // The move's own failure stays below the split record.
  EXPECT_NE(moved.error().full_text().find("couldn't move " + (home_ / "events.db-shm").string()),
            std::string::npos);

  // Every later check finds the same split, from the marker's lines.
  auto again = finish_interrupted_move(db_);
  ASSERT_FALSE(again.ok());
  ASSERT_NE(again.error().find<SplitAside>(), nullptr);
  EXPECT_EQ(again.error().find<SplitAside>()->stuck, std::vector<std::string>{stuck_line});

  // Once the user has moved the file back, the folder no longer counts.
  fs::rename(split->aside / "events.db", db_);
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, AMoveThatStoppedPartWayIsASplit) {
  const fs::path aside = home_ / "Moved aside" / "2025-03-01 142501 damaged";
  fs::create_directories(aside);
  write_file(aside / ".moving", "");
  write_file(aside / "events.db", "old");
  make_files({""});
  auto split = finish_interrupted_move(db_);
  ASSERT_FALSE(split.ok());
  const std::string text = split.error().headline();
  EXPECT_EQ(text.substr(text.size() - 28), " (the move stopped part way)") << text;
  EXPECT_EQ(split.error().find<SplitAside>()->aside, aside);
  // Nothing was moved or removed by the check.
  EXPECT_EQ(names_in(aside), (std::set<std::string>{".moving", "events.db"}));
}

TEST_F(AsideTest, FoldersThatAreNotAMoveOfOursAreIgnored) {
  make_files({""});
  const fs::path moved = home_ / "Moved aside";
  // A marker without database files.
  fs::create_directories(moved / "a");
  write_file(moved / "a" / ".moving", "");
  // Database files without a marker (a move that completed).
  fs::create_directories(moved / "b");
  write_file(moved / "b" / "events.db", "old");
  // A marker that is not valid text.
  fs::create_directories(moved / "c");
  write_file(moved / "c" / ".moving", "events.db: \xff\xfe");
  write_file(moved / "c" / "events.db", "old");
  // A marker that is a folder.
  fs::create_directories(moved / "d" / ".moving" / "inside");
  write_file(moved / "d" / "events.db-wal", "old");
  // A plain file in "Moved aside".
  write_file(moved / "notes.txt", "");
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, AMarkerThatCannotBeRemovedUndoesTheMove) {
  make_files({"", "-wal"});
  auto moved = [&] {
    ScriptedOps script(home_);
    script.refuse = {{"remove .moving", std::errc::permission_denied}};
    return move_database_aside(db_, MoveReason::kDamaged);
  }();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().find<SplitAside>(), nullptr);
  EXPECT_EQ(moved.error().code(), "permission_denied");
  EXPECT_NE(moved.error().full_text().find(".moving"), std::string::npos)
      << moved.error().full_text();
  EXPECT_EQ(read_file(db_), "bytes of events.db");
  EXPECT_EQ(read_file(home_ / "events.db-wal"), "bytes of events.db-wal");
  // The folder with the stale marker holds no database file: no later check
  // takes it for a split, and the next move works.
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
  auto retried = move_database_aside(db_, MoveReason::kDamaged);
  ASSERT_TRUE(retried.ok()) << retried.error().full_text();
  make_files({""});  // the caller's new database
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, AMoveThatStoppedAfterItsLastFileIsFinished) {
  const fs::path aside = home_ / "Moved aside" / "2025-03-01 142501 locked";
  fs::create_directories(aside);
  write_file(aside / ".moving", "");
  write_file(aside / "events.db", "old");
  write_file(aside / "events.db-wal", "old wal");
  ASSERT_TRUE(finish_interrupted_move(db_).ok());
  EXPECT_EQ(names_in(aside), (std::set<std::string>{"events.db", "events.db-wal"}));
  make_files({""});  // the new database the open then makes
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, AFinishedMoveWhoseMarkerStaysTellsTheWayBack) {
  const fs::path aside = home_ / "Moved aside" / "2025-03-01 142501 locked";
  fs::create_directories(aside);
  write_file(aside / ".moving", "");
  write_file(aside / "events.db", "old");
  ScriptedOps script(home_);
  script.refuse = {{"remove .moving", std::errc::permission_denied}};
  auto split = finish_interrupted_move(db_);
  ASSERT_FALSE(split.ok());
  const SplitAside* record = split.error().find<SplitAside>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->files, (std::vector<std::pair<std::string, fs::path>>{{"events.db", aside}}));
  EXPECT_EQ(record->stuck,
            std::vector<std::string>{".moving: " +
                                     std::make_error_code(std::errc::permission_denied).message()});
  // Following the message: the file goes back home, and the open goes on.
  fs::rename(aside / "events.db", db_);
  EXPECT_TRUE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, HostileMarkersAreNotAMoveOfOurs) {
  // Each folder holds database files and a ".moving" that no move of ours
  // wrote; with files at home too, a marker read as ours would be a split.
  make_files({""});
  const fs::path moved = home_ / "Moved aside";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "marker", "events.db: refused");
  struct Case {
    const char* folder;
    std::function<void(const fs::path& marker)> make;
  };
  const Case cases[] = {
      // A link is not followed, even to a marker-like file.
      {"link", [&](const fs::path& m) { fs::create_symlink(elsewhere / "marker", m); }},
      // A FIFO is never waited on.
      {"fifo", [](const fs::path& m) { ASSERT_EQ(mkfifo(m.c_str(), 0600), 0); }},
      // Longer than any marker of ours: not read whole.
      {"long", [](const fs::path& m) { write_file(m, std::string(64 * 1024 + 1, 'a')); }},
  };
  for (const auto& c : cases) {
    fs::create_directories(moved / c.folder);
    c.make(moved / c.folder / ".moving");
    write_file(moved / c.folder / "events.db", "old");
    auto checked = finish_interrupted_move(db_);
    EXPECT_TRUE(checked.ok()) << c.folder << ": " << checked.error().full_text();
    fs::remove_all(moved / c.folder);
  }
  // The longest marker of ours is still read.
  fs::create_directories(moved / "ours");
  write_file(moved / "ours" / ".moving", std::string(64 * 1024, 'a'));
  write_file(moved / "ours" / "events.db", "old");
  EXPECT_FALSE(finish_interrupted_move(db_).ok());
}

TEST_F(AsideTest, MissingFolderOrName) {
  EXPECT_EQ(move_database_aside("events.db", MoveReason::kLocked).error().headline(),
            "the database has no folder");
  EXPECT_EQ(finish_interrupted_move(home_ / "").error().headline(), "the database has no name");
}

class SnapshotTest : public AsideTest {
 protected:
  void SetUp() override {
    AsideTest::SetUp();
    keys::InstallKey install;
    for (size_t i = 0; i < install.size(); ++i) install.data()[i] = static_cast<uint8_t>(i * 3);
    key_ = keys::events_db_key(install);
  }
  Connection keyed(const fs::path& path) {
    auto connection = open_keyed_connection(path, key_);
    EXPECT_TRUE(connection.ok()) << connection.error().full_text();
    EXPECT_TRUE(
        connection->execute("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES('snapshot row')")
            .ok());
    return std::move(*connection);
  }
  keys::DatabaseKey key_;
};

TEST_F(SnapshotTest, CountersGrowAndOnlyTheNewestTwoStay) {
  const fs::path folder = home_ / "Snapshots";
  fs::create_directories(folder);
  for (const char* name :
       {"events 000001 2025-03-01 142501.123Z v5.db", "events 000002 2025-03-01 142502.123Z v5.db",
        "events 000003 2025-03-01 142503.123Z v5.db",
        "events 000009 2025-03-01 142503.123Z v5.db.partial", "other 000007 x v1.db",
        "events x v1.db", "other 000001 x v1.db.partial"}) {
    write_file(folder / name, "");
  }
  Connection connection = keyed(db_);
  auto saved = save_snapshot(connection, db_, 5);
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  const std::string name = saved->filename().string();
  EXPECT_EQ(name.substr(0, 14), "events 000004 ");
  EXPECT_EQ(name.substr(name.size() - 6), " v5.db");
  EXPECT_EQ(name.size(), std::string("events 000004 2025-03-01 142501.123Z v5.db").size()) << name;
  EXPECT_EQ(
      names_in(folder),
      (std::set<std::string>{
          "events 000003 2025-03-01 142503.123Z v5.db", name, "other 000007 x v1.db",
          "events x v1.db", "other 000001 x v1.db.partial"}));  // an interrupted copy is cleaned up
  EXPECT_TRUE(*key_reads_schema(*saved, key_));
  EXPECT_TRUE(*looks_encrypted(*saved));
}

TEST_F(SnapshotTest, ASeventhDigitSortsAboveSix) {
  const fs::path folder = home_ / "Snapshots";
  fs::create_directories(folder);
  write_file(folder / "events 999999 a v1.db", "");
  write_file(folder / "events +1000000 b v1.db", "");
  auto listed = list_snapshots(folder, "events");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back().filename(), "events +1000000 b v1.db");
  Connection connection = keyed(db_);
  auto saved = save_snapshot(connection, db_, 3);
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_EQ(saved->filename().string().substr(0, 15), "events 1000001 ");
}

TEST_F(SnapshotTest, PathsThatAreNotValidTextAreRefused) {
  Connection connection = keyed(db_);
  const fs::path bad_name = home_ /
                            "ev\xff"
                            "ents.db";
  EXPECT_EQ(save_snapshot(connection, bad_name, 4).error().headline(),
            "the database's name isn't valid text");

  const fs::path bad_home = root_ / "data \xc3(";
  fs::create_directories(bad_home);
  Connection other = keyed(bad_home / "events.db");
  auto refused = save_snapshot(other, bad_home / "events.db", 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().headline(), "the snapshot's path isn't valid text");
  EXPECT_EQ(names_in(bad_home / "Snapshots"), std::set<std::string>{});
}

TEST_F(SnapshotTest, ACopyThatCannotReachTheDiskOrItsNameLeavesNothingBehind) {
  struct Case {
    FileOp op;
    std::errc error;
    const char* headline_start;
  };
  const Case cases[] = {
      {FileOp::sync, std::errc::io_error, "couldn't sync "},
      {FileOp::rename_no_replace, std::errc::file_exists, "couldn't rename "},
  };
  Connection connection = keyed(db_);
  for (const auto& c : cases) {
    FaultyFileOps faulty;
    ScopedFileOps installed(faulty);
    faulty.fail(c.op, std::make_error_code(c.error));
    auto saved = save_snapshot(connection, db_, 6);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().headline().rfind(c.headline_start, 0), 0u) << saved.error().headline();
    EXPECT_EQ(names_in(home_ / "Snapshots"), std::set<std::string>{});
  }
  // With the disk working again the snapshot is saved.
  EXPECT_TRUE(save_snapshot(connection, db_, 6).ok());
}

TEST_F(SnapshotTest, AFailedCopyLeavesNoPartialFile) {
  // A connection without a key cannot make an encrypted copy.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "plain.db").c_str(), &raw), SQLITE_OK);
  Connection plain(raw);
  ASSERT_TRUE(plain.execute("CREATE TABLE t(x)").ok());
  auto refused = save_snapshot(plain, db_, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(names_in(home_ / "Snapshots"), std::set<std::string>{});
}

}  // namespace
}  // namespace qm::store::aside_test
