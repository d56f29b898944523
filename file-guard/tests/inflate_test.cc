#include "file-guard/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "zip_writer.h"

namespace qm::fileguard {
namespace {

std::string sample(size_t n, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % alphabet);
  return s;
}

using testing::deflate_raw;

TEST(Inflate, MatchesZlibAcrossLevelsAndStrategies) {
  const std::string inputs[] = {"", "a", sample(100000, 1, 4), sample(70000, 2, 256),
                                std::string(300000, 'x')};
  for (const std::string& in : inputs) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
        std::string packed = deflate_raw(in, level, strategy);
        std::string out;
        ASSERT_EQ(inflate_raw(packed, in.size(), out), InflateStatus::ok)
            << level << " " << strategy;
        EXPECT_EQ(out, in);
      }
    }
  }
}

// The output starts at the size the caller expects, or small, and grows
// as it fills: whatever the first size, the result is the same bytes, and a
// cap far above the output costs nothing.
TEST(Inflate, GrowsToAnyOutputBelowTheCap) {
  const std::string inputs[] = {"", "a", sample(200000, 5, 4), sample(90000, 6, 256),
                                std::string(3'000'000, 'x')};
  for (const std::string& in : inputs) {
    for (int level : {0, 6}) {
      const std::string packed = deflate_raw(in, level, Z_DEFAULT_STRATEGY);
      for (size_t expected : {size_t{0}, size_t{1}, in.size() / 3, in.size(), in.size() * 2 + 7}) {
        std::string out = "left over";
        ASSERT_EQ(inflate_raw(packed, size_t{64} << 20, out, expected), InflateStatus::ok)
            << in.size() << " " << level << " " << expected;
        EXPECT_EQ(out.size(), in.size());
        EXPECT_TRUE(out == in) << in.size() << " " << level << " " << expected;
        // Exactly at the cap is fine; one byte less is too long, whatever
        // was expected.
        EXPECT_EQ(inflate_raw(packed, in.size(), out, expected), InflateStatus::ok);
        if (!in.empty()) {
          EXPECT_EQ(inflate_raw(packed, in.size() - 1, out, expected), InflateStatus::too_long);
          EXPECT_LE(out.size(), in.size() - 1);
        }
      }
    }
  }
}

// Into a buffer of the caller's, whose size is the cap: the same status and
// the same bytes as into a string with that cap and that expected size,
// never a byte past the buffer, for streams that end at, below and above
// the size and for broken ones.
TEST(Inflate, IntoABufferAsIntoAString) {
  const std::string inputs[] = {"", "a", sample(70000, 8, 4), sample(30000, 9, 256),
                                std::string(200000, 'z')};
  for (const std::string& in : inputs) {
    for (int level : {0, 1, 6}) {
      const std::string packed = deflate_raw(in, level, Z_DEFAULT_STRATEGY);
      const std::string streams[] = {packed, packed.substr(0, packed.size() / 2),
                                     packed.substr(0, packed.size() ? packed.size() - 1 : 0)};
      for (const std::string& stream : streams) {
        for (size_t size : {in.size(), in.size() + 5, in.size() ? in.size() - 1 : 0, size_t{0}}) {
          SCOPED_TRACE(std::to_string(in.size()) + " " + std::to_string(level) + " " +
                       std::to_string(stream.size()) + " " + std::to_string(size));
          std::string want;
          const InflateStatus want_status = inflate_raw(stream, size, want, size);
          // A guard byte after the buffer must stay as it was.
          std::string buffer(size + 1, '#');
          size_t written = 12345;
          EXPECT_EQ(inflate_raw_into(stream, buffer.data(), size, written), want_status);
          EXPECT_EQ(buffer[size], '#');
          ASSERT_LE(written, size);
          if (want_status == InflateStatus::ok) {
            EXPECT_EQ(buffer.substr(0, written), want);
          }
        }
      }
    }
  }
}

TEST(Inflate, StopsAtTheCap) {
  std::string in(10000, 'y');
  std::string packed = deflate_raw(in, 6, Z_DEFAULT_STRATEGY);
  std::string out;
  EXPECT_EQ(inflate_raw(packed, 9999, out), InflateStatus::too_long);
  EXPECT_LE(out.size(), 9999u);
  std::string stored = deflate_raw(in, 0, Z_DEFAULT_STRATEGY);
  EXPECT_EQ(inflate_raw(stored, 9999, out), InflateStatus::too_long);
}

TEST(Inflate, RefusesTruncatedAndBrokenStreams) {
  std::string in = sample(50000, 3, 16);
  std::string packed = deflate_raw(in, 6, Z_DEFAULT_STRATEGY);
  std::string out;
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, packed.size() / 2, packed.size() - 1}) {
    EXPECT_EQ(inflate_raw(packed.substr(0, cut), in.size(), out), InflateStatus::malformed) << cut;
  }
  EXPECT_EQ(inflate_raw("\x07", 100, out), InflateStatus::malformed);  // block type 3
  // A stored block whose length check does not match.
  EXPECT_EQ(inflate_raw(std::string("\x01\x05\x00\x00\x00hello", 10), 100, out),
            InflateStatus::malformed);
  // A distance before the start of the output (fixed block, length 3, distance 1 at start).
  EXPECT_EQ(inflate_raw(std::string("\x03\x02", 2), 100, out), InflateStatus::malformed);
}

TEST(Inflate, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    std::string junk(rng() % 200, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    (void)inflate_raw(junk, 4096, out);
    EXPECT_LE(out.size(), 4096u);
  }
}

TEST(Crc32, MatchesZlib) {
  const auto zlib = [](const std::string& s, uLong crc = 0) {
    return static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  for (const std::string& s : {std::string(), std::string("123456789"), sample(1001, 4, 256)}) {
    EXPECT_EQ(crc32(s), zlib(s));
  }
  // Every length around the 16-byte steps and past the 64-byte folds of the
  // native build, and a sum carried across calls.
  const std::string bytes = sample(300, 9, 256);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string head = bytes.substr(0, n);
    EXPECT_EQ(crc32(head), zlib(head)) << n;
    EXPECT_EQ(crc32(bytes.substr(n), crc32(head)), zlib(bytes)) << n;
  }
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace qm::fileguard
