/*
 * Checks the variable-length integers (LEB128) and length-prefixed fields of the WebAssembly
 * binary format. Byte strings go through a ByteReader, which must give the exact value or refuse,
 * and numbers written by the write functions must read back unchanged. Counts and names must be
 * refused when they claim more than the bytes left.
 */
#include "wasm-exec/wasm_binary.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::wasm {
namespace {

struct LebCase {
  std::string bytes;
  bool ok;
  std::int64_t value;
};

// Each byte carries seven bits, lowest first: 80 01 is 0 + (1 << 7) = 128. A fifth byte has room
// for four more bits, so 0f is the largest allowed there.
TEST(WasmBinary, ReadsUnsigned32AndRefusesOverlongOrTruncated) {
  const LebCase cases[] = {
      {std::string("\x00", 1), true, 0},
      {"\x7f", true, 127},
      {"\x80\x01", true, 128},
      {"\xff\xff\xff\xff\x0f", true, 0xffffffff},
      {"\xff\xff\xff\xff\x1f", false, 0},      // a bit above 32
      {"\x80\x80\x80\x80\x80\x00", false, 0},  // six bytes
      {"\x80", false, 0},                      // truncated
      {"", false, 0},
  };
  for (const auto& c : cases) {
    ByteReader in(c.bytes);
    std::uint32_t v = 0;
    EXPECT_EQ(in.u32(v), c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(v, static_cast<std::uint32_t>(c.value));
    } else {
      EXPECT_TRUE(in.failed());
    }
  }
}

// Bit 3 of the fifth byte is the number's sign, and bits 4 to 6 must repeat it: 78 does so for a
// negative number, 07 for a positive one, while 0f and 70 mix the two.
TEST(WasmBinary, ReadsSigned32WithSignChecks) {
  const LebCase cases[] = {
      {"\x7f", true, -1},
      {"\x3f", true, 63},
      {"\x40", true, -64},
      {"\xff\xff\xff\xff\x07", true, 2147483647},
      {"\x80\x80\x80\x80\x78", true, -2147483648LL},
      {"\xff\xff\xff\xff\x0f", false, 0},  // high bits do not repeat the sign
      {"\x80\x80\x80\x80\x70", false, 0},
  };
  for (const auto& c : cases) {
    ByteReader in(c.bytes);
    std::int32_t v = 0;
    EXPECT_EQ(in.s32(v), c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(WasmBinary, WritesWhatItReads) {
  // 63 and 64, and -64 and -65, lie on either side of the step from one byte to two.
  for (std::int64_t v :
       std::initializer_list<std::int64_t>{0, 1, -1, 63, 64, -64, -65, std::int64_t{1} << 40,
                                           -(std::int64_t{1} << 62), INT64_MIN, INT64_MAX}) {
    std::string out;
    write_s64(out, v);
    ByteReader in(out);
    std::int64_t back = 0;
    ASSERT_TRUE(in.s64(back)) << v;
    EXPECT_EQ(back, v);
    EXPECT_TRUE(in.at_end());
  }
  for (std::uint64_t v :
       std::initializer_list<std::uint64_t>{0, 127, 128, std::uint64_t{1} << 35, UINT64_MAX}) {
    std::string out;
    write_u64(out, v);
    ByteReader in(out);
    std::uint64_t back = 0;
    ASSERT_TRUE(in.u64(back)) << v;
    EXPECT_EQ(back, v);
  }
}

TEST(WasmBinary, RefusesACountThatCannotFitInWhatIsLeft) {
  // The literal is split because a, b and c are hex digits and would otherwise be taken into the
  // \x0f escape.
  const std::string huge(
      "\xff\xff\xff\xff\x0f"
      "abc");
  ByteReader in(huge);
  std::uint32_t n = 0;
  EXPECT_FALSE(in.count(n));
  const std::string short_name(
      "\x05"
      "abc");
  ByteReader names(short_name);
  std::string_view name;
  EXPECT_FALSE(names.name(name));
}

}  // namespace
}  // namespace qm::wasm
