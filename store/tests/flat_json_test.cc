// The quick reader of event bodies against the strict reader: on the plain
// subset it takes, the same members with values of the same kinds; outside
// it, nothing, so that the strict reader decides.
#include "../src/flat_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/strict_json.h"

namespace qm::store {
namespace {

// Equal values of equal kinds all the way down (nlohmann's own == takes 1
// and 1u, or 1 and 1.0, for the same).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// A member's name in its compact form is taken whole, leaving what follows
// it, or not at all; a text that ends anywhere inside it is refused without
// a byte past its end being read (each text is copied to a buffer of its
// exact length).
TEST(FlatJson, ANextMemberIsItsCompactNameExactly) {
  const struct {
    std::string text;
    bool taken;
    std::string rest;  // what is left once it is taken
  } cases[] = {
      {R"(,"text":"a")", true, R"("a")"},
      {R"(,"text":)", true, ""},
      {",\"text\":\n", true, "\n"},
      {R"(,"texts":)", false, ""},
      {R"(,"tex":)", false, ""},
      {R"(,"Text":)", false, ""},
      {R"(,"texT":)", false, ""},
      {R"( ,"text":)", false, ""},
      {R"(,"text" :)", false, ""},
      {R"(,'text':)", false, ""},
      {R"("text":)", false, ""},
      {R"(;"text":)", false, ""},
      {R"(,"text";)", false, ""},
      {R"(,"text")", false, ""},
      {R"(,"text)", false, ""},
      {R"(,"te)", false, ""},
      {R"(,")", false, ""},
      {",", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const auto exact = std::make_unique<char[]>(c.text.size() + 1);
    std::copy(c.text.begin(), c.text.end(), exact.get());
    FlatReader reader(std::string_view(exact.get(), c.text.size()));
    ASSERT_EQ(reader.next_member("text"), c.taken) << c.text;
    if (c.taken) {
      EXPECT_TRUE(reader.literal(c.rest) && reader.at_exact_end()) << c.text;
    }
  }
}

TEST(FlatJson, ReadsThePlainSubsetAsTheStrictReaderDoes) {
  const std::string cases[] = {
      R"({})",
      R"({"type":"assistant_text","text":"a"})",
      " \t\r\n{ \"a\" : 1 , \"b\" :\n[ ] } \n",
      R"({"n":0,"m":-0,"big":18446744073709551615,"least":-9223372036854775808,"neg":-12})",
      R"({"t":true,"f":false,"z":null})",
      R"({"s":"quote \" slash \\ \/ \b\f\n\r\t end"})",
      R"({"u":"\u0000\u001f\u00e9\u20ac\uFFFF"})",
      "{\"utf8\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf\"}",
      R"({"args":{"path":"reports/q1.csv","deep":[[{"x":[1,{"y":null}]}]]},"list":[1,"two",false]})",
      R"({"":"empty key","k\"q":"escaped key"})",
  };
  for (const auto& text : cases) {
    auto flat = read_flat_object(text);
    auto strict = parse_strict_json(text);
    ASSERT_TRUE(strict.ok()) << text;
    ASSERT_TRUE(flat.has_value()) << text;
    ASSERT_EQ(flat->members.size(), strict->size()) << text;
    for (const auto& m : flat->members) {
      auto it = strict->find(m.key);
      ASSERT_NE(it, strict->end()) << text << " " << m.key;
      EXPECT_TRUE(same(m.value, *it)) << text << " " << m.key << ": " << m.value.dump();
    }
  }
}

TEST(FlatJson, LeavesEverythingElseToTheStrictReader) {
  const std::string cases[] = {
      // Well-formed, but outside the subset.
      R"({"f":1.5})",
      R"({"e":1e3})",
      R"({"E":2E-1})",
      R"({"big":18446744073709551616})",
      R"({"least":-9223372036854775809})",
      R"({"pair":"\ud83d\ude00"})",
      "{\"deep\":" + std::string(70, '[') + std::string(70, ']') + "}",
      R"([1])",
      R"("text")",
      // Refused by the strict reader too.
      R"({"a":1,"a":2})",
      R"({"o":{"a":1,"a":2}})",
      "{\"bad\":\"\xc0\x80\"}",
      "{\"surrogate\":\"\xed\xa0\x80\"}",
      "{\"beyond\":\"\xf4\x90\x80\x80\"}",
      "{\"cut\":\"\xe2\x82\"}",
      std::string("{\"nul\":\"a\0b\"}", 13),
      "{\"raw\":\"line\nbreak\"}",
      R"({"lead":01})",
      R"({"minus":-})",
      R"({"bad escape":"\x"})",
      R"({"short":"\u12"})",
      R"({"a":1}{})",
      R"({"a":1} x)",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"t":tru})",
      R"({"l":[1,]})",
      "",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_flat_object(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qm::store
