// The project icon from a picture: formats by content, the size and pixel
// limits before decoding, the centred square at 128 x 128.
#include "desktop/projects/project_image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "file-guard/answers.h"
#include "file-guard/prepare_image.h"
#include "test_images.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

std::pair<int, int> png_size(const std::string& png) {
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  if (img == nullptr) return {0, 0};
  std::pair<int, int> out{vips_image_get_width(img), vips_image_get_height(img)};
  EXPECT_EQ(vips_image_get_bands(img), 4);
  g_object_unref(img);
  return out;
}

void put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PNG whose header claims `w` x `h` with no pixels behind it.
std::string png_claiming(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put32(s, 13);
  s += ihdr;
  put32(s,
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size())));
  std::string iend = "IEND";
  put32(s, 0);
  s += iend;
  put32(s,
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(iend.data()), iend.size())));
  return s;
}

TEST(ProjectImage, CentredSquareAt128) {
  for (auto [w, h] : {std::pair{3000, 2000}, std::pair{100, 60}, std::pair{60, 100}}) {
    auto png = project_image_from_bytes(make_image(w, h, ".jpg"));
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_EQ(png_size(*png), (std::pair<int, int>{128, 128})) << w << "x" << h;
  }
  auto webp = project_image_from_bytes(make_image(300, 200, ".webp"));
  ASSERT_TRUE(webp.ok()) << webp.error();
  EXPECT_EQ(png_size(*webp), (std::pair<int, int>{128, 128}));
}

TEST(ProjectImage, Refusals) {
  std::pair<std::string, std::string> cases[] = {
      {make_image(10, 10, ".gif"), kChoosePngJpegWebp},
      {"", kChoosePngJpegWebp},
      {"not an image at all", kChoosePngJpegWebp},
      {png_claiming(20000, 10), kIconTooManyPixels},
      {png_claiming(10, 10001), kIconTooManyPixels},
      {png_claiming(9000, 9000), kIconTooManyPixels},  // more pixels than the checker takes
      {png_claiming(0, 10), kIconEmpty},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", kIconUnreadable},
  };
  for (const auto& [bytes, error] : cases) {
    auto got = project_image_from_bytes(bytes);
    ASSERT_FALSE(got.ok()) << error;
    EXPECT_EQ(got.error(), error);
  }
}

// A PNG with a tEXt chunk after its header whose CRC is wrong: libpng
// passes over a damaged ancillary chunk, the file guard's checker refuses it.
std::string icon_png_with_bad_text_chunk() {
  std::string png = make_image(40, 30, ".png");
  std::string chunk;
  put32(chunk, 4);
  chunk += "tEXtab\0c";
  put32(chunk, 0x12345678);
  return png.insert(33, chunk);
}

// Pictures whose headers pass the icon's own checks and whose bodies are
// damaged: each goes to the file guard's checker, which refuses it, and the
// icon says it can't be read.
TEST(ProjectImage, HostilePicturesAreRefusedByTheFileGuard) {
  const std::string png = make_image(64, 48, ".png");
  const std::string jpeg = make_image(64, 48, ".jpg");
  const std::string webp = make_image(64, 48, ".webp");
  std::string png_bad_idat = png;
  png_bad_idat[png.find("IDAT") + 6] ^= 0x55;
  std::string webp_bad_size = webp;
  webp_bad_size[4] = '\x7f';
  const std::pair<const char*, std::string> cases[] = {
      {"a damaged ancillary chunk", icon_png_with_bad_text_chunk()},
      {"damaged pixel data", png_bad_idat},
      {"a cut PNG", png.substr(0, png.size() / 2)},
      {"a PNG without its end", png.substr(0, png.size() - 12)},
      {"a JPEG header and noise", jpeg.substr(0, 200) + std::string(400, '\x5a')},
      {"a cut WebP", webp.substr(0, webp.size() / 2)},
      {"a WebP whose container lies", webp_bad_size},
  };
  for (const auto& [name, bytes] : cases) {
    auto got = project_image_from_bytes(bytes);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), kIconUnreadable) << name;
  }
}

// What the icon says for each kind of refusal, the refusals made where the
// file guard makes them: a verdict on the picture says it can't be read, a
// check that could not be made passes the guard's own sentence on, whatever
// words either begins with.
TEST(ProjectImage, RefusalsAreToldByTheirKind) {
  const std::string bad_png = std::string("\x89PNG\r\n\x1a\n", 8) + "garbage";
  const struct {
    const char* name;
    fileguard::Checked<fileguard::PreparedImage> prepared;
    std::string want;
  } cases[] = {
      {"a malformed picture", fileguard::prepare_image(bad_png), kIconUnreadable},
      {"a malformed picture through the answer",
       fileguard::read_prepared_image(
           fileguard::write_image_verdict(fileguard::prepare_image(bad_png))),
       kIconUnreadable},
      {"a picture of no kind the guard reads", fileguard::prepare_image("not a picture"),
       kIconUnreadable},
      {"a checker that answered nonsense", fileguard::read_prepared_image("the image is fine"),
       "the image check gave no readable answer"},
      {"a checker without the entry",
       fileguard::read_prepared_image(R"({"failed":"the checker has no entry named prepare"})"),
       "the checker has no entry named prepare"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.prepared.ok()) << c.name;
    EXPECT_EQ(icon_refusal(c.prepared.error()), c.want) << c.name;
  }
}

TEST(ProjectImage, TenMegabytesFromAFile) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("qm-icon-" + random_hex(8));
  fs::create_directories(dir);
  const std::string png = make_image(40, 30, ".png");
  // Padding after the end of the picture keeps it a picture.
  {
    std::ofstream(dir / "exact.png", std::ios::binary)
        << png << std::string(kIconFileLimit - png.size(), '\0');
  }
  {
    std::ofstream(dir / "over.png", std::ios::binary)
        << png << std::string(kIconFileLimit - png.size() + 1, '\0');
  }
  { std::ofstream(dir / "anim.png", std::ios::binary) << make_image(10, 10, ".gif"); }
  auto exact = prepare_project_image((dir / "exact.png").string());
  EXPECT_TRUE(exact.ok()) << exact.error();
  auto over = prepare_project_image((dir / "over.png").string());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kIconTooBig);
  auto gif = prepare_project_image((dir / "anim.png").string());
  ASSERT_FALSE(gif.ok());
  EXPECT_EQ(gif.error(), kChoosePngJpegWebp);
  auto folder = prepare_project_image(dir.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), kChoosePngJpegWebp);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qm::desktop
