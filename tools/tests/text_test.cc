#include "tools/text.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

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

// Words part at exactly the characters Unicode calls white space, ASCII
// ones included, and come back as views into the text.
TEST(ToolText, WordsPartAtUnicodeWhiteSpace) {
  for (uint32_t c = 0; c < 0x80; ++c) {
    const std::string text = std::string("a") + static_cast<char>(c) + "b";
    const auto words = unicode_word_views(text);
    EXPECT_EQ(words.size(), is_unicode_space(c) ? 2u : 1u) << c;
    EXPECT_EQ(split_unicode_words(text).size(), words.size()) << c;
  }
  using Views = std::vector<std::string_view>;
  const std::pair<std::string, Views> cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  two  words ", {"two", "words"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xC2\x85"
       "d",
       {"a", "b", "c", "d"}},
      {"zero\xE2\x80\x8Bwidth", {"zero\xE2\x80\x8Bwidth"}},
      {"x\x1Cy", {"x\x1Cy"}},
      {"caf\xC3\xA9 \xC0\xA0", {"caf\xC3\xA9", "\xC0\xA0"}},
  };
  for (const auto& [text, want] : cases) {
    const auto words = unicode_word_views(text);
    EXPECT_EQ(words, want) << text;
    for (std::string_view w : words)
      EXPECT_TRUE(w.data() >= text.data() && w.data() + w.size() <= text.data() + text.size());
  }
}

// Counting and finding a character skip ASCII on their own; around every
// kind of other byte, at every place in an eight-byte word, they must answer
// exactly as base/'s decoder does.
TEST(ToolText, CountsAndOffsetsAnswerAsTheDecoderDoes) {
  const std::string pieces[] = {
      "",
      "\xC3\xA9",          // two bytes
      "\xE2\x82\xAC",      // three
      "\xF0\x9F\x98\x80",  // four
      "\x80",              // a lone continuation
      "\xE2\x82",          // a cut sequence
      "\xC0\xA0",          // overlong
      "\xF0\x9F\x98",      // a cut four-byte sequence
      "\xFF\xFE",
      "\r\n\r\n\r",
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
  };
  for (size_t before = 0; before <= 17; ++before)
    for (const std::string& piece : pieces)
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, '\n') +
                                 piece + std::string(after, 'b');
        const size_t count = unicode::count_chars(text);
        EXPECT_EQ(utf8_count(text), count) << text;
        for (size_t index = 0; index <= count + 2; ++index)
          EXPECT_EQ(utf8_offset_of(text, index), unicode::offset_of_char(text, index))
              << text << " " << index;
      }
}

}  // namespace
}  // namespace qm::tools
