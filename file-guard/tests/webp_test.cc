#include "file-guard/webp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "file-guard/webp_vp8.h"
#include "webp_writer.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::fileguard::webp_test {
namespace {

using testing::Style;

void put_le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string chunk(const std::string& type, const std::string& payload) {
  std::string c = type;
  put_le(c, static_cast<uint32_t>(payload.size()), 4);
  c += payload;
  if (payload.size() & 1) c.push_back('\0');
  return c;
}

std::string riff(const std::string& chunks) {
  std::string f = "RIFF";
  put_le(f, static_cast<uint32_t>(chunks.size() + 4), 4);
  return f + "WEBP" + chunks;
}

std::string vp8x(uint32_t w, uint32_t h, uint8_t flags) {
  std::string p(1, static_cast<char>(flags));
  p.append(3, '\0');
  put_le(p, w - 1, 3);
  put_le(p, h - 1, 3);
  return chunk("VP8X", p);
}

std::string anmf(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const std::string& frame) {
  std::string p;
  put_le(p, x / 2, 3);
  put_le(p, y / 2, 3);
  put_le(p, w - 1, 3);
  put_le(p, h - 1, 3);
  put_le(p, 100, 3);
  p.push_back('\0');
  return chunk("ANMF", p + frame);
}

const std::string kAnim = chunk("ANIM", std::string(6, '\0'));

// The payload of the first chunk of a simple file.
std::string first_payload(const std::string& webp) {
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(webp[16 + i]);
  return webp.substr(20, size);
}

// Writes a lossless bitstream by hand, least significant bit first.
class BitWriter {
 public:
  BitWriter& bits(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      if (used_ == 0) out_.push_back('\0');
      out_.back() = static_cast<char>(out_.back() | (((value >> i) & 1) << used_));
      used_ = (used_ + 1) % 8;
    }
    return *this;
  }
  // A VP8L header for `w`×`h`.
  BitWriter& header(uint32_t w, uint32_t h) {
    return bits(0x2F, 8).bits(w - 1, 14).bits(h - 1, 14).bits(0, 1).bits(0, 3);
  }
  // The simple prefix code of one 8-bit symbol (it takes no bits).
  BitWriter& one_symbol(uint32_t s) { return bits(1, 1).bits(0, 1).bits(1, 1).bits(s, 8); }
  // A green code of two one-bit symbols, literal 0 (bit 0) and the length
  // code `copy` (bit 1, 256 to 268), spelt out through a code-length code.
  BitWriter& green_literal_or_copy(uint32_t copy = 256) {
    bits(0, 1).bits(0, 4);                        // normal code, four code-length lengths
    bits(0, 3).bits(1, 3).bits(0, 3).bits(1, 3);  // 17:0 18:1 0:0 1:1
    bits(0, 1);                                   // every symbol has a length
    bits(0, 1);                                   // symbol 0: length 1
    bits(1, 1).bits(127, 7);                      // 138 zeros
    bits(1, 1).bits(106 + copy - 256, 7);         // up to the copy symbol
    bits(0, 1);                                   // the copy symbol: length 1
    return bits(1, 1).bits(279 - copy - 11, 7);   // zeros to the end
  }
  std::string riff() const { return webp_test::riff(chunk("VP8L", out_)); }

 private:
  std::string out_;
  int used_ = 0;
};

struct Encoded {
  int w, h;
  Style style;
  bool alpha;
  const char* options;
  // Lossy: log2 of the token partitions, made by libwebp's encoder at the
  // options' "-q" (cwebp has no option for them); -1 for cwebp's one.
  int partitions = -1;
};

// The quality an options text asks for with "-q", else cwebp's default.
float quality_in(const char* options) {
  const char* q = std::strstr(options, "-q ");
  return q ? std::strtof(q + 3, nullptr) : 75.0f;
}

TEST(WebpLossless, DecodesAsLibwebpDoesPixelForPixel) {
  const Encoded cases[] = {
      {1, 1, Style::gradient, false, "-lossless"},
      {37, 23, Style::gradient, true, "-lossless -exact -z 9"},
      {64, 48, Style::noise, false, "-lossless -z 0"},
      {200, 130, Style::gradient, false, "-lossless -z 6"},
      {50, 40, Style::two_colours, false, "-lossless"},
      {51, 33, Style::few_colours, true, "-lossless -exact"},
      {77, 31, Style::sixteen_colours, false, "-lossless -z 9"},
      {300, 200, Style::noise, true, "-lossless -exact -m 5 -q 90"},
      {120, 90, Style::gradient, true, "-near_lossless 60"},
      {257, 3, Style::gradient, false, "-lossless -z 3"},
      {640, 480, Style::few_colours, false, "-lossless -z 2"},
      {333, 257, Style::gradient, true, "-lossless -exact -m 4 -q 50"},
  };
  for (const Encoded& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    std::string webp =
        testing::cwebp(testing::rgba_picture(c.w, c.h, c.style, c.alpha), c.w, c.h, c.options);
    ASSERT_FALSE(webp.empty());
    testing::Reference expected = testing::libwebp_decode(webp);
    ASSERT_EQ(expected.width, c.w);
    auto ours = decode_webp(webp);
    ASSERT_TRUE(ours.ok()) << ours.error().cause;
    EXPECT_EQ(ours->width, static_cast<uint32_t>(c.w));
    EXPECT_EQ(ours->height, static_cast<uint32_t>(c.h));
    EXPECT_TRUE(ours->rgba == expected.rgba);
  }
}

TEST(WebpLossless, AnimationsGiveTheirFirstFrameOnTheCanvas) {
  auto png = [](int w, int h, Style s, unsigned seed) {
    auto px = testing::rgba_picture(w, h, s, true, seed);
    return testing::png_of(px.data(), w, h, 4);
  };
  // Frames of one size, and a smaller first frame placed inside the canvas
  // with and without blending.
  std::string same =
      testing::run_webp_tool("img2webp -lossless IN -o OUT",
                             {png(60, 40, Style::gradient, 1), png(60, 40, Style::noise, 2)});
  std::string small = testing::cwebp(testing::rgba_picture(30, 20, Style::few_colours, true, 3), 30,
                                     20, "-lossless -exact");
  std::string big = testing::cwebp(testing::rgba_picture(64, 50, Style::gradient, true, 4), 64, 50,
                                   "-lossless -exact");
  ASSERT_FALSE(same.empty());
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(big.empty());
  std::string small_frame = first_payload(small), big_frame = first_payload(big);
  auto placed = [&](bool blend) {
    std::string f1 = anmf(10, 6, 30, 20, chunk("VP8L", small_frame));
    if (!blend) f1[8 + 15] = 0x02;
    return riff(vp8x(64, 50, 0x12) + kAnim + f1 + anmf(0, 0, 64, 50, chunk("VP8L", big_frame)));
  };
  for (const std::string& webp : {same, placed(true), placed(false)}) {
    testing::Reference expected = testing::libwebp_decode(webp);
    ASSERT_GT(expected.width, 0);
    auto ours = decode_webp(webp);
    ASSERT_TRUE(ours.ok()) << ours.error().cause;
    EXPECT_EQ(ours->width, static_cast<uint32_t>(expected.width));
    EXPECT_TRUE(ours->rgba == expected.rgba);
  }
}

TEST(WebpContainer, HostileFilesAreRefusedWithTheirCause) {
  std::string good =
      testing::cwebp(testing::rgba_picture(8, 8, Style::gradient, false), 8, 8, "-lossless");
  ASSERT_FALSE(good.empty());
  const std::string pixels = chunk("VP8L", first_payload(good));
  std::string longer_riff = good;
  longer_riff[7] = 1;
  std::string long_chunk = riff(pixels);
  long_chunk[19] = 1;
  std::string bad_version = pixels;
  bad_version[12] = static_cast<char>(bad_version[12] | 0x20);
  struct Case {
    std::string bytes;
    const char* sentence;
    const char* cause;
  };
  const Case cases[] = {
      {"RIFF", "Invalid WebP", "no RIFF WebP header"},
      {longer_riff, "Invalid WebP", "the file is shorter than its RIFF header says"},
      {long_chunk, "Invalid WebP", "a chunk is longer than the data that holds it"},
      {riff(std::string("VP8L\x05\x00\x00", 7)), "Invalid WebP",
       "the file ends inside a chunk header"},
      {riff(chunk("JUNK", "xy")), "Invalid WebP", "the first chunk is not a picture"},
      {riff(bad_version), "Invalid WebP", "unknown lossless version"},
      {riff(chunk("VP8L", "\x2F\x00")), "Invalid WebP", "the lossless header is missing"},
      {BitWriter().header(16384, 16384).riff(),
       "the image is 16384\xC3\x97"
       "16384 pixels, larger than Quenmoor accepts",
       ""},
      {riff(vp8x(20001, 1, 0)),
       "the image is 20001\xC3\x97"
       "1 pixels, larger than Quenmoor accepts",
       ""},
      {riff(vp8x(20000, 2501, 0)),
       "the image is 20000\xC3\x97"
       "2501 pixels, larger than Quenmoor accepts",
       ""},
      {riff(vp8x(20000, 2500, 0)), "Invalid WebP", "the file has no picture data"},
      {riff(chunk("VP8X", "\x10\x00")), "Invalid WebP", "the extended header is cut short"},
      {riff(vp8x(8, 9, 0) + pixels), "Invalid WebP",
       "the picture's size differs from the size its header gives"},
      {riff(vp8x(8, 8, 0x02) + kAnim), "Invalid WebP", "the animation has no frames"},
      {riff(vp8x(8, 8, 0x02) + anmf(0, 0, 8, 8, pixels)), "Invalid WebP",
       "an animation frame comes before the animation header"},
      {riff(vp8x(8, 8, 0x02) + kAnim + anmf(2, 0, 8, 8, pixels)), "Invalid WebP",
       "an animation frame lies outside the canvas"},
      {riff(vp8x(8, 8, 0x02) + kAnim + chunk("ANMF", "short")), "Invalid WebP",
       "an animation frame's header is cut short"},
      {riff(vp8x(8, 8, 0x02) + chunk("ANIM", "x")), "Invalid WebP",
       "the animation header is cut short"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_webp(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.cause;
    EXPECT_EQ(decoded.error().sentence, c.sentence);
    EXPECT_EQ(decoded.error().cause, c.cause);
  }
  EXPECT_TRUE(decode_webp(riff(vp8x(8, 8, 0x10) + chunk("ICCP", "x") + pixels)).ok());
}

TEST(WebpLossless, HostileBitstreamsAreRefused) {
  auto plain = [](uint32_t w, uint32_t h) {
    return std::move(BitWriter().header(w, h).bits(0, 1).bits(0, 1).bits(0, 1));
  };
  struct Case {
    std::string bytes;
    const char* cause;
  };
  const Case cases[] = {
      {BitWriter().header(4, 4).bits(1, 1).bits(2, 2).bits(1, 1).bits(2, 2).riff(),
       "a transform is used twice"},
      {BitWriter().header(4, 4).bits(0, 1).bits(1, 1).bits(12, 4).riff(),
       "the colour cache size is out of range"},
      {plain(4, 4).bits(0, 1).bits(0, 4).bits(1, 3).bits(2, 3).bits(0, 3).bits(0, 3).riff(),
       "a code-length code is not a complete prefix code"},
      {plain(4, 4).bits(0, 1).bits(0, 4).bits(1, 3).bits(1, 3).bits(1, 3).bits(0, 3).riff(),
       "a code-length code is not a complete prefix code"},
      {plain(4, 4)
           .one_symbol(0)
           .one_symbol(0)
           .one_symbol(0)
           .one_symbol(0)
           .bits(1, 1)
           .bits(0, 1)
           .bits(1, 1)
           .bits(200, 8)
           .riff(),
       "a prefix code's symbol is out of range"},
      // The first pixel copies from one pixel back.
      {plain(2, 1)
           .green_literal_or_copy()
           .one_symbol(0)
           .one_symbol(0)
           .one_symbol(0)
           .one_symbol(1)
           .bits(1, 1)
           .riff(),
       "a backward reference points before the start of the image"},
      // A literal, then a copy of 2 pixels where one is left.
      {plain(2, 1)
           .green_literal_or_copy(257)
           .one_symbol(0)
           .one_symbol(0)
           .one_symbol(0)
           .one_symbol(1)
           .bits(0, 1)
           .bits(1, 1)
           .riff(),
       "a backward reference runs past the end of the image"},
      {plain(2000, 2000).green_literal_or_copy().riff(), "the lossless data ends early"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_webp(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.cause;
    EXPECT_EQ(decoded.error().sentence, "Invalid WebP");
    EXPECT_EQ(decoded.error().cause, c.cause);
  }
  // The same writer's well-formed picture decodes: a literal, then a copy.
  auto two = decode_webp(plain(2, 1)
                             .green_literal_or_copy()
                             .one_symbol(7)
                             .one_symbol(8)
                             .one_symbol(9)
                             .one_symbol(1)
                             .bits(0, 1)
                             .bits(1, 1)
                             .riff());
  ASSERT_TRUE(two.ok()) << two.error().cause;
  EXPECT_EQ(two->rgba, (std::vector<uint8_t>{7, 0, 8, 9, 7, 0, 8, 9}));
}

TEST(WebpLossless, EveryCutAndDamagedStreamIsRefusedOrDecodedSafely) {
  std::string webp = testing::cwebp(testing::rgba_picture(40, 30, Style::gradient, true), 40, 30,
                                    "-lossless -exact -z 9");
  ASSERT_FALSE(webp.empty());
  const std::string payload = first_payload(webp);
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    auto decoded = decode_webp(riff(chunk("VP8L", payload.substr(0, cut))));
    ASSERT_FALSE(decoded.ok()) << cut;
    EXPECT_EQ(decoded.error().sentence, "Invalid WebP");
  }
  for (size_t at = 5; at < payload.size(); ++at) {
    std::string damaged = payload;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    auto decoded = decode_webp(riff(chunk("VP8L", damaged)));
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().sentence, "Invalid WebP");
    }
  }
}

// The payload of a file's VP8 chunk, wherever it lies.
std::string lossy_payload(const std::string& webp) {
  size_t at = webp.find("VP8 ");
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(webp[at + 4 + i]);
  return webp.substr(at + 8, size);
}

std::vector<unsigned char> plane_of(vp8::Plane& plane, uint32_t w, uint32_t h) {
  std::vector<unsigned char> out;
  for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), plane.at(0, y), plane.at(0, y) + w);
  return out;
}

// The largest difference of any channel of any pixel.
int largest_difference(const std::vector<uint8_t>& a, const std::vector<unsigned char>& b) {
  int most = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    most = std::max(most, std::abs(a[i] - b[i]));
  return most;
}

// The lossy codec is exact up to its planes: the same Y, U and V as
// libwebp's. Only the conversion to RGB is ours (BT.601 in 14-bit fixed
// point, chroma interpolated 9:3:3:1 between the nearest samples); it
// rounds differently from libwebp's, so a channel may differ by one.
constexpr int kRgbBound = 1;

TEST(WebpLossy, PlanesMatchLibwebpAndColoursStayWithinTheBound) {
  const Encoded cases[] = {
      {1, 1, Style::gradient, false, "-q 80"},
      {16, 16, Style::noise, false, "-q 75"},
      {37, 23, Style::gradient, false, "-q 50 -sharpness 5"},
      {200, 130, Style::noise, false, "-q 90 -m 6 -segments 4"},
      {130, 77, Style::few_colours, false, "-q 30 -f 100"},
      {99, 64, Style::gradient, false, "-q 70 -nostrong -f 60"},
      {64, 64, Style::noise, false, "-q 60 -partition_limit 100 -sns 100"},
      {300, 200, Style::gradient, false, "-q 95 -f 0"},
      {77, 51, Style::sixteen_colours, false, "-q 100 -m 0"},
      {640, 480, Style::noise, false, "-q 20 -segments 1 -sharpness 7"},
      {321, 123, Style::few_colours, false, "-q 85 -strong -f 40 -sharpness 2"},
      {48, 40, Style::gradient, false, "-q 10 -m 2"},
      // Macroblock rows take turns over 2, 4 and 8 token partitions.
      {240, 160, Style::noise, false, "-q 70", 1},
      {250, 170, Style::gradient, false, "-q 90", 2},
      {333, 177, Style::noise, false, "-q 40", 3},
      {100, 130, Style::few_colours, false, "-q 60", 3},
  };
  for (const Encoded& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 " partitions " + std::to_string(c.partitions));
    const auto rgba = testing::rgba_picture(c.w, c.h, c.style, c.alpha);
    std::string webp;
    if (c.partitions < 0) {
      webp = testing::cwebp(rgba, c.w, c.h, c.options);
    } else {
      webp = testing::libwebp_lossy(rgba, c.w, c.h, quality_in(c.options), c.partitions);
      // The setting took: the same picture in one partition is another file.
      const std::string one = testing::libwebp_lossy(rgba, c.w, c.h, quality_in(c.options), 0);
      EXPECT_FALSE(webp == one) << webp.size() << " bytes either way";
    }
    ASSERT_FALSE(webp.empty());
    testing::ReferencePlanes planes = testing::libwebp_planes(webp);
    ASSERT_EQ(planes.width, c.w);
    auto frame = vp8::decode_vp8_frame(lossy_payload(webp));
    ASSERT_TRUE(frame.ok()) << frame.error().cause;
    const uint32_t cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
    EXPECT_TRUE(plane_of(frame->y, frame->width, frame->height) == planes.y);
    EXPECT_TRUE(plane_of(frame->u, cw, ch) == planes.u);
    EXPECT_TRUE(plane_of(frame->v, cw, ch) == planes.v);
    auto ours = decode_webp(webp);
    ASSERT_TRUE(ours.ok()) << ours.error().cause;
    EXPECT_LE(largest_difference(ours->rgba, testing::libwebp_decode(webp).rgba), kRgbBound);
  }
}

TEST(WebpLossy, AlphaInEveryStoredFormMatchesLibwebpExactly) {
  const char* options[] = {
      "-q 70 -alpha_method 0 -alpha_filter none",       "-q 70 -alpha_method 1 -alpha_filter none",
      "-q 70 -alpha_method 1 -alpha_filter fast",       "-q 70 -alpha_method 1 -alpha_filter best",
      "-q 70 -alpha_method 0 -alpha_filter best",       "-q 40 -alpha_q 50 -alpha_method 1",
      "-q 80 -exact -alpha_method 1 -alpha_filter fast"};
  for (const char* o : options) {
    for (Style style : {Style::gradient, Style::noise}) {
      SCOPED_TRACE(o);
      std::string webp = testing::cwebp(testing::rgba_picture(83, 61, style, true), 83, 61, o);
      ASSERT_FALSE(webp.empty());
      ASSERT_NE(webp.find("ALPH"), std::string::npos);
      testing::Reference expected = testing::libwebp_decode(webp);
      auto ours = decode_webp(webp);
      ASSERT_TRUE(ours.ok()) << ours.error().cause;
      ASSERT_EQ(ours->rgba.size(), expected.rgba.size());
      bool alpha_same = true;
      for (size_t i = 3; i < expected.rgba.size(); i += 4)
        alpha_same = alpha_same && ours->rgba[i] == expected.rgba[i];
      EXPECT_TRUE(alpha_same);
      EXPECT_LE(largest_difference(ours->rgba, expected.rgba), kRgbBound);
    }
  }
}

TEST(WebpLossy, MixedAnimationGivesItsFirstFrame) {
  auto png = [](Style s, unsigned seed) {
    auto px = testing::rgba_picture(70, 50, s, true, seed);
    return testing::png_of(px.data(), 70, 50, 4);
  };
  std::string webp = testing::run_webp_tool("img2webp -lossy -q 60 IN -o OUT",
                                            {png(Style::gradient, 1), png(Style::noise, 2)});
  ASSERT_FALSE(webp.empty());
  ASSERT_NE(webp.find("ANMF"), std::string::npos);
  testing::Reference expected = testing::libwebp_decode(webp);
  auto ours = decode_webp(webp);
  ASSERT_TRUE(ours.ok()) << ours.error().cause;
  EXPECT_LE(largest_difference(ours->rgba, expected.rgba), kRgbBound);
}

TEST(WebpLossy, HostileFramesAreRefused) {
  std::string webp = testing::cwebp(testing::rgba_picture(40, 30, Style::noise, true), 40, 30,
                                    "-q 60 -alpha_method 1");
  ASSERT_FALSE(webp.empty());
  const std::string frame = lossy_payload(webp);
  auto with_size = [&](uint32_t w, uint32_t h) {
    std::string f = frame;
    f[6] = static_cast<char>(w & 0xFF);
    f[7] = static_cast<char>(w >> 8);
    f[8] = static_cast<char>(h & 0xFF);
    f[9] = static_cast<char>(h >> 8);
    return riff(chunk("VP8 ", f));
  };
  std::string huge_partition = frame;
  huge_partition[2] = '';
  std::string inter = frame;
  inter[0] = static_cast<char>(inter[0] | 1);
  std::string no_start = frame;
  no_start[3] = 'x';
  struct Case {
    std::string bytes;
    const char* sentence;
    const char* cause;
  };
  const Case cases[] = {
      {with_size(0, 30), "the image has no pixels", ""},
      {with_size(16383, 16383),
       "the image is 16383\xC3\x97"
       "16383 pixels, larger than Quenmoor accepts",
       ""},
      {with_size(4000, 4000), "Invalid WebP", "the lossy frame's mode data ends early"},
      {riff(chunk("VP8 ", huge_partition)), "Invalid WebP",
       "the lossy frame's first partition is cut short"},
      {riff(chunk("VP8 ", inter)), "Invalid WebP", "the lossy picture is not a key frame"},
      {riff(chunk("VP8 ", no_start)), "Invalid WebP", "the lossy frame has no start code"},
      {riff(chunk("VP8 ", frame.substr(0, 9))), "Invalid WebP",
       "the lossy frame header is cut short"},
      {riff(vp8x(40, 30, 0x10) + chunk("ALPH", "") + chunk("VP8 ", frame)), "Invalid WebP",
       "the alpha chunk is empty"},
      {riff(vp8x(40, 30, 0x10) + chunk("ALPH", std::string(1, '\0') + "ab") + chunk("VP8 ", frame)),
       "Invalid WebP", "the alpha chunk is cut short"},
      {riff(vp8x(40, 30, 0x10) + chunk("ALPH", "\x03") + chunk("VP8 ", frame)), "Invalid WebP",
       "the alpha chunk's header is unknown"},
      {riff(vp8x(40, 30, 0x10) + chunk("ALPH", "\x01") + chunk("VP8 ", frame)), "Invalid WebP",
       "the lossless data ends early"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_webp(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.cause;
    EXPECT_EQ(decoded.error().sentence, c.sentence);
    EXPECT_EQ(decoded.error().cause, c.cause);
  }
  // Every cut of the frame is refused, but for its last few bytes: the
  // entropy coder's flush, which decoding need not reach (libwebp accepts
  // those cuts as well). Damage anywhere decodes or is refused.
  for (size_t cut = 0; cut + 4 < frame.size(); ++cut) {
    auto decoded = decode_webp(riff(chunk("VP8 ", frame.substr(0, cut))));
    ASSERT_FALSE(decoded.ok()) << cut;
    EXPECT_EQ(decoded.error().sentence, "Invalid WebP");
  }
  for (size_t at = 10; at < frame.size(); ++at) {
    std::string damaged = frame;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x21);
    auto decoded = decode_webp(riff(chunk("VP8 ", damaged)));
    if (!decoded.ok()) {
      EXPECT_EQ(decoded.error().sentence, "Invalid WebP");
    }
  }
}

}  // namespace
}  // namespace qm::fileguard::webp_test
