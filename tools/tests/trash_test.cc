/*
 * Runs the project trash and its retention against real temporary folders. A file moved to the
 * trash is renamed to its seconds, an optional counter and its old name, and pruning later parses
 * those names to choose what expires, so the two halves must agree on the format. Replacement
 * builds on the move: the old version goes to the trash before the new one takes its place. The
 * clock is passed in for most cases, which keeps names and ages predictable.
 */
#include "tools/trash.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test_dir.h"
#include "tools/retention.h"
#include "tools/tool_frame.h"

namespace qm::tools {
namespace {

using testing::read_all;
using testing::TestDir;

// A fixed time in Unix seconds; the expected names below spell it out as 1700000000, so the two
// must change together.
constexpr uint64_t kNow = 1'700'000'000;

TEST(Trash, HomeBucketMirrorsTheFolder) {
  TestDir dir;
  dir.write("notes/a.txt", "A");
  dir.write("r.txt", "R");
  auto t = move_to_project_trash(dir.path(), dir / "notes/a.txt", kNow);
  ASSERT_TRUE(t.ok()) << t.error().message;
  // The result is relative to the project root, which is why the test joins it to dir before
  // reading. The folder notes is repeated under home, and the seconds go in front of the file's
  // own name.
  EXPECT_EQ(*t, ".quenmoor/trash/home/notes/1700000000-a.txt");
  EXPECT_EQ(read_all(dir / *t), "A");
  EXPECT_FALSE(dir.exists("notes/a.txt"));
  EXPECT_EQ(*move_to_project_trash(dir.path(), dir / "r.txt", kNow),
            ".quenmoor/trash/home/1700000000-r.txt");
}

TEST(Trash, SameSecondTakesCounters) {
  TestDir dir;
  for (int i = 0; i < 3; ++i) dir.write("d/f" + std::to_string(i) + "/same.txt", "x");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // Three files named alike from one folder each land in home/d.
    const std::string from = dir / ("d/f" + std::to_string(i) + "/same.txt");
    const std::string here = dir / "d/same.txt";
    // The previous round moved d/same.txt away, so the name is free again for the next file.
    std::filesystem::rename(from, here);
    got.push_back(*move_to_project_trash(dir.path(), here, kNow));
  }
  // The first file of a second carries no counter; later ones with the same name and folder get
  // .1, then .2, instead of overwriting it.
  EXPECT_EQ(got, (std::vector<std::string>{".quenmoor/trash/home/d/1700000000-same.txt",
                                           ".quenmoor/trash/home/d/1700000000.1-same.txt",
                                           ".quenmoor/trash/home/d/1700000000.2-same.txt"}));
}

TEST(Trash, ListingStartsAtTheLargestCounter) {
  TestDir dir;
  dir.write(".quenmoor/trash/home/1700000000-a.txt", "0");
  dir.write(".quenmoor/trash/home/1700000000.1-a.txt", "1");
  dir.write("a.txt", "new");
  // The plain name counts as 0 and .1 is the largest present, so the new file takes .2.
  EXPECT_EQ(*move_to_project_trash(dir.path(), dir / "a.txt", kNow),
            ".quenmoor/trash/home/1700000000.2-a.txt");
}

TEST(Trash, OutsideFilesGoToALinkedBucketPerFolder) {
  TestDir dir;
  dir.mkdir("proj");
  dir.write("team/a.txt", "a");
  dir.write("team/b.txt", "b");
  dir.write("proj/.quenmoor/x/c.txt", "c");
  // The bucket is named by the first 16 hex digits of the hash of the source folder's path, not
  // the file's, so a.txt and b.txt share it.
  const std::string key = sha256_hex(dir / "team").substr(0, 16);
  EXPECT_EQ(*move_to_project_trash(dir / "proj", dir / "team/a.txt", kNow),
            ".quenmoor/trash/linked/" + key + "/1700000000-a.txt");
  EXPECT_EQ(*move_to_project_trash(dir / "proj", dir / "team/b.txt", kNow),
            ".quenmoor/trash/linked/" + key + "/1700000000-b.txt");
  // A file under the project's own .quenmoor isn't mirrored in home but goes to a linked bucket,
  // like an outside file. The rfind from position 0 is a prefix test.
  auto internal = move_to_project_trash(dir / "proj", dir / "proj/.quenmoor/x/c.txt", kNow);
  EXPECT_EQ(internal->rfind(".quenmoor/trash/linked/", 0), 0u);
}

TEST(Trash, MissingSourceFails) {
  TestDir dir;
  auto t = move_to_project_trash(dir.path(), dir / "gone.txt", kNow);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "couldn't move the file to the project trash");
}

// A trash folder that cannot be made passes the system's error on as it is,
// and a replacement whose target is gone fails at the trash, not before it.
TEST(Trash, ErrorsAreTheFoldersOwn) {
  TestDir dir;
  dir.write("a.txt", "a");
  // A plain file holds the name the trash folder needs, so the folder can't be created and the
  // move must stop before touching a.txt.
  dir.write(".quenmoor/trash", "a file where the trash folder goes");
  auto blocked = move_to_project_trash(dir.path(), dir / "a.txt", kNow);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message.find("couldn't move the file"), std::string::npos)
      << blocked.error().message;
  EXPECT_EQ(read_all(dir / "a.txt"), "a");

  TestDir other;
  auto gone = replace_file_keeping_previous(other.path(), other / "gone.html", "x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "couldn't move the file to the project trash");
}

TEST(ReplaceKeepingPrevious, NewContentInPlaceOldInTrash) {
  TestDir dir;
  dir.write("page.html", "old");
  auto t = replace_file_keeping_previous(dir.path(), dir / "page.html", "new");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(read_all(dir / "page.html"), "new");
  EXPECT_EQ(read_all(dir / *t), "old");
  // With no previous version to keep, the replacement fails and must not leave the new content
  // behind under the target's name.
  auto missing = replace_file_keeping_previous(dir.path(), dir / "gone.html", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(dir.exists("gone.html"));
  // Looks for leftover temporary files after one success and one failure, since both calls ran in
  // this folder.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u);
}

TEST(ReplaceKeepingPrevious, FailedPlacementPutsThePreviousVersionBack) {
  TestDir dir;
  dir.write("page.html", "old");
  ReplaceFaults faults;
  // The hook runs once the old version is in the trash and before the new one is placed. Deleting
  // the temporary file there makes placement fail, which forces the old version to be moved back.
  faults.before_persist = [](const std::string& temp) { std::filesystem::remove(temp); };
  auto t = replace_file_keeping_previous(dir.path(), dir / "page.html", "new", &faults);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(read_all(dir / "page.html"), "old");

  // A name someone else took meanwhile stays theirs; the old one stays in the trash.
  faults.before_persist = [&](const std::string&) { dir.write("page.html", "theirs"); };
  ASSERT_FALSE(replace_file_keeping_previous(dir.path(), dir / "page.html", "new", &faults).ok());
  EXPECT_EQ(read_all(dir / "page.html"), "theirs");
  // One file, not two: the first failed call took its version back out of the trash, while the
  // second had to leave its own there because the name was occupied.
  EXPECT_EQ(measure_retention_folder(dir / ".quenmoor/trash")->files, 1u);
}

TEST(ClearTrash, RecreatesAnEmptyTrash) {
  TestDir dir;
  dir.write(".quenmoor/trash/home/1-a.txt", "a");
  ASSERT_TRUE(clear_project_trash(dir.path()).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir / ".quenmoor/trash"));
  TestDir bare;
  // No trash folder exists yet, so clearing has to create it as well as empty it.
  bare.mkdir(".quenmoor");
  ASSERT_TRUE(clear_project_trash(bare.path()).ok());
  EXPECT_TRUE(bare.exists(".quenmoor/trash"));
}

TEST(RetentionNames, Parsing) {
  // The first dash ends the stamp, so later dashes belong to the name: 17 seconds, counter 3, name
  // a-b.c.
  auto p = parse_trash_entry_name("17.3-a-b.c");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seconds, 17u);
  EXPECT_EQ(p->counter, 3u);
  EXPECT_EQ(p->name, "a-b.c");
  EXPECT_TRUE(parse_trash_entry_name("+17-x"));
  EXPECT_FALSE(parse_trash_entry_name("nodash"));
  EXPECT_FALSE(parse_trash_entry_name("1a-x"));
  EXPECT_FALSE(parse_trash_entry_name("1.2.3-x"));
  // Twenty nines exceed the largest 64-bit value, about 1.8e19, and must be rejected, not wrapped
  // to a small number that would look ancient.
  EXPECT_FALSE(parse_trash_entry_name("99999999999999999999-x"));
  // Snapshot names carry nanoseconds, unlike trash entries, which carry seconds.
  EXPECT_EQ(parse_snapshot_name("1234567890123456789.md.enc"),
            static_cast<unsigned __int128>(1234567890123456789ull));
  EXPECT_TRUE(parse_snapshot_name("1234567890123456789-x.md.enc"));
  EXPECT_FALSE(parse_snapshot_name("a1.md.enc"));
}

// Seeds trash entries with chosen ages and counts what is left after a prune.
class Pruning : public ::testing::Test {
 protected:
  void version(const std::string& folder, uint64_t seconds, uint64_t counter = 0,
               const std::string& name = "f.txt") {
    // A counter of 0 is left out of the name, matching how the move names the first file of a
    // second.
    const std::string entry =
        std::to_string(seconds) + (counter ? "." + std::to_string(counter) : "") + "-" + name;
    dir_.write(".quenmoor/trash/" + folder + "/" + entry, "v");
  }
  uint64_t count(const std::string& folder) {
    auto u = measure_retention_folder(dir_ / (".quenmoor/trash/" + folder));
    // A folder that can't be measured counts as 0, so a test that expects removal can ask about it
    // without a separate check.
    return u ? u->files : 0;
  }
  TestDir dir_;
};

TEST_F(Pruning, KeepsTwentyNewestAndNothingPastNinetyDays) {
  // The ages run from 0 to 2400 seconds in steps of 100. The twenty newest end at 1900, so the
  // entry at 2400 must go.
  for (uint64_t i = 0; i < 25; ++i) version("home/a", kNow - 100 * i);
  // Alone in its folder, so the limit of twenty can't remove it; age does, at 91 days against 90.
  // The one at 89 days stays.
  version("home/b", kNow - 91 * 86400);
  version("home/c", kNow - 89 * 86400);
  // The name doesn't parse as a trash entry, so pruning leaves it where it is.
  dir_.write(".quenmoor/trash/home/b/oddname", "kept");
  ASSERT_TRUE(prune_trash(dir_.path(), std::nullopt, kNow).ok());
  EXPECT_EQ(count("home/a"), 20u);
  EXPECT_TRUE(dir_.exists(".quenmoor/trash/home/a/" + std::to_string(kNow) + "-f.txt"));
  EXPECT_FALSE(dir_.exists(".quenmoor/trash/home/a/" + std::to_string(kNow - 2400) + "-f.txt"));
  EXPECT_EQ(count("home/b"), 1u);  // only the odd name survives
  EXPECT_EQ(count("home/c"), 1u);
}

TEST_F(Pruning, ProtectedEntryCountsAndSurvives) {
  for (uint64_t i = 0; i < 30; ++i) version("home", kNow - i);
  const std::string oldest =
      dir_ / (".quenmoor/trash/home/" + std::to_string(kNow - 29) + "-f.txt");
  ASSERT_TRUE(prune_trash(dir_.path(), oldest, kNow).ok());
  EXPECT_TRUE(dir_.exists(".quenmoor/trash/home/" + std::to_string(kNow - 29) + "-f.txt"));
  // The protected entry, 29 seconds old, takes one of the twenty places. That leaves nineteen for
  // the newest, ages 0 to 18, so age 19 is the first to go.
  EXPECT_FALSE(dir_.exists(".quenmoor/trash/home/" + std::to_string(kNow - 19) + "-f.txt"));
  EXPECT_EQ(count("home"), 20u);
}

TEST_F(Pruning, FutureVersionsSortLastAndCountersBreakTies) {
  for (uint64_t i = 0; i < 20; ++i) version("home", kNow - i);
  // Stamped ahead of the clock, this would rank newest by its number alone. Ranking it last makes
  // it the twenty-first and the one removed, so a wrong clock can't push out real versions.
  version("home", kNow + 1000);
  ASSERT_TRUE(prune_trash(dir_.path(), std::nullopt, kNow).ok());
  EXPECT_FALSE(dir_.exists(".quenmoor/trash/home/" + std::to_string(kNow + 1000) + "-f.txt"));
  TestDir other;
  RetentionGroups groups;
  // Selection works on the given groups, so these paths need not exist. With equal seconds the
  // higher counter is newer, which leaves counter 0 of the 21 to expire.
  for (uint64_t c = 0; c < 21; ++c) groups["k"].push_back({kNow, c, "/x/" + std::to_string(c)});
  EXPECT_EQ(select_expired_entries(groups, kNow, std::nullopt), std::vector<std::string>{"/x/0"});
}

TEST_F(Pruning, SeparateFoldersAreSeparateGroupsAndEmptiedFoldersGo) {
  for (uint64_t i = 0; i < 21; ++i) version("home/x", kNow - i);
  for (uint64_t i = 0; i < 21; ++i) version("home/y", kNow - i);
  // Once its 100-day-old file is gone, er is empty and then deep is too; both are removed, but the
  // trash folder itself stays.
  version("home/deep/er", kNow - 100 * 86400);
  ASSERT_TRUE(prune_trash(dir_.path(), std::nullopt, kNow).ok());
  EXPECT_EQ(count("home/x"), 20u);
  EXPECT_EQ(count("home/y"), 20u);
  EXPECT_FALSE(dir_.exists(".quenmoor/trash/home/deep"));
  EXPECT_TRUE(dir_.exists(".quenmoor/trash"));
}

TEST_F(Pruning, LinkedTrashIsRefused) {
  TestDir elsewhere;
  elsewhere.write("1-f.txt", "v");
  dir_.mkdir(".quenmoor");
  // The trash is a link to a folder outside the project. Its entry is stamped second 1, long
  // expired, so its survival shows that pruning didn't go through the link.
  dir_.link(elsewhere.path(), ".quenmoor/trash");
  auto r = prune_trash(dir_.path(), std::nullopt, kNow + 1'000'000'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the project's trash isn't a real folder");
  EXPECT_TRUE(elsewhere.exists("1-f.txt"));
  EXPECT_EQ(retention_note_text("trash", r.error()),
            "(retention: couldn't prune the project's trash (refused)\n");
}

TEST_F(Pruning, ReportMeasuresBothFolders) {
  // prune_retention takes no time argument, so these entries need the real clock; stamped kNow
  // they would already be past ninety days.
  version("home", now_seconds());
  // The nine zeros turn seconds into the nanoseconds a snapshot name holds.
  dir_.write(".quenmoor/memory-history/" + std::to_string(now_seconds()) + "000000000.md.enc",
             "12345");
  const auto report = prune_retention(dir_.path());
  // Usage is files, then bytes: one byte for "v" here, five for "12345" below.
  EXPECT_EQ(std::get<Usage>(report.trash), (Usage{1, 1}));
  EXPECT_EQ(std::get<Usage>(report.memory_history), (Usage{1, 5}));
  TestDir empty;
  empty.mkdir(".quenmoor");
  // A history folder that doesn't exist is reported as zero usage, not as an error.
  EXPECT_EQ(std::get<Usage>(prune_retention(empty.path()).memory_history), (Usage{0, 0}));
}

TEST_F(Pruning, MemoryHistoryIsOneGroup) {
  for (uint64_t i = 0; i < 22; ++i)
    dir_.write(
        ".quenmoor/memory-history/" + std::to_string((kNow - i) * 1'000'000'000ull) + ".md.enc",
        "s");
  dir_.write(".quenmoor/memory-history/notes.md.enc", "not a snapshot");
  ASSERT_TRUE(prune_memory_history(dir_.path(), std::nullopt, kNow).ok());
  // Twenty of the 22 snapshots stay, plus notes.md.enc, whose name isn't a number and so is
  // neither ranked nor removed.
  EXPECT_EQ(measure_retention_folder(dir_ / ".quenmoor/memory-history")->files, 21u);
}

}  // namespace
}  // namespace qm::tools
