// Attaching chosen files and pasted images, and the image views, over real
// project folders, the real image guard and the project's image cache.
#include "desktop/projects/attachment_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "desktop/previews/image_view.h"
#include "desktop/projects/project_files.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/projects.h"
#include "desktop/turns/turn_setup.h"
#include "test_images.h"
#include "tools/image_cache.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for digests and comparisons. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 16 December 2026, 04:05:06 local time.
std::tm paste_time() {
  std::tm t{};
  // In std::tm years count from 1900 and months from 0, so tm_mon 11 is December.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 6;
  return t;
}
// The stem expected for paste_time(); change the two together. The time is written with dots
// between its parts, and the extension comes from the image's format.
const std::string kPastedName = "pasted-2026-12-16-at-04.05.06";

// Each test gets a fresh project folder and a sibling folder named outside, so it can tell files
// that must be copied in from files already in the project.
class AttachmentStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-attach-" + random_hex(8));
    fs::create_directories(dir_ / "outside");
    // Resolves symbolic links in the temporary path, so that paths built from dir_ agree with
    // resolved ones. The folder has to exist by then, hence the create_directories before it.
    dir_ = fs::canonical(dir_);
    std::array<uint8_t, 32> k{};
    std::array<uint8_t, 16> id{};
    auto view =
        create_project_folder((dir_ / "home").string(), "Files", tools::MemoryKey(k, id), records_);
    ASSERT_TRUE(view.ok()) << view.error();
    root_ = view->root;
    id_ = view->config.id.text();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Counts the entries of the attachments folder. When the folder does not exist, the error code
  // is set and the count is 0, which is the answer the refusal tests want.
  size_t attachments() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(fs::path(root_) / "attachments", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
  // Pastes with the same fixed time on each call, so repeated pastes in a test compete for one
  // file name.
  Result<tools::AttachedFile, std::string> paste(std::string_view bytes) {
    return attach_pasted_image_step(*guard_, root_, id_, base64_standard(bytes), paste_time());
  }

  fs::path dir_;
  std::string root_, id_;
  tools::InMemoryLinkedFolderRecords records_;
  std::shared_ptr<const tools::ImageGuard> guard_ = process_image_guard();
};

TEST_F(AttachmentStepsTest, OneBadImageAttachesNothing) {
  const fs::path big = dir_ / "outside" / "big.png";
  write_file(big, "\x89PNG");
  // Extends the four bytes to 60 MB, past the 50 MB limit, without writing the data out.
  fs::resize_file(big, 60 * 1024 * 1024);
  write_file(dir_ / "outside" / "notes.txt", "notes");
  // Not a picture, by a name whose extension is an image's in capitals.
  write_file(dir_ / "outside" / "PHOTO.JPG", "not a picture");
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  // In the first case notes.txt could be attached by itself and comes before the bad image. That
  // no attachment exists afterwards shows that images are checked before anything is copied.
  for (const auto& c : std::vector<Case>{
           {{(dir_ / "outside" / "notes.txt").string(), big.string()},
            "big.png can't be attached: images are limited to 50 MB"},
           {{(dir_ / "outside" / "PHOTO.JPG").string()}, "PHOTO.JPG can't be attached: "},
       }) {
    auto attached = attach_files_step(*guard_, root_, id_, c.paths);
    ASSERT_FALSE(attached.ok()) << c.expected;
    // Only the start is compared, so the guard's own reason after PHOTO.JPG is left open.
    EXPECT_EQ(attached.error().substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(attachments(), 0u) << c.expected;
  }
}

TEST_F(AttachmentStepsTest, FilesAreCopiedOrTakenWhereTheyAre) {
  write_file(dir_ / "outside" / "notes.txt", "notes");
  write_file(dir_ / "outside" / "shot.JPEG", make_image(40, 30, ".jpg"));
  write_file(fs::path(root_) / "plans" / "big.bin", std::string(3000, 'x'));
  // A path inside the project, passed twice below to see what a repeated file does.
  const std::string inside = root_ + "/plans/big.bin";
  auto attached = attach_files_step(*guard_, root_, id_,
                                    {(dir_ / "outside" / "notes.txt").string(),
                                     (dir_ / "outside" / "shot.JPEG").string(), inside, inside});
  ASSERT_TRUE(attached.ok()) << attached.error();
  // One entry comes back for each path given, in the same order, the repeated one included.
  ASSERT_EQ(attached->size(), 4u);
  EXPECT_EQ((*attached)[0],
            (tools::AttachedFile{"attachments/notes.txt", tools::sha256_hex("notes"), 5, true}));
  // The name keeps its capitals: JPEG counts as an image extension without being rewritten.
  EXPECT_EQ((*attached)[1].path, "attachments/shot.JPEG");
  // The image was cached for the model when it was attached.
  EXPECT_TRUE(tools::read_image_cache_record(root_, (*attached)[1].sha256).has_value());
  // A file already in the project is not copied: its path is given relative to the root and the
  // last field, copied, is false.
  EXPECT_EQ((*attached)[2],
            (tools::AttachedFile{"plans/big.bin", tools::sha256_hex(std::string(3000, 'x')), 3000,
                                 false}));
  EXPECT_EQ((*attached)[2], (*attached)[3]);
  EXPECT_EQ(attached_file_json((*attached)[0]).dump(),
            "{\"path\":\"attachments/notes.txt\",\"sha256\":\"" + tools::sha256_hex("notes") +
                "\",\"bytes\":5,\"copied\":true}");

  // An empty list is no error in the right project, but the next call shows that the project's id
  // is checked even when there is nothing to attach.
  auto none = attach_files_step(*guard_, root_, id_, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto other = attach_files_step(*guard_, root_, Uuid::random().text(), {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kIdentityMismatch);
  // A later failure keeps what was attached before it.
  auto missing = attach_files_step(
      *guard_, root_, id_, {(dir_ / "outside" / "notes.txt").string(), root_ + "/gone.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "attachment not found: " + root_ + "/gone.txt");
  // attachments/notes.txt was taken by the first call, so this copy became notes-2.txt. It stays
  // although the next path failed: unlike a bad image, a missing file is found only after copying
  // has begun.
  EXPECT_TRUE(fs::exists(fs::path(root_) / "attachments" / "notes-2.txt"));
}

TEST_F(AttachmentStepsTest, PastedImagesAreNamedByTheirTime) {
  const std::string jpeg = make_image(20, 10, ".jpg");
  auto first = paste(jpeg);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (tools::AttachedFile{"attachments/" + kPastedName + ".jpg",
                                         tools::sha256_hex(jpeg), jpeg.size(), true}));
  // The stored file holds the pasted bytes unchanged, not a re-encoded picture.
  EXPECT_EQ(read_file(fs::path(root_) / first->path), jpeg);
  auto second = paste(jpeg);
  ASSERT_TRUE(second.ok()) << second.error();
  // The same bytes pasted again are not merged with the first file; they get the next free number.
  EXPECT_EQ(second->path, "attachments/" + kPastedName + "-2.jpg");
  auto png = paste(make_image(20, 10, ".png"));
  ASSERT_TRUE(png.ok()) << png.error();
  // The number depends on the whole file name. No .png has this stem yet, so it needs no suffix
  // although two .jpg files exist.
  EXPECT_EQ(png->path, "attachments/" + kPastedName + ".png");

  // The plain name and -2 exist from the pastes above. Filling -3 to -100 uses up the names that
  // are tried, so the next paste fails instead of taking -101.
  for (int n = 3; n <= 100; ++n)
    write_file(fs::path(root_) / "attachments" / (kPastedName + "-" + std::to_string(n) + ".jpg"),
               "");
  auto full = paste(jpeg);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(),
            "The pasted image can't be attached: could not find a free name for the pasted image");
}

TEST_F(AttachmentStepsTest, PastedTextThatIsNoImage) {
  struct Case {
    std::string data;
    std::string expected_start;
  };
  // Zero bytes at exactly the limit and one byte beyond it. They are no picture either way, so the
  // error tells which check answered: the size check lets the first through to the guard and stops
  // the second.
  const std::string at_limit = base64_standard(std::string(kAttachedImageLimit, '\0'));
  const std::string over = base64_standard(std::string(kAttachedImageLimit + 1, '\0'));
  // The decoder is strict. QUI= is the base64 of AB; without its padding it is refused. QUJ= would
  // give the same two bytes, but J is 9, binary 001001, and its last two bits, which belong to no
  // byte, are not zero.
  for (const auto& c : std::vector<Case>{
           {"not base64!", kPastedUnreadable},
           {"QUI", kPastedUnreadable},   // padding left out
           {"QUJ=", kPastedUnreadable},  // stray bits
           {"", kPastedCantAttach},      // no bytes: the guard refuses them
           {base64_standard("GIF89a but not really"), kPastedCantAttach},
           {over, kPastedTooLarge},
           // Past the size check: the guard's own limit answers.
           {at_limit, kPastedCantAttach},
       }) {
    auto pasted = attach_pasted_image_step(*guard_, root_, id_, c.data, paste_time());
    ASSERT_FALSE(pasted.ok()) << c.data.substr(0, 20);
    EXPECT_EQ(pasted.error().substr(0, c.expected_start.size()), c.expected_start)
        << pasted.error();
  }
  EXPECT_EQ(attachments(), 0u);
  // The empty data would be refused as well, so getting the id's parse error shows that the
  // project id is read before the image.
  auto other = attach_pasted_image_step(*guard_, root_, "nope", "", paste_time());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), uuid_parse_error("nope"));
}

TEST(ThumbnailSize, LongerSideTo512) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  // The shorter side shrinks in proportion, 1000 * 512 / 4000 = 128, but not below 1: for 3000x2
  // it would be 0.34. An image whose longer side is at most 512 keeps its size and is not
  // enlarged.
  for (const auto& c : std::vector<Case>{{4000, 1000, 512, 128},
                                         {2000, 1000, 512, 256},
                                         {600, 1, 512, 1},
                                         {3000, 2, 512, 1},
                                         {1, 600, 1, 512},
                                         {300, 200, 300, 200},
                                         {512, 100, 512, 100},
                                         {513, 513, 512, 512}}) {
    EXPECT_EQ(thumbnail_size(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

TEST_F(AttachmentStepsTest, ImageViews) {
  write_file(fs::path(root_) / "wide.png", make_image(4000, 1000, ".png"));
  write_file(fs::path(root_) / "small.png", make_image(300, 200, ".png"));
  // The explicit length 4 keeps the leading zero bytes, at which a plain C string would end.
  write_file(fs::path(root_) / "IMG_0001.heic",
             std::string("\0\0\0\x18", 4) + "ftypheic" + std::string(20, '\0'));
  // The last argument chooses between the thumbnail (false) and the larger picture kept for the
  // model (true).
  auto thumb = image_view_step(*guard_, root_, id_, "wide.png", std::nullopt, false);
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  // 23 is the length of that prefix. The thumbnail is a JPEG even for a PNG source, while format
  // below still names the source's own.
  EXPECT_EQ(thumb->url.substr(0, 23), "data:image/jpeg;base64,");
  EXPECT_EQ(std::make_pair(thumb->width, thumb->height), std::make_pair(512u, 128u));
  EXPECT_EQ(std::make_pair(thumb->original_width, thumb->original_height),
            std::make_pair(4000u, 1000u));
  EXPECT_EQ(thumb->format, "png");
  // The view itself put the image into the cache, since nothing attached wide.png before. The
  // record is also the source of the known digest used further down.
  auto record = tools::read_image_cache_record(
      root_, tools::sha256_hex(read_file(fs::path(root_) / "wide.png")));
  ASSERT_TRUE(record.has_value());
  auto full = image_view_step(*guard_, root_, id_, "wide.png", std::nullopt, true);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(std::make_pair(full->width, full->height),
            std::make_pair(record->model_width, record->model_height));
  // The full view serves the cached model image as it is, under the media type in the record,
  // which need not be PNG.
  EXPECT_EQ(full->url, "data:" + record->media_type + ";base64," +
                           base64_standard(*tools::cached_model_image(root_, *record)));
  EXPECT_EQ(image_view_json(*full).dump().substr(0, 8), "{\"url\":\"");
  auto small = image_view_step(*guard_, root_, id_, "small.png", std::nullopt, false);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(300u, 200u));

  // A digest the cache knows answers without looking at the path at all; an
  // unknown one goes by the path.
  auto known = image_view_step(*guard_, root_, id_, "../no/such.png", record->sha256, false);
  ASSERT_TRUE(known.ok()) << known.error();
  // The path names no file, so the same URL can only have come from the digest.
  EXPECT_EQ(known->url, thumb->url);
  // Shaped like a SHA-256 digest, but no cached image has it.
  auto unknown = image_view_step(*guard_, root_, id_, "small.png", std::string(64, 'a'), false);
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  // 300 is the width of small.png, so the path was read after the digest found nothing.
  EXPECT_EQ(unknown->original_width, 300u);

  struct Refusal {
    std::string path;
    std::string expected;
  };
  for (const auto& r : std::vector<Refusal>{
           {"../wide.png", "unsafe relative path"},
           {"/etc/x.png", "unsafe relative path"},
           {".quenmoor/project.png", "Quenmoor's internal files are not images to view"},
           // The reason alone: the view puts its own words before it.
           {"IMG_0001.heic",
            "iPhone photos (HEIC) can only be read on a Mac. Export it as JPEG and attach that."},
       }) {
    // The first two paths leave the project and the third is in its internal folder. The test
    // creates no file there, so the refusal goes by the path alone.
    auto refused = image_view_step(*guard_, root_, id_, r.path, std::nullopt, false);
    ASSERT_FALSE(refused.ok()) << r.path;
    EXPECT_EQ(refused.error(), r.expected);
  }
  auto other =
      image_view_step(*guard_, root_, Uuid::random().text(), "wide.png", record->sha256, false);
  ASSERT_FALSE(other.ok());
  // The digest is one the cache knows, yet the wrong project id is refused: the identity check
  // comes before the lookup.
  EXPECT_EQ(other.error(), kIdentityMismatch);
}

}  // namespace
}  // namespace qm::desktop
