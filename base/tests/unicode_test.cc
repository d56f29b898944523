#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::unicode {
namespace {

struct Reading {
  const char* name;
  std::string bytes;
  std::u32string code_points;  // what decode gives
  bool valid;
};

// One rule for every reader: each maximal subpart of a sequence that is not
// valid and shortest-form is one U+FFFD, and the bytes after it are read
// afresh, so a broken sequence never swallows a good character.
const Reading kReadings[] = {
    {"empty", "", U"", true},
    {"ascii", "ab", U"ab", true},
    {"two-byte", "\xC3\xA9", U"\u00E9", true},
    {"three-byte", "\xE2\x82\xAC", U"\u20AC", true},
    {"four-byte", "\xF0\x9F\x98\x80", U"\U0001F600", true},
    {"a stored replacement character", "\xEF\xBF\xBD", U"\uFFFD", true},
    {"last scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF", true},
    {"lone continuation", "\x80z", U"\uFFFDz", false},
    {"overlong blank", "\xC0\xA0", U"\uFFFD\uFFFD", false},
    {"overlong three-byte", "\xE0\x80\xA0", U"\uFFFD\uFFFD\uFFFD", false},
    {"overlong four-byte", "\xF0\x80\x80\xA0", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
    {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"lead byte F5", "\xF5\x80", U"\uFFFD\uFFFD", false},
    {"byte FF", "\xFF", U"\uFFFD", false},
    {"cut at the end", "a\xE2\x82", U"a\uFFFD", false},
    {"three-byte cut before ascii",
     "\xE2\x82"
     "b",
     U"\uFFFDb", false},
    {"four-byte cut twice",
     "\xF0\x9F\x98\xF0\x9F"
     "c",
     U"\uFFFD\uFFFDc", false},
    {"cut sequence before a good one", "\xE2\x82\xE2\x82\xAC", U"\uFFFD\u20AC", false},
    {"cut before ascii",
     "\xE2"
     "b",
     U"\uFFFDb", false},
    {"lead byte before a good character", "\xC3\xC3\xA9", U"\uFFFD\u00E9", false},
};

TEST(Unicode, ReadsEveryByteByOneRule) {
  for (const auto& r : kReadings) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decode(r.bytes), r.code_points);
    EXPECT_EQ(is_valid(r.bytes), r.valid);
    EXPECT_EQ(count_chars(r.bytes), r.code_points.size());
    EXPECT_EQ(lossy(r.bytes), encode(r.code_points));
    size_t units = 0;
    for (char32_t c : r.code_points) units += c >= 0x10000 ? 2 : 1;
    EXPECT_EQ(utf16_length(r.bytes), units);
  }
}

// Long ASCII runs are skipped a block of four words or a word at a time; a
// bad byte anywhere in a block or a word, or just after one, is still found,
// and the characters around it counted.
TEST(Unicode, ReadsTheSameInsideLongAsciiText) {
  for (const auto& r : kReadings) {
    for (size_t before : {0, 1, 7, 8, 9, 16, 23, 31, 32, 33, 39, 63, 64, 65}) {
      for (size_t after : {0, 1, 8, 15, 32, 33}) {
        SCOPED_TRACE(std::string(r.name) + " after " + std::to_string(before) + " before " +
                     std::to_string(after));
        const std::string bytes = std::string(before, 'x') + r.bytes + std::string(after, 'y');
        EXPECT_EQ(is_valid(bytes), r.valid);
        const size_t chars = r.code_points.size();
        EXPECT_EQ(count_chars(bytes), before + chars + after);
        EXPECT_EQ(offset_of_char(bytes, before), before);
        EXPECT_EQ(offset_of_char(bytes, before + chars), before + r.bytes.size());
        EXPECT_EQ(offset_of_char(bytes, before + chars + after), bytes.size());
      }
    }
  }
}

TEST(Unicode, OffsetOfCharCountsCodePoints) {
  const std::string text = "a\xC3\xA9\xFF\xF0\x9F\x98\x80z";
  const size_t offsets[] = {0, 1, 3, 4, 8, 9, 9, 9};
  for (size_t index = 0; index < std::size(offsets); ++index)
    EXPECT_EQ(offset_of_char(text, index), offsets[index]) << index;
}

TEST(Unicode, TrimsWhiteSpaceButNotBrokenBytes) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\x85"), "a b");
  // An overlong encoding of a blank is two bad bytes, not white space.
  EXPECT_EQ(trim_white_space("\xC0\xA0"
                             "a"),
            "\xC0\xA0"
            "a");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
}

}  // namespace
}  // namespace qm::unicode
