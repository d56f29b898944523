// The clipboard's picture as the page is handed it: PNG passed on as it is,
// other types drawn again as PNG, and every hostile selection refused with
// its sentence before anything large is decoded or encoded.
#include "clipboard_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace qm::desktop::clipboard_picture_test {
namespace {

// Builds the limits shared by these tests; only the byte cap varies. The two fixed sentences
// differ from each other and from the size refusal, so comparing the error text shows which check
// refused the picture.
PictureLimits limits(uint64_t bytes = 1'000'000) {
  PictureLimits l;
  l.bytes = bytes;
  l.too_large = "too large";
  l.unreadable = "unreadable";
  l.size_refusal = [](uint64_t w, uint64_t h) -> std::optional<std::string> {
    // The cap is on the area: 64 × 64 is 4096 pixels and passes, while 60000 × 60000 is refused
    // whatever its byte count.
    if (w * h <= 10'000) return std::nullopt;
    return "refused " + std::to_string(w) + "x" + std::to_string(h);
  };
  return l;
}

// Overwrites four bytes in place, lowest byte first as BMP headers store numbers. There is no
// bounds check, so `at + 3` must lie inside the string.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 24-bit BMP file, bottom-up rows padded to four bytes; `rgb(x, y)` gives
// each pixel. The header may claim another size than the pixels written.
template <class F>
std::string bmp(int width, int height, F rgb, int claimed_width = 0, int claimed_height = 0) {
  // Rounds a row up to a multiple of four: width 3 needs 9 bytes and takes 12, width 4 needs 12
  // and stays at 12.
  const int row = (width * 3 + 3) / 4 * 4;
  // The pixels start after 54 bytes, a 14-byte file header and a 40-byte picture header. The zero
  // fill also supplies the row padding and the header fields not set below, such as "no
  // compression".
  std::string s(54 + static_cast<size_t>(row) * height, '\0');
  s[0] = 'B';
  s[1] = 'M';
  put32(s, 2, static_cast<uint32_t>(s.size()));
  put32(s, 10, 54);
  put32(s, 14, 40);
  // A claimed size of 0 means "use the real one", so a header with a height of zero cannot be
  // asked for here and has to be patched in afterwards.
  put32(s, 18, static_cast<uint32_t>(claimed_width ? claimed_width : width));
  put32(s, 22, static_cast<uint32_t>(claimed_height ? claimed_height : height));
  s[26] = 1;
  s[28] = 24;
  put32(s, 34, static_cast<uint32_t>(row * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [r, g, b] = rgb(x, y);
      // `y` counts from the top but the file starts with the bottom row. In a 3 × 2 picture, y = 0
      // lands in the second stored row, at byte 54 + 12 = 66.
      char* px = s.data() + 54 + static_cast<size_t>(height - 1 - y) * row + x * 3;
      // BMP stores blue first, so the channels are written in reverse.
      px[0] = static_cast<char>(b);
      px[1] = static_cast<char>(g);
      px[2] = static_cast<char>(r);
    }
  }
  return s;
}

struct Rgb {
  int r, g, b;
};

// Returns a reference the caller must release, or null when the loader made no picture. Loader
// errors are not reported, so callers check for null.
GdkPixbuf* decode(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns its picture; without a reference of our own it would go with the loader below.
  if (p != nullptr) g_object_ref(p);
  g_object_unref(loader);
  return p;
}

Rgb pixel(GdkPixbuf* p, int x, int y) {
  const guchar* px =
      gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  return {px[0], px[1], px[2]};
}

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

TEST(ClipboardPicture, ThePngTypeIsAskedForFirst) {
  using V = std::vector<std::string>;
  // PNG wins even when listed after a bitmap. The bare "image/" names no type, so it counts as no
  // picture.
  struct Case {
    V targets;
    std::optional<std::string> want;
  } cases[] = {
      {{"TARGETS", "text/plain", "image/bmp", "image/png"}, "image/png"},
      {{"image/bmp", "image/jpeg"}, "image/bmp"},
      {{"UTF8_STRING", "text/html"}, std::nullopt},
      {{"image/"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_target(c.targets), c.want) << c.targets.size();
}

TEST(ClipboardPicture, APngIsPassedOnAsItIs) {
  // What follows the signature is not valid PNG data, so success here shows that a PNG is neither
  // decoded nor encoded again on this path.
  const std::string png = std::string(kSignature) + "the rest the core checks";
  auto got = picture_as_png("image/png", png, limits());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, png);
}

TEST(ClipboardPicture, ABitmapIsDrawnAgainAsPng) {
  // Red marks the left column, green the lower row, and blue is always 7. Upside-down rows would
  // turn the top left into 255, 255, 7, and swapped channels would show too. Width 3 also brings
  // row padding into play.
  const std::string file = bmp(3, 2, [](int x, int y) {
    return Rgb{x == 0 ? 255 : 0, y == 1 ? 255 : 0, 7};
  });
  auto got = picture_as_png("image/bmp", file, limits());
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->starts_with(kSignature));
  GdkPixbuf* p = decode(*got);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(p), 3);
  EXPECT_EQ(gdk_pixbuf_get_height(p), 2);
  const Rgb top_left = pixel(p, 0, 0), bottom_right = pixel(p, 2, 1);
  EXPECT_EQ((std::vector<int>{top_left.r, top_left.g, top_left.b}), (std::vector<int>{255, 0, 7}));
  EXPECT_EQ((std::vector<int>{bottom_right.r, bottom_right.g, bottom_right.b}),
            (std::vector<int>{0, 255, 7}));
  g_object_unref(p);
}

TEST(ClipboardPicture, HostileSelectionsAreRefusedWithTheirSentence) {
  const auto plain = [](int, int) { return Rgb{1, 2, 3}; };
  const std::string good = bmp(4, 4, plain);
  std::string no_height = good;
  // Byte 22 is where the header keeps the height.
  put32(no_height, 22, 0);
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());
  struct Case {
    const char* what;
    std::string type, bytes;
    uint64_t limit;
    std::string want;
  } cases[] = {
      {"no bytes", "image/bmp", "", 1'000'000, "unreadable"},
      {"a PNG without its signature", "image/png", noise, 1'000'000, "unreadable"},
      {"an empty PNG", "image/png", "", 1'000'000, "unreadable"},
      {"noise said to be a bitmap", "image/bmp", noise, 1'000'000, "unreadable"},
      {"a bitmap cut inside its header", "image/bmp", good.substr(0, 30), 1'000'000, "unreadable"},
      {"a type no decoder knows", "image/x-nonsense", good, 1'000'000, "unreadable"},
      {"a PNG over the limit", "image/png", std::string(kSignature) + std::string(100, 'x'), 100,
       "too large"},
      {"a bitmap over the limit", "image/bmp", good, good.size() - 1, "too large"},
      // A header that claims a picture far larger than its bytes: refused
      // by its size before any pixel is decoded.
      {"a bitmap claiming 60000 × 60000", "image/bmp", bmp(4, 4, plain, 60000, 60000), 1'000'000,
       "refused 60000x60000"},
      {"a bitmap claiming no height", "image/bmp", no_height, 1'000'000, "unreadable"},
  };
  // The 4 × 4 bitmap is 54 + 48 = 102 bytes, so its limit of 101 is one byte short. The oversized
  // PNG has 108 bytes against 100.
  for (const auto& c : cases) {
    auto got = picture_as_png(c.type, c.bytes, limits(c.limit));
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
}

TEST(ClipboardPicture, APngThatComesOutOverTheLimitIsRefused) {
  // Noise does not compress, so its PNG is larger than its bitmap.
  std::mt19937 random(11);
  // 64 × 64 keeps the area under the size cap, so only the byte limit can refuse this picture. The
  // file has 54 + 64 × 192 = 12342 bytes.
  const std::string file = bmp(64, 64, [&](int, int) {
    return Rgb{int(random() & 255), int(random() & 255), int(random() & 255)};
  });
  auto fits = picture_as_png("image/bmp", file, limits(1'000'000));
  ASSERT_TRUE(fits.ok()) << fits.error();
  // The refusal below depends on this: with the limit set to the bitmap's own size, only a PNG
  // larger than the bitmap goes over it.
  ASSERT_GT(fits->size(), file.size());
  auto got = picture_as_png("image/bmp", file, limits(file.size()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "too large");
}

}  // namespace
}  // namespace qm::desktop::clipboard_picture_test
