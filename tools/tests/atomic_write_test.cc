/*
 * Tests the file-writing helpers against a real file system, using a TestDir where files are
 * needed. The checks look at the returned error, the contents left behind and often the full list
 * of names in the folder, which would give away a forgotten temp file. Harder conditions are made
 * on purpose: racing threads, a file size limit in a child process and a move between two file
 * systems.
 */
#include "tools/atomic_write.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_dir.h"

namespace qm::tools {
namespace {

using testing::read_all;
using testing::TestDir;

// Sorted, because directory_iterator promises no order and the tests compare whole lists.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteNewFile, CreatesFoldersAndNeverReplaces) {
  TestDir dir;
  ASSERT_TRUE(write_new_file_atomically(dir / "a/b/c.txt", "hello").ok());
  EXPECT_EQ(read_all(dir / "a/b/c.txt"), "hello");
  auto again = write_new_file_atomically(dir / "a/b/c.txt", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(IoKind::already_exists));
  EXPECT_EQ(read_all(dir / "a/b/c.txt"), "hello");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"c.txt"});
  ASSERT_TRUE(write_new_file_atomically(dir / "empty", "").ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
  EXPECT_EQ(write_new_file_atomically("/", "x").error().message, "no parent");
}

TEST(WriteNewFile, SixteenThreadsExactlyOneWins) {
  TestDir dir;
  std::atomic<int> wins{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // All sixteen race for one name, and a loser's error must be already_exists; another error would
  // raise neither counter and make the sum fall short of 16.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = write_new_file_atomically(dir / "same.txt", "writer " + std::to_string(i));
      if (r.ok()) {
        ++wins;
      } else if (r.error().is(IoKind::already_exists)) {
        ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(taken.load(), 15);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"same.txt"});
}

TEST(WriteNewFile, FailingPartWayLeavesNothing) {
  TestDir dir;
  const std::string target = dir / "big.bin";
  // The size limit goes into a child process, since lowering it here would also hit the tests that
  // follow.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing past the limit raises SIGXFSZ, which ends the process by default; with it ignored,
    // the write fails with EFBIG and the code under test can clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_new_file_atomically(target, std::string(100000, 'x'));
    // The exit code tells the parent what happened: 0 for a failure that names the temp file, 1
    // for an unexpected success, 2 for another error text.
    const bool names_temp = !r.ok() && r.error().message.find(" at path \"" + dir.path() +
                                                              "/.tmp") != std::string::npos;
    ::_exit(r.ok() ? 1 : names_temp ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ReplaceFile, ReplacesAndNeedsTheFolder) {
  TestDir dir;
  dir.write("f.txt", "old");
  ASSERT_TRUE(replace_file_atomically(dir / "f.txt", "new").ok());
  EXPECT_EQ(read_all(dir / "f.txt"), "new");
  // Unlike write_new_file_atomically, replacing doesn't create a missing folder.
  EXPECT_FALSE(replace_file_atomically(dir / "missing/f.txt", "x").ok());
  EXPECT_FALSE(dir.exists("missing"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.txt"});
}

TEST(MoveNoReplace, RefusesTakenNames) {
  TestDir dir;
  dir.write("a", "A");
  dir.write("b", "B");
  auto r = move_file_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(IoKind::already_exists));
  EXPECT_EQ(read_all(dir / "a"), "A");
  EXPECT_EQ(read_all(dir / "b"), "B");
  ASSERT_TRUE(move_file_no_replace(dir / "a", dir / "c").ok());
  EXPECT_FALSE(dir.exists("a"));
  EXPECT_EQ(read_all(dir / "c"), "A");
}

// /dev/shm is a tmpfs of its own on Linux; moving there crosses devices.
TEST(MoveNoReplace, AcrossFileSystemsCopiesKeepsModeAndDeletes) {
  struct stat a, b;
  if (::stat("/dev/shm", &b) != 0) {
    GTEST_SKIP() << "no /dev/shm";
  }
  TestDir dir;
  ::stat(dir.path().c_str(), &a);
  // On one file system a plain rename would do, and the copying path wouldn't be tested.
  if (a.st_dev == b.st_dev) {
    GTEST_SKIP() << "same file system";
  }
  char tmpl[] = "/dev/shm/qm-move-XXXXXX";
  const std::string other = ::mkdtemp(tmpl);
  dir.write("ro.txt", "read only");
  ::chmod((dir / "ro.txt").c_str(), 0444);
  ASSERT_TRUE(move_file_no_replace(dir / "ro.txt", other + "/ro.txt").ok());
  EXPECT_FALSE(dir.exists("ro.txt"));
  EXPECT_EQ(read_all(other + "/ro.txt"), "read only");
  struct stat st;
  ::stat((other + "/ro.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  dir.write("again.txt", "x");
  // A taken name is refused across devices too, with the source kept and no partial copy left
  // beside it.
  auto r = move_file_no_replace(dir / "again.txt", other + "/ro.txt");
  EXPECT_TRUE(!r.ok() && r.error().is(IoKind::already_exists));
  EXPECT_TRUE(dir.exists("again.txt"));
  EXPECT_EQ(names_in(other), std::vector<std::string>{"ro.txt"});
  std::filesystem::remove_all(other);
}

TEST(IoErrorAt, QuotesAndEscapesThePath) {
  // The path is /a/"b\c; the quote and the backslash each gain a backslash in the message.
  const Error e = io_error_at(Error::from_errno(ENOSPC), "/a/\"b\\c");
  EXPECT_EQ(e.message, Error::from_errno(ENOSPC).message + " at path \"/a/\\\"b\\\\c\"");
  EXPECT_TRUE(e.is(IoKind::storage_full));
}

TEST(ErrorFromErrno, ADriveThatTakesNoWritesIsToldInPlainWords) {
  // EDQUOT, a used-up quota, reads and classifies as a full disk, while ENOENT keeps the system's
  // own text with its number.
  struct Case {
    int error;
    const char* message;
    IoKind kind;
  } cases[] = {
      {EROFS, "the drive is read-only, so nothing can be written", IoKind::other},
      {ENOSPC, "the disk is full, so nothing more can be written", IoKind::storage_full},
      {EDQUOT, "the disk is full, so nothing more can be written", IoKind::storage_full},
      {ENOENT, "No such file or directory (os error 2)", IoKind::not_found},
  };
  for (const auto& c : cases) {
    const Error e = Error::from_errno(c.error);
    EXPECT_EQ(e.message, c.message) << c.error;
    EXPECT_TRUE(e.is(c.kind)) << c.error;
    EXPECT_EQ(e.os_errno, c.error);
  }
}

}  // namespace
}  // namespace qm::tools
