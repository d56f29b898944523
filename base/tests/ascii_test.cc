#include "base/ascii.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Ascii, CaseIsIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const auto& c : std::vector<Case>{{"Content-Type", "content-type", true},
                                         {"", "", true},
                                         {"ThrottlingException", "throttlingexception", true},
                                         {"abc", "abcd", false},
                                         {"a-b", "a_b", false},
                                         // '@' and '`' sit next to the letters and are not letters.
                                         {"@", "`", false},
                                         {"[", "{", false},
                                         // Non-ASCII bytes are compared as they are.
                                         {"\xc3\x89", "\xc3\xa9", false},
                                         {"caf\xc3\xa9", "CAF\xc3\xa9", true}}) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, HexDigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : std::string_view("gG/:@`\x7f\x80 ")) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
  EXPECT_EQ(hex_digit_value('\0'), -1);
}

// Header values: the edges of the visible range, the tab on request, and
// bytes of other encodings, which are never visible ASCII.
TEST(Ascii, VisibleAsciiAndTrimming) {
  struct Case {
    std::string_view text;
    bool with_tab, without_tab;
  };
  for (const auto& c : std::vector<Case>{{"", true, true},
                                         {" ~", true, true},
                                         {"a\tb", true, false},
                                         {"a\x1f", false, false},
                                         {"a\x7f", false, false},
                                         {"caf\xc3\xa9", false, false},
                                         {std::string_view("a\0b", 3), false, false},
                                         {"a\r\nb", false, false}}) {
    EXPECT_EQ(visible_ascii(c.text), c.with_tab) << c.text;
    EXPECT_EQ(visible_ascii(c.text, false), c.without_tab) << c.text;
  }
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\v 12 s\t\n"), "12 s");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
  EXPECT_EQ(trim_ascii_space(""), "");
  // A no-break space is not ASCII white space.
  EXPECT_EQ(trim_ascii_space("\xc2\xa0x"), "\xc2\xa0x");
}

}  // namespace
}  // namespace qm
