// Linking folders, resolving and refusing files, and the size limit of an
// attached image, over real folders.
#include "desktop/projects/project_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "desktop/projects/projects.h"
#include "desktop/turns/turn_setup.h"
#include "test_images.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Calls the project functions directly, without dispatcher or store; the record of linked folders
// is kept in memory and starts empty for each test.
class ProjectFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-pfiles-" + random_hex(8));
    fs::create_directories(dir_);
    // Must follow the creation, since canonical fails on a missing path. Later checks compare
    // against resolved paths.
    dir_ = fs::canonical(dir_);
    std::array<uint8_t, 32> k{};
    std::array<uint8_t, 16> id{};
    tools::MemoryKey key(k, id);
    auto view = create_project_folder((dir_ / "home").string(), "Files", key, records_);
    ASSERT_TRUE(view.ok()) << view.error();
    root_ = view->root;
    config_ = view->config;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string root_;
  tools::ProjectConfig config_;
  tools::InMemoryLinkedFolderRecords records_;
};

TEST_F(ProjectFilesTest, LinkingRefusals) {
  fs::create_directories(fs::path(root_) / "sub");
  write_file(dir_ / "a-file", "x");
  fs::create_directories(dir_ / "Data");
  // Containment is refused in both directions: the root itself, the folder above it and a folder
  // inside it all get the same sentence.
  std::pair<std::string, std::string> cases[] = {
      {root_, kFolderHoldsProject},
      {fs::path(root_).parent_path().string(), kFolderHoldsProject},
      {(fs::path(root_) / "sub").string(), kFolderHoldsProject},
      {(dir_ / "a-file").string(), kChooseFolderNotFile},
      {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& [path, error] : cases) {
    // link_folder changes the config it is given, so each case starts from a fresh copy, which
    // also lets the last check show that a refusal left it unchanged.
    auto config = config_;
    auto linked = link_folder(root_, config, path, true);
    ASSERT_FALSE(linked.ok()) << path;
    EXPECT_EQ(linked.error(), error) << path;
    EXPECT_EQ(config, config_) << path;
  }
  auto config = config_;
  ASSERT_TRUE(link_folder(root_, config, (dir_ / "Data").string(), true).ok());
  // The detour through ".." leads to the same folder, so paths are compared after resolving.
  // Asking for different access does not make it a new link.
  auto again = link_folder(root_, config, (dir_ / "Data" / ".." / "Data").string(), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kFolderAlreadyLinked);
}

TEST_F(ProjectFilesTest, LinkedNamesAreUnique) {
  for (const char* d : {"one/Data", "two/Data", "three/data", "four/.QUENMOOR"})
    fs::create_directories(dir_ / d);
  auto config = config_;
  std::vector<std::string> names;
  // Names clash regardless of case but keep their own spelling, so "data" after "Data" and "Data
  // 2" becomes "data 3". A folder called ".QUENMOOR" cannot keep its name, which is reserved in
  // any case, and becomes "Folder".
  for (const char* d : {"one/Data", "two/Data", "three/data", "four/.QUENMOOR"}) {
    auto linked = link_folder(root_, config, (dir_ / d).string(), false);
    ASSERT_TRUE(linked.ok()) << d << ": " << linked.error();
    names.push_back(linked->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Data", "Data 2", "data 3", "Folder"}));
  // A file of that name in the project folder takes the name too.
  write_file(fs::path(root_) / "Data", "x");
  // Starts without links, so the "2" can only come from the file just written.
  auto fresh = config_;
  auto linked = link_folder(root_, fresh, (dir_ / "one/Data").string(), false);
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->name, "Data 2");
}

TEST_F(ProjectFilesTest, ResolvingAFile) {
  write_file(fs::path(root_) / "docs" / "x.txt", "x");
  const std::string id = config_.id.text();
  // A leading "./" is refused, although a "." further inside the path is accepted below. A
  // directory and a missing file get different errors.
  std::pair<std::string, std::string> refused[] = {
      {"../x.txt", kUnsafeRelativePath},
      {"./x.txt", kUnsafeRelativePath},
      {"/etc/passwd", kUnsafeRelativePath},
      {"docs", kFileNotInProject},
      {"docs/missing.txt", "No such file or directory (os error 2)"},
      {".quenmoor/project.json", "Quenmoor internal files are not reachable"},
  };
  for (const auto& [path, error] : refused) {
    auto got = resolve_project_file(root_, id, path, records_);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error(), error) << path;
  }
  // The "." in the middle is dropped from the answer, which is the plain path of the file.
  auto ok = resolve_project_file(root_, id, "docs/./x.txt", records_);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (fs::path(root_) / "docs" / "x.txt").string());
  // The same path resolves for the project's own id, so the identity is the only thing wrong here.
  auto other = resolve_project_file(root_, Uuid::random().text(), "docs/x.txt", records_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kIdentityMismatch);
}

TEST_F(ProjectFilesTest, ProgramsAreNotHandedOnWhateverTheirName) {
  // The "\x7f" stands in a literal of its own because the E of "ELF" is a hex digit and would
  // otherwise be read as part of the escape. Contents count as well as names: "notes.txt" is
  // refused for starting with "#!", while an empty file is let through.
  struct Case {
    std::string name;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"tool",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       true},
      {"My.AppImage.txt",
       std::string("\x7f"
                   "ELF",
                   4),
       true},
      {"run-me", "#!/bin/sh\necho hi\n", true},
      {"Setup.EXE", "MZ", true},
      {"page.html", "<p>", true},
      {"notes.txt", "#! not at the start? it is: refused", true},
      {"plain.txt", "hello", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path p = fs::path(root_) / c.name;
    write_file(p, c.bytes);
    auto reason = open_refusal_reason(p.string());
    EXPECT_EQ(reason.has_value(), c.refused) << c.name;
    if (reason) {
      EXPECT_EQ(*reason, kRiskyToOpen) << c.name;
    }
  }
  // A link whose target is a program is refused by the target.
  fs::create_symlink(fs::path(root_) / "run-me", fs::path(root_) / "innocent.txt");
  EXPECT_TRUE(open_refusal_reason((fs::path(root_) / "innocent.txt").string()).has_value());
}

TEST_F(ProjectFilesTest, AttachedImagesUpTo50MB) {
  const fs::path at = fs::path(root_) / "at-limit.png";
  const fs::path over = fs::path(root_) / "over.png";
  { std::ofstream(at, std::ios::binary); }
  { std::ofstream(over, std::ios::binary); }
  // Growing an empty file gives the exact size without writing 50 MB by hand. One file sits
  // exactly on the limit, which is still allowed, and the other is one byte over it.
  fs::resize_file(at, kAttachedImageLimit);
  fs::resize_file(over, kAttachedImageLimit + 1);
  auto guard = process_image_guard();
  auto big = prepare_attached_image(*guard, root_, over.string());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), kImagesLimited);
  auto limit = prepare_attached_image(*guard, root_, at.string());
  ASSERT_FALSE(limit.ok());  // not a picture, but past the size check
  // The file on the limit fails as well, so what matters is that its error is a different one.
  EXPECT_NE(limit.error(), kImagesLimited);
}

}  // namespace
}  // namespace qm::desktop
