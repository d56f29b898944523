/*
 * Exercises the file operations against real files, pipes, links and folders in a scratch
 * directory, then against a double that fails on demand. The tests call through file_ops(), so an
 * installed double takes the place of the usual operations without the call sites changing. The
 * fixture makes a new directory before a test and removes it afterwards. Most checks look at the
 * exact error as well as the refusal, and some also look at the disk to show that a refused call
 * left nothing behind.
 */
#include "base/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/faulty_file_ops.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-file-ops-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The pointer
    // it returns is into tmpl, and the assignment copies the text before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test reads it.
    std::ofstream(at(rel), std::ios::binary) << bytes;
  }
  std::string dir_;
};

TEST_F(FileOpsTest, ReadsARegularFileWithinItsCap) {
  write("a.txt", "hello");
  // The cap is inclusive: five bytes pass a cap of 5, and a cap of 4 refuses the file instead of
  // returning its first four bytes.
  auto read = file_ops().read_regular(at("a.txt"), 5);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "hello");
  auto over = file_ops().read_regular(at("a.txt"), 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), FileOpsErrc::over_cap);
}

TEST_F(FileOpsTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  // A plain blocking open of a pipe for reading waits for a writer. None exists here, so such an
  // open would hang the test.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  write("target.txt", "secret");
  fs::create_symlink(at("target.txt"), at("link.txt"));
  fs::create_directory(at("folder"));
  for (const char* name : {"pipe", "link.txt", "folder"}) {
    auto read = file_ops().read_regular(at(name), 100);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error(), FileOpsErrc::not_regular_file) << name;
  }
  // The device never reaches an end, so the expected answer is about its type and not about the
  // cap of 100.
  auto device = file_ops().read_regular("/dev/zero", 100);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error(), FileOpsErrc::not_regular_file);
}

TEST_F(FileOpsTest, RefusesANulInEveryPath) {
  write("run.sh", "#!/bin/sh");
  // The NUL is added as a counted string, because a literal would be cut there. A C call given
  // this path would act on run.sh although the string ends in .txt.
  const std::string with_nul = at("run.sh") + std::string(1, '\0') + ".txt";
  EXPECT_EQ(file_ops().read_regular(with_nul, 100).error(), FileOpsErrc::nul_in_path);
  EXPECT_EQ(file_ops().create_exclusive(with_nul, 0600).error(), FileOpsErrc::nul_in_path);
  EXPECT_EQ(file_ops().unlink(with_nul).error(), FileOpsErrc::nul_in_path);
  // The NUL is in the destination here and in the source on the next call, so both arguments have
  // to be checked.
  EXPECT_EQ(file_ops().rename_no_replace(at("run.sh"), with_nul).error(), FileOpsErrc::nul_in_path);
  EXPECT_EQ(file_ops().rename_replace(with_nul, at("x")).error(), FileOpsErrc::nul_in_path);
  EXPECT_EQ(file_ops().open_real_folder(dir_, std::string("a\0b", 3), true).error(),
            FileOpsErrc::nul_in_path);
  EXPECT_EQ(file_ops().open_folder_to_list(dir_ + std::string("\0/etc", 5)).error(),
            FileOpsErrc::nul_in_path);
  // An unlink or rename that had acted on the path up to the NUL would have removed run.sh.
  EXPECT_TRUE(fs::exists(at("run.sh")));
}

TEST_F(FileOpsTest, RenameNeverReplaces) {
  write("a", "1");
  write("b", "2");
  auto moved = file_ops().rename_no_replace(at("a"), at("b"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), std::errc::file_exists);
  // This also shows that the refused rename left "a" in place, since it can still be moved to a
  // free name.
  EXPECT_TRUE(file_ops().rename_no_replace(at("a"), at("c")).ok());
}

TEST_F(FileOpsTest, RealFoldersAreOpenedWithoutFollowingLinks) {
  fs::create_directories(at("outside"));
  fs::create_directories(at("root/.internal"));
  fs::create_directory_symlink(at("outside"), at("root/.internal/trash"));
  // The link is in the middle of the path, and "home" would have to be created behind it, so
  // checking the last component alone would not be enough.
  auto opened = file_ops().open_real_folder(at("root"), ".internal/trash/home", true);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), FileOpsErrc::not_real_folder);
  EXPECT_FALSE(fs::exists(at("outside/home")));

  write("root/.internal/file", "x");
  EXPECT_EQ(file_ops().open_real_folder(at("root"), ".internal/file", true).error(),
            FileOpsErrc::not_real_folder);
  // The two ".." steps would climb from .internal to above the root.
  EXPECT_FALSE(file_ops().open_real_folder(at("root"), ".internal/../..", true).ok());

  // With true as the last argument the missing folders cache and v1 are created. With false, as in
  // the last check, a missing folder is an error.
  auto made = file_ops().open_real_folder(at("root"), ".internal/cache/v1", true);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(at("root/.internal/cache/v1")));
  EXPECT_FALSE(file_ops().open_real_folder(at("root"), "missing", false).ok());
}

TEST_F(FileOpsTest, FoldersToListAreOpenedWithoutFollowingALink) {
  fs::create_directories(at("outside"));
  fs::create_directory_symlink(at("outside"), at("link"));
  write("file", "x");
  EXPECT_TRUE(file_ops().open_folder_to_list(at("outside")).ok());
  EXPECT_EQ(file_ops().open_folder_to_list(at("link")).error(), FileOpsErrc::not_real_folder);
  EXPECT_EQ(file_ops().open_folder_to_list(at("file")).error(), FileOpsErrc::not_real_folder);
  // A missing folder keeps the system's own error, so callers can tell it from something that
  // exists but is not a real folder.
  EXPECT_EQ(file_ops().open_folder_to_list(at("missing")).error(),
            std::errc::no_such_file_or_directory);
}

TEST_F(FileOpsTest, TheDoubleFailsThePlannedCallOnce) {
  FaultyFileOps faulty;
  // Declared after the double, so it is destroyed first and the double outlives its installation.
  ScopedFileOps installed(faulty);
  // The final 1 is the number of calls let through first: "one" succeeds, "two" fails, and "three"
  // succeeds because the plan is used up. The failed call is still counted, which gives three
  // writes.
  faulty.fail(FileOp::write, std::make_error_code(std::errc::no_space_on_device), 1);
  auto fd = file_ops().create_exclusive(at("f"), 0600);
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(file_ops().write_all(fd->get(), "one").ok());
  EXPECT_EQ(file_ops().write_all(fd->get(), "two").error(), std::errc::no_space_on_device);
  EXPECT_TRUE(file_ops().write_all(fd->get(), "three").ok());
  EXPECT_EQ(faulty.calls(FileOp::write), 3);
  EXPECT_EQ(faulty.calls(FileOp::create), 1);
}

TEST_F(FileOpsTest, TheDoubleCanFailOnePathOnly) {
  fs::create_directories(at("a"));
  fs::create_directories(at("b"));
  FaultyFileOps faulty;
  ScopedFileOps installed(faulty);
  // The plan is tied to the path: opening "a" neither fails nor uses it up, the first opening of
  // "b" fails, and the second succeeds.
  faulty.fail_at(FileOp::list_folder, at("b"), std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(file_ops().open_folder_to_list(at("a")).ok());
  EXPECT_EQ(file_ops().open_folder_to_list(at("b")).error(), std::errc::permission_denied);
  EXPECT_TRUE(file_ops().open_folder_to_list(at("b")).ok());
}

}  // namespace
}  // namespace qm
