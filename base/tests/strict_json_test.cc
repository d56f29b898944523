#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Kind = JsonReadError::Kind;

TEST(StrictJson, AcceptsOneValueWithTrailingWhiteSpace) {
  for (const char* text : {"{}", "{\"a\":1}\n", " [1,2] \t\r\n", "\"x\"", "null"}) {
    EXPECT_TRUE(parse_strict_json(text).ok()) << text;
  }
}

TEST(StrictJson, RefusesWhatARecordMustNotHold) {
  struct Case {
    std::string text;
    Kind kind;
  };
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", Kind::data},
      {"{\"o\":{\"b\":1,\"b\":1}}", Kind::data},
      {"{} {}", Kind::syntax},
      {"{}x", Kind::syntax},
      {"{\"a\":", Kind::eof},
      {"", Kind::eof},
      {"[1,]", Kind::syntax},
      {"\"\xff\"", Kind::syntax},
      {"{\"a\":1} // c", Kind::syntax},
      {std::string("{}\0x", 4), Kind::syntax},
      {std::string("{}\0", 3), Kind::syntax},
      {std::string("{\"a\":\"\0\"}", 9), Kind::syntax},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
  }
}

TEST(StrictJson, LimitsNestingTo128Levels) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict_json(nested(128)).ok());
  auto deep = parse_strict_json(nested(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, Kind::data);
  // Far deeper input is refused without recursing through it.
  EXPECT_FALSE(parse_strict_json(nested(200000)).ok());
}

TEST(StrictJson, KeepsTheWrittenKindOfNumbers) {
  auto v = parse_strict_json("[1,-1,1.0,1e2,18446744073709551615,18446744073709551616]");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_TRUE((*v)[5].is_number_float());
}

}  // namespace
}  // namespace qm
