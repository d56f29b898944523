// The project's internal folders are its own: a link planted in their place
// (a cloned project can hold any) never carries a write out of the project,
// and the files read from the project are read as regular files within the
// size their reader expects, never blocking on a FIFO.
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_dir.h"
#include "tools/attachments.h"
#include "tools/image_cache.h"
#include "tools/memory.h"
#include "tools/paths.h"
#include "tools/project_config.h"
#include "tools/read_pdf.h"
#include "tools/trash.h"

namespace qm::tools {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TestDir;

// Returns the same prepared PNG and thumbnail whatever bytes come in, so an image test that fails
// here fails on its folder or its file, not on decoding.
class NoGuard final : public ImageGuard {
 public:
  TResult<PreparedImage> prepare_image(std::string_view) const override {
    PreparedImage p;
    p.kind = ImageKind::png;
    p.width = p.height = 1;
    p.model = {"image/png", 1, 1, "\x89PNG\r\n\x1a\nmodel"};
    p.thumbnail = {"image/jpeg", 1, 1, "\xff\xd8\xff thumb"};
    return p;
  }
};

class NoPdf final : public PdfChecker {
 public:
  Result<std::shared_ptr<const PdfDocument>, std::string> check_pdf(std::string,
                                                                    uint64_t) const override {
    return Err(std::string("not reached"));
  }
};

// Masking with 0777 drops the file type and the setuid, setgid and sticky bits, which lets the
// result be compared directly with a mode such as 0640.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Keeps the project and the link's target side by side in one temporary folder: "outside" lies
// beyond root(), so anything that appears in it was written through the link. plant() needs
// .quenmoor to be a real folder, as the constructor makes it.
struct Planted {
  TestDir dir;
  Planted() {
    dir.mkdir("proj/.quenmoor");
    dir.mkdir("outside");
  }
  std::string root() const { return dir / "proj"; }
  void plant(const std::string& internal) const {
    dir.link(dir / "outside", "proj/.quenmoor/" + internal);
  }
  bool outside_is_empty() const { return fs::is_empty(dir / "outside"); }
};

TEST(InternalFolders, ALinkedTrashIsNeverWrittenThrough) {
  Planted p;
  p.plant("trash");
  p.dir.write("proj/notes.txt", "n");
  auto moved = move_to_project_trash(p.root(), p.dir / "proj/notes.txt");
  ASSERT_FALSE(moved.ok());
  // Checking the reason shows that the link caused the refusal, not some other failure of the
  // move.
  EXPECT_NE(moved.error().message.find("isn't a real folder"), std::string::npos)
      << moved.error().message;
  // The refusal has to come before the source is touched, or the user's file would be lost.
  EXPECT_TRUE(p.dir.exists("proj/notes.txt"));
  EXPECT_TRUE(p.outside_is_empty());

  // A link one level deeper, inside the trash, is refused the same way.
  TestDir other;
  other.mkdir(".quenmoor/trash");
  other.mkdir("away");
  other.link(other / "away", ".quenmoor/trash/home");
  other.write("a.txt", "a");
  EXPECT_FALSE(move_to_project_trash(other.path(), other / "a.txt").ok());
  EXPECT_TRUE(fs::is_empty(other / "away"));
}

TEST(InternalFolders, ALinkedInternalFolderIsNeverWrittenThrough) {
  Planted p;
  // remove() takes away a folder only when it is empty, which .quenmoor still is here. The link
  // can then take its name.
  fs::remove(p.dir / "proj/.quenmoor");
  p.dir.link(p.dir / "outside", "proj/.quenmoor");
  EXPECT_FALSE(create_project_layout(p.root(), "P").ok());
  EXPECT_TRUE(p.outside_is_empty());
}

TEST(InternalFolders, ALinkedImageCacheIsNeverWrittenThrough) {
  Planted p;
  p.plant("image-cache");
  NoGuard guard;
  auto cached = cache_image(guard, p.root(), "\x89PNG\r\n\x1a\nbytes");
  ASSERT_FALSE(cached.ok());
  // The link sits at image-cache, yet the folder named is v1 below it: a link in the middle of the
  // path is refused as well as one at its end.
  EXPECT_EQ(cached.error().message,
            "the project's folder .quenmoor/image-cache/v1 isn't a real folder");
  EXPECT_TRUE(p.outside_is_empty());
}

TEST(InternalFolders, ALinkedMemoryHistoryIsNeverWrittenThrough) {
  TestDir dir;
  auto config = create_project_layout(dir.path(), "P");
  ASSERT_TRUE(config.ok());
  std::array<uint8_t, 32> secret;
  secret.fill(7);
  std::array<uint8_t, 16> id;
  id.fill(1);
  const MemoryKey key(secret, id);
  // With no memory saved yet, the current text is the template, so its revision is the one to
  // pass.
  auto rev = save_project_memory_checked(dir.path(), key, "# A\n- one\n",
                                         memory_revision(std::string(kMemoryTemplate)));
  ASSERT_TRUE(rev.ok()) << rev.error().message;
  dir.mkdir("outside");
  fs::remove_all(dir / ".quenmoor/memory-history");
  dir.link(dir / "outside", ".quenmoor/memory-history");
  // This save replaces an existing text and so has an old copy to put in the history. Passing the
  // current revision rules out a conflict as the cause of the failure.
  auto saved = save_project_memory_checked(dir.path(), key, "# A\n- two\n", *rev);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message,
            "the project's folder .quenmoor/memory-history isn't a real folder");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // The old text still loads, so a history copy that can't be made stops the save before the
  // memory is replaced.
  EXPECT_EQ(load_project_memory(dir.path(), key)->text, "# A\n- one\n");
}

TEST(CappedReads, FifosAreRefusedWithoutBlocking) {
  TestDir dir;
  dir.mkdir(".quenmoor");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A reader
  // that opened these paths the plain way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "photo.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "paper.pdf").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / ".quenmoor/project.json").c_str(), 0600), 0);
  NoGuard guard;
  EXPECT_FALSE(check_view_image_path(guard, ProjectPaths{dir.path(), {}}, "photo.png").ok());
  NoPdf pdf;
  EXPECT_FALSE(load_checked_pdf(dir / "paper.pdf", pdf).ok());
  auto config = load_project_config(dir.path());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message, "this folder is not a Quenmoor project");
}

TEST(CappedReads, ProjectRecordsAndCacheRecordsHaveCaps) {
  TestDir dir;
  ASSERT_TRUE(create_project_layout(dir.path(), "P").ok());
  const std::string record = read_all(dir / ".quenmoor/project.json");
  // Trailing spaces are valid JSON whitespace, so the record would still parse; its size, 1 MiB
  // plus the record itself, is what gets it refused.
  dir.write(".quenmoor/project.json", record + std::string(1'048'576, ' '));
  EXPECT_EQ(load_project_config(dir.path()).error().message,
            "the project's settings can't be read");

  const std::string sha(64, 'a');
  dir.write(".quenmoor/image-cache/v1/" + sha + ".json", std::string(70'000, ' '));
  EXPECT_FALSE(read_image_cache_record(dir.path(), sha).has_value());
}

TEST(Copies, AnAttachedCopyKeepsTheSourcePermissions) {
  TestDir dir;
  dir.mkdir("proj");
  dir.write("private.txt", "secret");
  ASSERT_EQ(::chmod((dir / "private.txt").c_str(), 0600), 0);
  // Under this mask a file created with 0666 would end up as 0644, so 0600 has to come from the
  // source. The mask belongs to the whole process and is put back before the assertions, which can
  // leave the test early.
  const mode_t old_mask = ::umask(022);
  auto attached = attach_file(ProjectPaths{dir / "proj", {}}, dir / "private.txt");
  ::umask(old_mask);
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  EXPECT_EQ(mode_of(dir / ("proj/" + attached->path)), 0600u);
}

TEST(Copies, AReplacementKeepsThePreviousPermissions) {
  TestDir dir;
  dir.write("private.txt", "old");
  ASSERT_EQ(::chmod((dir / "private.txt").c_str(), 0640), 0);
  // With nothing masked, a file created with 0666 would stay 0666, so the 0640 below can't be a
  // side effect of the mask.
  const mode_t old_mask = ::umask(0);
  auto replaced = replace_file_keeping_previous(dir.path(), dir / "private.txt", "new");
  ::umask(old_mask);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(read_all(dir / "private.txt"), "new");
  EXPECT_EQ(mode_of(dir / "private.txt"), 0640u);
}

}  // namespace
}  // namespace qm::tools
