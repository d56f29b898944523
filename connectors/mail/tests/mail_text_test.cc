// The mail text helpers, byte for byte: every example of the HTML reduction
// and the character references, cuts of multi-byte text, cleaned fields,
// and hostile input (broken UTF-8, unclosed tags, megabytes of tags).
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "mail/text.h"

namespace qm::mail::mail_text_test {
namespace {

// One row of a table of exact conversions. The name goes into the trace, since inputs with control
// or broken bytes are hard to tell apart in a failure.
struct TextCase {
  const char* name;
  std::string input;
  std::string output;
};

TEST(MailText, HtmlToText) {
  // Tags go first and references are decoded after them, so "&lt;b&gt;" ends as a visible "<b>"
  // instead of being removed as a tag. A closing p gives an empty line, and br, li and div a line
  // break, while inline tags and table cells add nothing, not even a space. The content of script,
  // style and head goes with the tags, and an unclosed one takes the rest of the text. A "<" with
  // no ">" after it is plain text.
  const TextCase cases[] = {
      {"the document example",
       "<html><head><title>T</title></head><body><p>Hello&nbsp;&amp; welcome</p><p>Line<br>two"
       "</p><script>x()</script></body></html>",
       "Hello & welcome\n\nLine\ntwo"},
      {"empty", "", ""},
      {"only tags and white space", "<div> </div>\n\t<br/>  <span></span>", ""},
      {"inline tags add nothing", "Hello<b>World</b>", "HelloWorld"},
      {"table cells add nothing", "<td>A</td><td>B</td>", "AB"},
      {"upper-case tag names", "<P>a</P><BR>b", "a\n\nb"},
      {"a header counts as head", "<header>Menu</header><p>Text</p>", "Text"},
      {"an unclosed script drops the rest", "<p>x</p><script>never closed", "x"},
      {"a closer without its >", "<p>x</p><style>a{}</style", "x"},
      {"a lone <", "a < b", "a < b"},
      {"a < ... > pair is a tag", "a < b > c", "a c"},
      {"a comment ends at its first >", "<!-- <p> -->x", "-->x"},
      {"three empty lines become one", "<p>a</p>\n\n\n<p>b</p>", "a\n\nb"},
      {"carriage returns", "a\r\nb\r\n\r\n\r\nc", "a\nb\n\nc"},
      {"spaces, tabs and nbsp collapse", "a \t &nbsp;&nbsp; b", "a b"},
      {"an encoded tag stays visible", "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"a name ends at a slash", "a<br/>b<li\nclass=x>c", "a\nb\nc"},
      {"a carriage return does not end a name", "a<br\rx>b", "ab"},
      {"leading slashes", "a<//div>b", "a\nb"},
      {"h5 and ul add nothing", "a<h5>b</h5><ul>c</ul>", "abc"},
      {"case-folded script in other case", "a<SCRIPT>x</ScRiPt >b", "ab"},
      {"broken UTF-8 reads as U+FFFD",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"NUL from a reference is U+FFFD", "a&#0;b",
       "a\xEF\xBF\xBD"
       "b"},
      {"ESC from a reference is dropped", "a&#27;[31mb", "a[31mb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.input), c.output);
  }
}

TEST(MailText, DecodeEntities) {
  // The text is decoded once: "&amp;lt;" gives "&lt;" and not "<". Names match in lower case only,
  // and what is not recognised stays as written. The search for the semicolon is bounded, counting
  // from 0 at the ampersand: in "&#x0010FFFF;" it stands at byte 11 and is found, and one more
  // zero moves it to byte 12, where the reference stays as text. Numbers beyond Unicode become
  // U+FFFD instead of overflowing.
  const TextCase cases[] = {
      {"one pass", "&amp;lt;", "&lt;"},
      {"a bare & before a reference", "&&lt;", "&<"},
      {"unknown names stay", "&copy; &hellip; &LT;", "&copy; &hellip; &LT;"},
      {"numbers", "&#65;&#x42;&#X43;&#+68;", "ABCD"},
      // Numbers as HTML5 maps them.
      {"a surrogate", "&#xD800;", "\xEF\xBF\xBD"},
      {"beyond the last scalar value", "&#x110000;", "\xEF\xBF\xBD"},
      {"NUL", "&#0;&#x0;&#00;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"the C1 numbers pages mean as windows-1252", "&#128;&#x92;&#159;", "\u20ac\u2019\u0178"},
      {"C1 numbers windows-1252 leaves empty, dropped", "a&#x81;&#x8D;&#x9D;b", "ab"},
      {"a minus sign", "&#-1;", "&#-1;"},
      {"the semicolon at byte 11", "&#x0010FFFF;", "\xF4\x8F\xBF\xBF"},
      {"the semicolon at byte 12", "&#x00010FFFF;", "&#x00010FFFF;"},
      {"the largest number", "&#xFFFFFFFF;", "\xEF\xBF\xBD"},
      {"a large decimal", "&#999999999;", "\xEF\xBF\xBD"},
      {"no digits", "&#; &#x; &#+;", "&#; &#x; &#+;"},
      {"a hex digit in a decimal", "&#1a;", "&#1a;"},
      {"all six names", "&lt;&gt;&amp;&quot;&apos;&nbsp;", "<>&\"' "},
      {"no semicolon", "fish & chips", "fish & chips"},
      {"a trailing &", "a&", "a&"},
      {"tab and line feed are kept, other controls dropped", "&#9;&#10;&#13;&#x7F;&#1;&#27;",
       "\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_entities(c.input), c.output);
  }
}

TEST(MailText, TruncateCharsAndCleanField) {
  // The limit counts characters, not bytes, and the ellipsis comes on top of it: five characters
  // cut to 3 give three and the ellipsis. Text that fits is returned without one, so an empty text
  // stays empty even at 0.
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 3), "h\xC3\xA9l\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("a b", 2), "a \xE2\x80\xA6");
  // Four-byte characters and a broken byte each count once.
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2),
            "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xE2\x80\xA6");
  // The broken bytes are passed on as they came; cutting does not repair text.
  EXPECT_EQ(truncate_chars("\xFF\xFFx", 2), "\xFF\xFF\xE2\x80\xA6");

  // Control characters are removed and not replaced by a space, so the tab leaves "Re:Hello"
  // joined. White space is trimmed at both ends, U+2003 in the next case included.
  EXPECT_EQ(clean_field("  Re:\tHello\r\n "), "Re:Hello");
  EXPECT_EQ(clean_field("\xC2\x85 a\xC2\x9F"
                        "b \xE2\x80\x83"),
            "ab");
  // Zero-width and direction marks are not control characters.
  EXPECT_EQ(clean_field("a\xE2\x80\x8B"
                        "b\xE2\x80\x8F"),
            "a\xE2\x80\x8B"
            "b\xE2\x80\x8F");
  EXPECT_EQ(clean_field("\x01\x02"), "");
}

// A large body with many tags, many "<" without ">", and long runs of
// "&" finishes and keeps its text; the lowered copy of the rest that a
// naive reading makes at every "<" would take minutes here.
TEST(MailText, HostileBodies) {
  std::string tags;
  for (int i = 0; i < 100'000; ++i) tags += "<span class=\"x\">w</span>";
  // Each of the 100,000 spans keeps its one letter, so the size alone shows that no text was lost
  // and no tag was left.
  EXPECT_EQ(html_to_text(tags).size(), 100'000u);

  // None of these can be a tag as no ">" follows. Searching to the end again from each one would
  // make the work grow with the square of the length.
  std::string opens(200'000, '<');
  EXPECT_EQ(html_to_text(opens), opens);
  std::string scripts;
  // Each piece stops one letter short of "script", so the name check comes close at each "<" but
  // nothing may be dropped: 50,000 x 6 = 300,000 bytes come back.
  for (int i = 0; i < 50'000; ++i) scripts += "<scrip";
  EXPECT_EQ(html_to_text(scripts).size(), scripts.size());
  // Each ampersand could start a reference, but no semicolon follows, so the text comes back
  // unchanged from both functions.
  std::string amps(300'000, '&');
  EXPECT_EQ(decode_entities(amps), amps);
  EXPECT_EQ(html_to_text(amps), amps);

  // Any bytes: the result is valid UTF-8.
  std::string noise;
  // Because 131 is odd, 256 steps in a row give each byte value once, and 4096 steps go through
  // them 16 times. The noise is therefore the same on each run and covers broken sequences,
  // controls and angle brackets.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) % 256);
  EXPECT_TRUE(unicode::is_valid(html_to_text(noise)));
  EXPECT_TRUE(unicode::is_valid(clean_field(noise)));
}

}  // namespace
}  // namespace qm::mail::mail_text_test
