#include "file-guard/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "picture_writer.h"

namespace qm::fileguard {
namespace {

void be32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

void chunk(std::string& png, const std::string& type, const std::string& data,
           bool bad_crc = false) {
  be32(png, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  png += body;
  uint32_t crc = static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  be32(png, bad_crc ? crc ^ 1 : crc);
}

struct PngSpec {
  uint32_t width = 4, height = 4;
  int depth = 8, color = 2;
  bool interlace = false;
  int split_idat = 1;
  bool drop_iend = false;
  bool bad_crc = false;
  bool chunk_between_idat = false;
  int trim_data = 0;
};

// Raw image data with a random filter byte on each row: any filter is valid.
std::string make_png(const PngSpec& s) {
  int channels = s.color == 0 ? 1 : s.color == 2 ? 3 : s.color == 3 ? 1 : s.color == 4 ? 2 : 4;
  std::mt19937 rng(s.width * 31 + s.height);
  std::string raw;
  auto pass_rows = [&](uint64_t w, uint64_t h) {
    uint64_t row = (w * channels * s.depth + 7) / 8;
    for (uint64_t y = 0; y < h && w; ++y) {
      raw.push_back(static_cast<char>(rng() % 5));
      for (uint64_t i = 0; i < row; ++i) raw.push_back(static_cast<char>(rng()));
    }
  };
  if (!s.interlace) {
    pass_rows(s.width, s.height);
  } else {
    const int sx[7] = {0, 4, 0, 2, 0, 1, 0}, sy[7] = {0, 0, 4, 0, 2, 0, 1};
    const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      uint64_t w = s.width > uint32_t(sx[p]) ? (s.width - sx[p] + dx[p] - 1) / dx[p] : 0;
      uint64_t h = s.height > uint32_t(sy[p]) ? (s.height - sy[p] + dy[p] - 1) / dy[p] : 0;
      pass_rows(w, h);
    }
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 6);
  z.resize(len);
  if (s.trim_data) z.resize(z.size() - s.trim_data);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  be32(ihdr, s.width);
  be32(ihdr, s.height);
  ihdr += {static_cast<char>(s.depth), static_cast<char>(s.color), 0, 0,
           static_cast<char>(s.interlace)};
  chunk(png, "IHDR", ihdr);
  if (s.color == 3) chunk(png, "PLTE", std::string(3 * 4, 'p'));
  size_t piece = z.size() / s.split_idat + 1;
  for (size_t at = 0; at < z.size(); at += piece) {
    chunk(png, "IDAT", z.substr(at, piece), s.bad_crc);
    if (s.chunk_between_idat && at == 0) chunk(png, "tEXt", "a\0b");
  }
  if (!s.drop_iend) chunk(png, "IEND", "");
  return png;
}

std::string png_sentence(const std::string& png) {
  auto r = check_png(png);
  return r.ok() ? std::to_string(r->width) + "x" + std::to_string(r->height) : r.error().sentence;
}

TEST(CheckPng, EveryDepthColourAndInterlace) {
  const std::pair<int, std::vector<int>> combos[] = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto& [color, depths] : combos) {
    for (int depth : depths) {
      for (bool interlace : {false, true}) {
        PngSpec s;
        s.width = 13;
        s.height = 7;
        s.color = color;
        s.depth = depth;
        s.interlace = interlace;
        s.split_idat = 3;
        EXPECT_EQ(png_sentence(make_png(s)), "13x7") << color << " " << depth << " " << interlace;
      }
    }
  }
}

TEST(CheckPng, RefusalTable) {
  PngSpec base;
  auto with = [&](auto change) {
    PngSpec s = base;
    change(s);
    return png_sentence(make_png(s));
  };
  EXPECT_EQ(with([](PngSpec& s) { s.drop_iend = true; }), "Invalid PNG");
  EXPECT_EQ(with([](PngSpec& s) { s.bad_crc = true; }), "Invalid PNG");
  EXPECT_EQ(with([](PngSpec& s) {
              s.split_idat = 3;
              s.chunk_between_idat = true;
            }),
            "Invalid PNG");
  EXPECT_EQ(with([](PngSpec& s) { s.trim_data = 6; }), "Invalid PNG");
  EXPECT_EQ(with([](PngSpec& s) { s.width = 0; }), "the image has no pixels");
  EXPECT_EQ(with([](PngSpec& s) { s.depth = 3; }), "Invalid PNG");
  std::string png = make_png(base);
  EXPECT_EQ(png_sentence(png.substr(0, png.size() / 2)), "Invalid PNG");
  EXPECT_EQ(png_sentence(png.substr(0, 20)), "Invalid PNG");
}

TEST(CheckPng, SizeLimits) {
  PngSpec s;
  s.color = 0;
  s.depth = 1;
  s.width = 20000;
  s.height = 2500;
  EXPECT_EQ(png_sentence(make_png(s)), "20000x2500");
  s.height = 2501;
  EXPECT_EQ(png_sentence(make_png(s)),
            "the image is 20000\xC3\x97"
            "2501 pixels, larger than Quenmoor accepts");
  s.width = 20001;
  s.height = 1;
  EXPECT_EQ(png_sentence(make_png(s)),
            "the image is 20001\xC3\x97"
            "1 pixels, larger than Quenmoor accepts");
}

TEST(CheckPng, MemoryLimit) {
  // 16-bit RGBA at 50,000,000 pixels needs 400 MB of rows.
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  be32(ihdr, 10000);
  be32(ihdr, 5000);
  ihdr += {16, 6, 0, 0, 0};
  chunk(png, "IHDR", ihdr);
  EXPECT_EQ(png_sentence(png), "the PNG is too large to decode");
}

TEST(CheckJpeg, DecodesAndRefuses) {
  std::vector<unsigned char> pixels(64 * 48 * 3, 128);
  std::string jpeg = testing::jpeg_of(pixels.data(), 64, 48, 3, 80);
  auto ok = check_jpeg(jpeg);
  ASSERT_TRUE(ok.ok()) << ok.error().sentence;
  EXPECT_EQ(ok->width, 64u);
  EXPECT_EQ(ok->height, 48u);
  std::string wide = jpeg;
  // The SOF0 frame header holds height then width.
  size_t sof = wide.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  wide[sof + 7] = static_cast<char>(20001 >> 8);
  wide[sof + 8] = static_cast<char>(20001 & 0xFF);
  auto refused = check_jpeg(wide);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sentence.rfind("Invalid JPEG: ", 0), 0u) << refused.error().sentence;
  auto junk = check_jpeg("\xFF\xD8\xFF\xE0garbage");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().sentence.rfind("Invalid JPEG", 0), 0u);
}

}  // namespace
}  // namespace qm::fileguard
