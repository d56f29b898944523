// RFC 2047 encoded words read back: the RFC's own examples, words split
// in the middle of a character, charsets by ICU, and words that do not
// read, bring line breaks, or would break an address list apart.
#include <gtest/gtest.h>

#include "mail/encoded_words.h"

namespace qm::mail::mail_encoded_words_test {
namespace {

// One row of the tables below, fed to decode_encoded_words in one test and to
// decode_address_header in another. Where a word must stay undecoded, out repeats in; name is only
// the label printed on a failure.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// Adjacent UTF-8 words have to be joined as bytes before conversion: E2 82 from one word and AC
// from the next make a single euro sign, while each alone would be broken UTF-8. Stateful charsets
// need the opposite. Joined, the two UTF-7 words would read +AOk+AOg-, and the second plus sign
// would count as base64 data instead of a new shift.
TEST(MailEncodedWords, UnstructuredText) {
  const Case cases[] = {
      {"no word", "Plain = text ?= here", "Plain = text ?= here"},
      {"the RFC's example", "=?ISO-8859-1?Q?a?=", "a"},
      {"text and a word", "=?ISO-8859-1?Q?a?= b", "a b"},
      {"two words joined", "=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab"},
      {"folding white space between words", "=?ISO-8859-1?Q?a?=\t  =?ISO-8859-1?Q?b?=", "ab"},
      {"an underscore is a space", "=?ISO-8859-1?Q?a_b?=", "a b"},
      {"an encoded underscore is one", "=?ISO-8859-1?Q?a=5Fb?=", "a_b"},
      {"base64, lower-case b", "=?utf-8?b?Q2Fmw6k=?= cr\u00e8me", "Caf\u00e9 cr\u00e8me"},
      {"base64 without padding", "=?UTF-8?B?Q2Fmw6k?=", "Caf\u00e9"},
      {"a character split between two words", "=?UTF-8?B?w6g=?= =?UTF-8?B?w6k=?=", "\u00e8\u00e9"},
      {"half a character in each word", "=?UTF-8?Q?=E2=82?= =?UTF-8?Q?=AC?=", "\u20ac"},
      {"KOI8-R", "=?koi8-r?b?8NLJ18XU?=", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"ISO-2022-JP",
       "=?iso-2022-jp?b?GyRCJDMkcyRLJEEkTxsoQg==?=", "\u3053\u3093\u306b\u3061\u306f"},
      // Each word of a stateful charset ends in its initial state; read
      // together, one word's closing escape runs into the next one's.
      {"ISO-2022-JP in two words",
       "=?iso-2022-jp?b?GyRCJDMkcxsoQg==?= =?iso-2022-jp?b?GyRCJEskQSRPGyhC?=",
       "\u3053\u3093\u306b\u3061\u306f"},
      {"UTF-7 in two words", "=?utf-7?q?+AOk?= =?UTF-7?q?+AOg-?=", "\u00e9\u00e8"},
      {"a language after the charset", "=?UTF-8*en?Q?hi?=", "hi"},
      {"a word inside text", "Re:=?UTF-8?Q?_x?=!", "Re: x!"},
      {"an unknown charset stays as written",
       "=?x-klingon?Q?Qapla=27?= =?UTF-8?Q?ok?=", "=?x-klingon?Q?Qapla=27?=ok"},
      {"bad base64 stays", "=?UTF-8?B?Q2F*?=", "=?UTF-8?B?Q2F*?="},
      {"a bad Q escape stays", "=?UTF-8?Q?a=G1?=", "=?UTF-8?Q?a=G1?="},
      {"an unknown encoding stays", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"no end", "=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
      {"no charset", "=??Q?abc?=", "=??Q?abc?="},
      {"a space inside stays", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"line breaks and controls never come out",
       "=?UTF-8?Q?a=0D=0ABcc:_eve@x.example=00=C2=85?=", "aBcc: eve@x.example"},
      {"a tab becomes a space", "=?UTF-8?Q?a=09b?=", "a b"},
      {"a literal word survives once, encoded",
       "=?UTF-8?Q?=3D=3FUTF-8=3FB=3FQm9zcw=3D=3D=3F=3D?=", "=?UTF-8?B?Qm9zcw==?="},
  };
  // The whole output is compared, so white space dropped or kept between words counts as well as
  // the decoded text.
  for (const auto& c : cases) EXPECT_EQ(decode_encoded_words(c.in), c.out) << c.name;
}

// Decoding must not change how the header splits into addresses. A bare "Müller, Jörg" would read
// as two list entries, so a decoded name holding a comma, quotation mark or angle bracket comes
// out as a quoted string, with inner quotation marks backslashed.
TEST(MailEncodedWords, AddressHeadersKeepTheirAddresses) {
  const Case cases[] = {
      {"no word", "Ann <ann@x.example>, bob@x.example", "Ann <ann@x.example>, bob@x.example"},
      {"a decoded comma is quoted", "=?iso-8859-1?q?M=FCller=2C_J=F6rg?= <joerg@example.de>",
       "\"M\u00fcller, J\u00f6rg\" <joerg@example.de>"},
      {"a plain name stays unquoted", "=?UTF-8?Q?Andr=C3=A9?= <a@x.example>, b@x.example",
       "Andr\u00e9 <a@x.example>, b@x.example"},
      {"a word inside quotes", "\"=?UTF-8?B?UmVuw6ll?=\" <r@x.example>",
       "\"Ren\u00e9e\" <r@x.example>"},
      {"a decoded quotation mark is escaped", "=?UTF-8?Q?A_=22B=22_C?= <a@x.example>",
       "\"A \\\"B\\\" C\" <a@x.example>"},
      {"a decoded angle bracket cannot make an address",
       "=?UTF-8?B?Qm9zcyA8Ym9zc0Bjb3JwLmV4YW1wbGU+?= <eve@evil.example>",
       "\"Boss <boss@corp.example>\" <eve@evil.example>"},
      {"comments and addresses stay as written", "(=?UTF-8?Q?c?=) <=?UTF-8?Q?x?=@x.example>",
       "(=?UTF-8?Q?c?=) <=?UTF-8?Q?x?=@x.example>"},
      {"an unclosed quote stays", "\"=?UTF-8?Q?a?= <a@x.example>", "\"=?UTF-8?Q?a?= <a@x.example>"},
      {"a group", "team: =?UTF-8?Q?J=C3=B6_X?= <j@x.example>;", "team: J\u00f6 X <j@x.example>;"},
      // A word is one token: the comma or brackets written inside it are
      // text of the name, as Python's e-mail package reads them.
      {"a comma inside a word", "=?utf-8?q?a,_eve@evil.example?= <boss@corp.example>",
       "\"a, eve@evil.example\" <boss@corp.example>"},
      {"brackets inside a word", "=?utf-8?q?Boss_<eve@evil.example>?= <boss@corp.example>",
       "\"Boss <eve@evil.example>\" <boss@corp.example>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_address_header(c.in), c.out) << c.name;
}

TEST(MailEncodedWords, WrittenWordsReadBackWhole) {
  // The equals sign and question mark are separated by a space here, so no word could start;
  // specials alone do not call for encoding.
  EXPECT_FALSE(needs_encoded_words("Plain ASCII, (with) \"specials\" = ? ok"));
  EXPECT_TRUE(needs_encoded_words("=?"));
  EXPECT_TRUE(needs_encoded_words("a=?b"));
  EXPECT_TRUE(needs_encoded_words("caf\u00e9"));
  EXPECT_TRUE(needs_encoded_words("tab\there"));
  EXPECT_EQ(encode_words(""),
            "=?UTF-8?B?"
            "?=");
  EXPECT_EQ(encode_words("Gr\u00fc\u00dfe"), "=?UTF-8?B?R3LDvMOfZQ==?=");
  // The first text looks like an encoded word itself and must come back literally, not as "Boss".
  // The 200 letters need several words: 75 characters less 12 of framing leave room for 60 of
  // base64, or 45 bytes. Outer spaces survive because they travel inside the payload.
  for (const std::string& text : {std::string("=?UTF-8?B?Qm9zcw==?= <x@y>"), std::string(200, 'a'),
                                  std::string("\U0001F600\u05E9\u4e2d") + std::string(100, 'z'),
                                  std::string(" leading and trailing ")}) {
    const std::string words = encode_words(text);
    EXPECT_EQ(decode_encoded_words(words), text);
    size_t at = 0;
    while (at < words.size()) {
      size_t end = words.find("\r\n ", at);
      if (end == std::string::npos) end = words.size();
      // RFC 2047 allows an encoded word at most 75 characters. The fold is not counted, since the
      // next search starts 3 characters on, past CR, LF and the space.
      EXPECT_LE(end - at, 75u) << words;
      at = end == words.size() ? end : end + 3;
    }
  }
  // Broken UTF-8 goes out as U+FFFD, never as a broken word.
  EXPECT_EQ(decode_encoded_words(encode_words("a\xFF")), "a\uFFFD");
}

TEST(MailEncodedWords, HostileHeadersStayLinear) {
  std::string many;
  // Each repeat holds two possible word openings, so a decoder that searched to the end of the
  // text from each one would take quadratic time.
  for (int i = 0; i < 20000; ++i) many += "=?=?";
  EXPECT_EQ(decode_encoded_words(many), many);
  EXPECT_EQ(decode_address_header(many), many);
  std::string words;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    words += "=?UTF-8?Q?a?= ";
    expected += "a";
  }
  // White space between two words is dropped, but the last space has no word after it and stays.
  EXPECT_EQ(decode_encoded_words(words), expected + " ");
  // Comments nest in address headers, so this is 50000 levels deep and never closed. The word
  // before it is still decoded, and the parentheses come back as written.
  std::string open(50000, '(');
  EXPECT_EQ(decode_address_header("=?UTF-8?Q?a?=" + open), "a" + open);
}

}  // namespace
}  // namespace qm::mail::mail_encoded_words_test
