// Text in a declared charset: names as senders write them, bytes a charset
// does not allow, names no converter knows or that are no names at all,
// and Content-Type values in every shape a header takes.
#include <gtest/gtest.h>

#include "mail/charsets.h"

namespace qm::mail::mail_charsets_test {
namespace {

TEST(MailCharsets, BytesAreReadInTheNamedCharset) {
  struct Case {
    std::string charset;
    std::string bytes;
    std::string text;
    bool known;
  };
  const Case cases[] = {
      {"ISO-8859-1", "Caf\xE9", "Caf\u00e9", true},
      // Senders mean windows-1252 when they say Latin-1 or ASCII.
      {"iso-8859-1", "\x93q\x94", "\u201cq\u201d", true},
      {"us-ascii", "\x80", "\u20ac", true},
      // ... but UTF-8 labelled US-ASCII is read as the UTF-8 it is.
      {"us-ascii", "caf\xC3\xA9 \xE2\x80\x94 ok", "caf\u00e9 \u2014 ok", true},
      {"ASCII", "\xE6\x97\xA5", "\u65e5", true},
      {"US-ASCII", "caf\xC3\xA9\x80", "caf\u00c3\u00a9\u20ac", true},
      {"KOI8-R", "\xF0\xD2\xC9", "\u041f\u0440\u0438", true},
      {"shift_jis", "\x82\xB1", "\u3053", true},
      // A lead byte without its trail byte, and a byte no table maps.
      {"Shift_JIS", "a\x82", "a\uFFFD", true},
      {"iso-2022-jp", "\x1B$B$3\x1B(B", "\u3053", true},
      // A byte a charset leaves undefined reads as U+FFFD, never as the C1
      // control some converters put for it (a Windows apostrophe in mail
      // labelled GB 2312, a hole of windows-1252, C1 bytes of Latin-2).
      {"gb2312", "haven\x92t", "haven\uFFFDt", true},
      {"GB2312", "\xC4\xE3\x80\xBA\xC3", "\u4f60\uFFFD\u597d", true},
      {"windows-1252",
       "a\x81"
       "b\x9D"
       "c",
       "a\uFFFDb\uFFFDc", true},
      {"iso-8859-1",
       "a\x81"
       "b",
       "a\uFFFDb", true},
      {"iso-8859-2",
       "a\x85"
       "b",
       "a\uFFFDb", true},
      {"koi8-r", "\x9A", "\u00a0", true},
      {"UTF-7", "+AOk-", "\u00e9", true},
      {"utf-8", "ok\xFF", "ok\uFFFD", true},
      {"UTF8", "ok", "ok", true},
      {"", "\xC3\xA9", "\u00e9", true},
      {"  windows-1252 ", "\x80", "\u20ac", true},
      {"x-unknown", "caf\xC3\xA9\xFF", "caf\u00e9\uFFFD", false},
      {"utf-8\"; x", "a", "a", false},
      {"../../etc/passwd", "a", "a", false},
      {std::string(41, 'a'), "a", "a", false},
      {"kl\xC3\xADngon", "a", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    const auto read = decode_charset(c.bytes, c.charset);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.known, c.known);
  }
  // A long text keeps a stateful charset's state from end to end.
  std::string many;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    many += "\x1B$B$3\x1B(Bx";
    expected += "\u3053x";
  }
  EXPECT_EQ(decode_charset(many, "ISO-2022-JP").text, expected);
}

// UTF-8 of a C1 control is another charset's byte written as UTF-8
// (windows-1252's euro sign, 0x80, as U+0080): a message text shows U+FFFD.
TEST(MailCharsets, MessageTextHasNoC1Controls) {
  const std::pair<std::string, std::string> cases[] = {
      {"Euro: \xC2\x80, \xC2\x9F"
       "a \xC2\xA0"
       "b",
       "Euro: \uFFFD, \uFFFDa \u00a0b"},
      {"\xC2\x85\xC2\x85", "\uFFFD\uFFFD"},
      {"\xC2\x7F \xC3\x80 \xC2", "\xC2\x7F \xC3\x80 \xC2"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(without_c1_controls(text), shown) << text;
  EXPECT_EQ(without_c1_controls(decode_charset("\xC2\x80", "utf-8").text), "\uFFFD");
}

TEST(MailCharsets, ContentTypeParameters) {
  struct Case {
    std::string value;
    std::optional<std::string> charset;
  };
  const Case cases[] = {
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain; charset=\"koi8-r\"", "koi8-r"},
      {"text/plain; format=flowed; CHARSET = utf-8 ", "utf-8"},
      {"text/plain;charset=\"a\\\"b\"; x=y", "a\"b"},
      {"text/plain; name=\"charset=x\"; charset=y", "y"},
      {"text/plain", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=", ""},
      {"text/plain; charset=\"unclosed", "unclosed"},
      {";;;=;", std::nullopt},
      {"", std::nullopt},
      // RFC 2231: extended, numbered and both, as Python's e-mail package
      // reads them.
      {"text/plain; charset*=''iso-8859-1", "iso-8859-1"},
      {"text/plain; charset*=us-ascii'en'iso-8859-1", "iso-8859-1"},
      {"text/plain; charset*=utf-8''iso%2D8859-1", "iso-8859-1"},
      {"text/plain; charset*=iso-8859-1", "iso-8859-1"},
      {"text/plain; charset*0=iso-8859-1", "iso-8859-1"},
      {"text/plain; charset*0*=''iso-8859-1", "iso-8859-1"},
      {"text/plain; charset*1=-1; charset*0=iso-8859", "iso-8859-1"},
      {"text/plain; charset*0=iso-8859; charset*2=-1", "iso-8859"},
      {"text/plain; charset=utf-8; charset*=''iso-8859-1", "utf-8"},
      {"text/plain; charset*1=x", std::nullopt},
      {"text/plain; charset*99999999999999999999=x", std::nullopt},
      {"text/plain; charsets=x; charset*=%", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.value), c.charset) << c.value;
}

}  // namespace
}  // namespace qm::mail::mail_charsets_test
