/*
 * Tables for the helpers that work on raw markup text: stripping whitespace and controls, decoding
 * character references, judging addresses and reading a tag's attributes. Each case compares one
 * input with its exact result, and the cases do not depend on each other.
 */
#include "tools/html_markup.h"

#include <gtest/gtest.h>

namespace qm::tools {
namespace {

TEST(StripWhitespaceAndControls, RemovesAsciiSpaceAndControlsOnly) {
  // The length 11 keeps the zero byte inside the first input. Literals are split after \x escapes
  // because a following "f" or "b" would be read as another hex digit. Bytes from 0x80 up are left
  // alone, so UTF-8 sequences stay whole.
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string("a b\tc\nd\0e\x7f"
                   "f",
                   11),
       "abcdef"},
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},  // no-break space stays
      {"a\xc2\x85"
       "b",
       "a\xc2\x85"
       "b"},  // a C1 control stays
      {"\r\f\x01\x1f x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_whitespace_and_controls(c.in), c.out) << c.in;
}

// Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. What cannot be
// decoded stays as written, such as a missing semicolon, a surrogate, or 1114112, which is one
// past the last code point 0x10FFFF. An ampersand that starts no reference does not hide the next
// one.
TEST(DecodeCharRefs, DecodesTheSmallSetOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"&LT;", "<"},
      {"&lt;", "<"},
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#+65;", "A"},
      {"&#-65;", "&#-65;"},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#+;", "&#+;"},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
      {"&#0;", std::string(1, '\0')},
      {"&amp", "&amp"},
      {"&nbsp;", "&nbsp;"},
      {"&;", "&;"},
      {"&amp;lt;", "&lt;"},
      {"&#00000000065;", "&#00000000065;"},
      {"&#000000065;", "A"},  // ten bytes of name
      {"&sol;&tab;&quot;&apos;&colon;&NewLine;", "/\t\"':\n"},
      {"a&&lt;b", "a&<b"},
      {"&x&lt;", "&x<"},
      {"&#58", "&#58"},
      {"java&#x73;cript&colon;", "javascript:"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_char_refs(c.in), c.out) << c.in;
}

// ASCII whitespace and controls are ignored even within the scheme, and letter case does not
// matter. A no-break space is neither, so it stays in front of the "#" and the address fails.
TEST(IsAnchorOrDataImage, Table) {
  struct Case {
    std::string address;
    bool passes;
  } cases[] = {
      {"", true},
      {"#top", true},
      {" \t#top", true},
      {" \x7f\x01", true},
      {"\x7f#", true},
      {"x#top", false},
      {"DATA:IMAGE/png;base64,AAAA", true},
      {"data:image/", true},
      {"data:image", false},
      {"data:text/html,x", false},
      {"https://example.com/", false},
      {"d\nata:image/png", true},
      {"\xc2\xa0#top", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_anchor_or_data_image(c.address), c.passes) << c.address;
}

TEST(ScanTagAttributes, ReadsNamesAndValuesAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    size_t end;  // npos: the text's length
  } cases[] = {
      {" a=1 b='x y' c d = 'e'>rest", {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "e"}}, 23},
      {" a=1 b=\"x y\" c d = \"e\">rest", {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "e"}}, 23},
      {" a='unclosed>", {{"a", "unclosed>"}}, std::string::npos},
      {" a=1/>", {{"a", "1/"}}, 6},
      {" a />x", {{"a", ""}}, 5},
      {" A=&amp;x B=2 A=3>", {{"A", "&amp;x"}, {"B", "2"}, {"A", "3"}}, 18},
      {" a=", {{"a", ""}}, std::string::npos},
      {"", {}, std::string::npos},
      {">", {}, 1},
      {" =x>", {{"", "x"}}, 4},
      {" a=b>c", {{"a", "b"}}, 5},
  };
  for (const auto& c : cases) {
    // Scanning starts at offset 0, so each text begins where a tag name would have ended. Repeated
    // names are all kept, values stay undecoded, and end is one past the ">": in " a=b>c" that is
    // 5. An unclosed quote takes the rest of the text, ">" included.
    const RawTag tag = scan_tag_attributes(c.text, 0);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : tag.attributes)
      got.emplace_back(std::string(a.name), std::string(a.value));
    EXPECT_EQ(got, c.attributes) << c.text;
    EXPECT_EQ(tag.end, c.end == std::string::npos ? c.text.size() : c.end) << c.text;
  }
}

TEST(ScanTagAttributes, StartsAfterTheTagName) {
  const std::string text = "<img src=x alt='<b>'>tail";
  // Offset 4 lies just behind "<img". The ">" inside the quoted alt value does not end the tag.
  const RawTag tag = scan_tag_attributes(text, 4);
  ASSERT_EQ(tag.attributes.size(), 2u);
  EXPECT_EQ(tag.attributes[1].value, "<b>");
  // The end counts from the start of the text, not from the offset where scanning began.
  EXPECT_EQ(text.substr(tag.end), "tail");
}

}  // namespace
}  // namespace qm::tools
