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

std::string deflate_with(const std::string& data, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Inflate, MatchesZlibAcrossLevelsAndStrategies) {
  const std::string inputs[] = {"", "a", sample(100000, 1, 4), sample(70000, 2, 256),
                                std::string(300000, 'x')};
  for (const std::string& in : inputs) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
        std::string packed = deflate_with(in, level, strategy);
        std::string out;
        ASSERT_EQ(inflate_raw(packed, in.size(), out), InflateStatus::ok)
            << level << " " << strategy;
        EXPECT_EQ(out, in);
      }
    }
  }
}

TEST(Inflate, StopsAtTheCap) {
  std::string in(10000, 'y');
  std::string packed = deflate_with(in, 6, Z_DEFAULT_STRATEGY);
  std::string out;
  EXPECT_EQ(inflate_raw(packed, 9999, out), InflateStatus::too_long);
  EXPECT_LE(out.size(), 9999u);
  std::string stored = deflate_with(in, 0, Z_DEFAULT_STRATEGY);
  EXPECT_EQ(inflate_raw(stored, 9999, out), InflateStatus::too_long);
}

TEST(Inflate, RefusesTruncatedAndBrokenStreams) {
  std::string in = sample(50000, 3, 16);
  std::string packed = deflate_with(in, 6, Z_DEFAULT_STRATEGY);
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
  for (const std::string& s : {std::string(), std::string("123456789"), sample(1001, 4, 256)}) {
    EXPECT_EQ(crc32(s), static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()),
                                                      static_cast<uInt>(s.size()))));
  }
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace qm::fileguard
