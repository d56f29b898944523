#include "tools/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::tools {
namespace {

// The tools read broken bytes as the rest of the system does: each maximal
// subpart is one U+FFFD, never part of a character after it.
TEST(ToolText, BrokenBytesReadAsTheRestOfTheSystemReadsThem) {
  // An overlong encoding of a blank is not white space to trim or split at.
  EXPECT_EQ(trim_unicode("\xC0\xA0"
                         "a"),
            "\xC0\xA0"
            "a");
  EXPECT_EQ(split_unicode_words("a\xC0\xA0"
                                "b"),
            std::vector<std::string>{"a\xC0\xA0"
                                     "b"});
  EXPECT_EQ(trim_unicode("\xE3\x80\x80"
                         "a\xC2\xA0"),
            "a");
  EXPECT_EQ(split_unicode_words("a\xE2\x80\xA8"
                                "b"),
            (std::vector<std::string>{"a", "b"}));

  const std::string cut = "\xE2\x82";  // two bytes of a three-byte sequence
  EXPECT_FALSE(is_valid_utf8(cut));
  EXPECT_EQ(utf8_count(cut), 1u);
  EXPECT_EQ(utf8_lossy(cut), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_offset_of("\x80\x80"
                           "a",
                           2),
            2u);
  size_t pos = 0;
  EXPECT_EQ(utf8_next(cut + "\xC3\xA9", pos), 0xFFFDu);
  EXPECT_EQ(pos, 2u);
}

}  // namespace
}  // namespace qm::tools
