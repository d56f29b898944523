// JPEGs are walked marker by marker before the decoder sees them: files
// whose tables or frame the decoder would trust past its buffers, or that
// hold no image data, are refused; what real encoders write still passes.
#include <gtest/gtest.h>

#include <string>

#include "file-guard/check.h"
#include "file-guard/image.h"
#include "file-guard/prepare_image.h"
#include "jpeg_fixtures.h"
#include "libjpeg_writer.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::fileguard::jpeg_test {
namespace {

using testing::LibjpegOptions;

std::string small_jpeg() {
  LibjpegOptions o;
  o.width = 16;
  o.height = 16;
  return testing::libjpeg_file(o);
}

// `jpeg` with its frame header's byte at `offset` (counted from the
// marker's 0xFF) set to `value`.
std::string with_frame_byte(std::string jpeg, size_t offset, char value) {
  size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) return {};
  jpeg[sof + offset] = value;
  return jpeg;
}

// A frame header of `components` components sampled `sampling` each.
std::string frame(int components, const std::string& sampling) {
  std::string f("\xFF\xC0", 2);
  int length = 8 + 3 * components;
  f += {static_cast<char>(length >> 8), static_cast<char>(length), 8, 0, 16, 0, 16,
        static_cast<char>(components)};
  for (int i = 0; i < components; ++i) {
    f += {static_cast<char>(i + 1), sampling[static_cast<size_t>(i)], 0};
  }
  return f;
}

std::string scan_and_end() {
  return std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x12\x34\xFF\xD9", 14);
}

TEST(JpegWalk, RefusesWhatTheDecoderWouldTrust) {
  const std::string real = small_jpeg();
  const std::string soi("\xFF\xD8", 2);
  const size_t sos = real.find("\xFF\xDA");
  const size_t dht = real.find("\xFF\xC4");
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(dht, std::string::npos);
  std::string short_table = real;
  short_table[dht + 3] = static_cast<char>(static_cast<uint8_t>(short_table[dht + 3]) - 1);
  const struct {
    const char* name;
    std::string bytes;
    const char* sentence;
  } cases[] = {
      {"Huffman tables of 2040 codes", testing::jpeg_with_overflowing_huffman_table(real),
       "Invalid JPEG: a Huffman table declares more than 256 codes"},
      {"header only", testing::jpeg_header_only(), "Invalid JPEG: the file has no SOS marker"},
      {"no end marker", real.substr(0, real.size() - 2),
       "Invalid JPEG: the file ends before its EOI marker"},
      {"cut inside the image data", real.substr(0, sos + 40),
       "Invalid JPEG: the file ends before its EOI marker"},
      {"cut inside a segment", real.substr(0, dht + 30),
       "Invalid JPEG: a segment runs past the end of the file"},
      {"a Huffman table's values past its segment", short_table,
       "Invalid JPEG: a Huffman table is cut short"},
      {"sampling 5 across", with_frame_byte(real, 11, 0x51),
       "Invalid JPEG: a component's sampling is out of range"},
      {"sampling 0 down", with_frame_byte(real, 11, 0x10),
       "Invalid JPEG: a component's sampling is out of range"},
      {"sampling 3 beside 2 across", soi + frame(3, "\x32\x21\x11") + scan_and_end(),
       "Invalid JPEG: a component's sampling is out of range"},
      {"five components", soi + frame(5, "\x11\x11\x11\x11\x11") + scan_and_end(),
       "Invalid JPEG: the frame has a bad number of components"},
      {"no components", soi + frame(0, "") + scan_and_end(),
       "Invalid JPEG: the frame has a bad number of components"},
      {"quantisation table 4", with_frame_byte(real, 12, 4),
       "Invalid JPEG: a component has a bad quantisation table"},
      {"frame length beside its components", with_frame_byte(real, 3, 0x12),
       "Invalid JPEG: the frame header has a bad length"},
      {"two frames", soi + frame(1, "\x11") + frame(1, "\x11") + scan_and_end(),
       "Invalid JPEG: the file has more than one frame header"},
      {"scan before the frame", soi + scan_and_end(),
       "Invalid JPEG: a scan comes before the frame header"},
      {"scan of five components",
       soi + frame(1, "\x11") + std::string("\xFF\xDA\x00\x10\x05", 5) + std::string(14, '\x01') +
           scan_and_end(),
       "Invalid JPEG: a scan has a bad number of components"},
      {"second SOI", soi + soi + real.substr(2), "Invalid JPEG: the file has a second SOI marker"},
      {"segment length 1", soi + std::string("\xFF\xE0\x00\x01", 4) + real.substr(2),
       "Invalid JPEG: a segment has a bad length"},
      {"fill to the end", soi + std::string(5000, '\xFF'),
       "Invalid JPEG: the file ends before its EOI marker"},
  };
  for (const auto& c : cases) {
    auto checked = check_jpeg(c.bytes);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().sentence, c.sentence) << c.name;
    auto through_guard = check_file(DocKind::jpeg, c.bytes);
    ASSERT_FALSE(through_guard.ok()) << c.name;
    EXPECT_EQ(through_guard.error().sentence, c.sentence) << c.name;
    // Preparing a picture decodes it through the same decoder.
    auto prepared = prepare_image(c.bytes);
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error().sentence,
              "the image could not be decoded (" +
                  std::string(c.sentence).substr(std::string("Invalid JPEG: ").size()) + ")")
        << c.name;
  }
}

TEST(JpegWalk, AcceptsWhatEncodersWrite) {
  std::string thumbnail = small_jpeg();
  auto exif = [&] { return std::string("Exif\0\0", 6) + thumbnail; };
  const struct {
    const char* name;
    LibjpegOptions options;
  } cases[] = {
      {"baseline", {}},
      {"4:2:0, odd size", {.width = 33, .height = 17, .luma_h = 2, .luma_v = 2}},
      {"4:2:2", {.luma_h = 2, .luma_v = 1}},
      {"grey", {.components = 1}},
      {"CMYK", {.components = 4}},
      {"optimised tables", {.optimize = true}},
      {"progressive", {.progressive = true}},
      {"progressive, 4:2:0, a restart each row",
       {.width = 70,
        .height = 50,
        .progressive = true,
        .restart_rows = 1,
        .luma_h = 2,
        .luma_v = 2}},
      {"a restart after every block", {.width = 40, .height = 24, .restart_interval = 1}},
      {"grey progressive with restarts",
       {.components = 1, .progressive = true, .restart_interval = 3}},
      {"a thumbnail and a comment holding markers",
       {.markers = {{JPEG_APP0 + 1, exif()}, {JPEG_COM, std::string("\xFF\xD9\xFF\xDA", 4)}}}},
  };
  for (const auto& c : cases) {
    const std::string jpeg = testing::libjpeg_file(c.options);
    ASSERT_GT(jpeg.size(), 100u) << c.name;
    for (const std::string& bytes : {jpeg, jpeg + std::string("\0\0 trailing", 11)}) {
      auto checked = check_jpeg(bytes);
      ASSERT_TRUE(checked.ok()) << c.name << ": " << checked.error().sentence;
      EXPECT_EQ(checked->width, static_cast<uint32_t>(c.options.width)) << c.name;
      EXPECT_EQ(checked->height, static_cast<uint32_t>(c.options.height)) << c.name;
      auto report = check_file(DocKind::jpeg, bytes);
      EXPECT_TRUE(report.ok()) << c.name << ": " << report.error().sentence;
      auto prepared = prepare_image(bytes);
      ASSERT_TRUE(prepared.ok()) << c.name << ": " << prepared.error().sentence;
      EXPECT_EQ(prepared->width, static_cast<uint32_t>(c.options.width)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::fileguard::jpeg_test
