/*
 * Checks that JSON nested past a limit is refused before it is parsed, and that the depth of
 * parsed values is counted correctly. The bracket scan is tested alone first, then through the
 * bounded parser, which must keep too-deep text apart from syntax errors and NUL bytes. Offsets
 * from the scan count from zero, while the byte in a parse error counts from one.
 */
#include "base/json_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

// Alternates arrays and objects from the outside in, so nested(3) gives [{"k":[1]}]. With closed
// false only the opening part is returned, and its length is the offset at which the next bracket
// would stand.
std::string nested(size_t depth, bool closed = true) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
  if (!closed) return text;
  text += "1";
  // The test compares before it decrements, so i runs from depth - 1 down to 0 and the unsigned
  // index is not used after wrapping.
  for (size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

// The expected value is the offset of the first bracket that exceeds the limit. For "]]]][[" with
// limit 1, the closers at 0 to 3 leave the count at zero, the bracket at 4 makes it one, and the
// bracket at 5 is past the limit.
TEST(JsonNestingBeyond, FindsTheBracketPastTheLimit) {
  struct Case {
    std::string text;
    size_t max_depth;
    std::optional<size_t> beyond;
  } cases[] = {
      {"", 1, std::nullopt},
      {"1", 0, std::nullopt},
      {"[]", 0, 0},
      {"[[]]", 2, std::nullopt},
      {"[[],[]]", 1, 1},
      {"[\"[[[\"]", 1, std::nullopt},
      {"[\"\\\"[[\"]", 1, std::nullopt},  // an escaped quote does not end the string
      {"[\"\\\\\",[]]", 1, 6},            // an escaped backslash does
      {"]]]][[", 1, 5},                   // stray closers do not lower the count below zero
      {nested(128), 128, std::nullopt},
      {nested(129), 128, nested(128, false).size()},
      {std::string(100000, '['), 128, 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_nesting_beyond(c.text, c.max_depth), c.beyond) << c.text.substr(0, 40);
  }
}

TEST(ParseJsonBounded, RefusesDeepTextBeforeParsing) {
  auto ok = parse_json_bounded(nested(128));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(parse_json_bounded("{\"a\":[1,2]}").value(), Json({{"a", {1, 2}}}));

  // Two of these texts are also unfinished JSON. They must still be reported as too deep, which
  // shows that the depth check comes before the parser.
  for (const std::string& deep : {nested(129), std::string(100000, '['),
                                  std::string(100000, '[') + std::string(100000, ']')}) {
    auto refused = parse_json_bounded(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, JsonParseError::Kind::too_deep);
    EXPECT_EQ(refused.error().message, "the value is nested deeper than 128 levels");
  }
  // The bracket past the limit is at offset 128, which is byte 129 when counted from one.
  EXPECT_EQ(parse_json_bounded(std::string(100000, '[')).error().byte, 129u);
  EXPECT_EQ(parse_json_bounded("[[1]]", 1).error().message,
            "the value is nested deeper than 1 levels");
}

TEST(ParseJsonBounded, TheShortestTextPastTheLimitIsRefusedAsTooDeep) {
  struct Case {
    std::string text;
    size_t max_depth;
    bool too_deep;
  } cases[] = {
      {"[", 1, false},  // unfinished, but not past the limit
      {"[[", 1, true},  // one byte longer than the limit, and past it
      {"[{", 1, true}, {"[[[", 2, true}, {"[[]]", 2, false}, {"[1]", 0, true}, {"1", 0, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_bounded(c.text, c.max_depth);
    // False covers both success and a syntax error, so "[" with limit 1 passes although it does
    // not parse.
    const bool refused_deep = !parsed.ok() && parsed.error().kind == JsonParseError::Kind::too_deep;
    EXPECT_EQ(refused_deep, c.too_deep) << c.text << " with " << c.max_depth;
  }
}

TEST(ParseJsonBounded, SyntaxErrorsKeepTheParsersWords) {
  auto bad = parse_json_bounded("{\n  \"a\": ]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, JsonParseError::Kind::syntax);
  // Counted from one with the newline included, the stray bracket is the tenth byte.
  EXPECT_EQ(bad.error().byte, 10u);
  EXPECT_NE(bad.error().message.find("syntax error while parsing value"), std::string::npos);
  EXPECT_EQ(parse_json_bounded("").error().kind, JsonParseError::Kind::syntax);
  EXPECT_EQ(parse_json_bounded("[1] x").error().kind, JsonParseError::Kind::syntax);
}

TEST(ParseJsonBounded, NothingAfterANulByteGoesUnread) {
  // The lengths are explicit because a string built from a bare literal would end at the NUL. In
  // the first case the NUL is at offset 2, so the error byte is 3 and the message names offset 2.
  const std::pair<std::string, size_t> cases[] = {
      {std::string("{}\0x", 4), 3},    {std::string("{}\0", 3), 3},
      {std::string("[1,\0 2]", 7), 4}, {std::string("{\"a\":\"\0\"}", 9), 7},
      {std::string("\0", 1), 1},
  };
  for (const auto& [text, byte] : cases) {
    auto read = parse_json_bounded(text);
    ASSERT_FALSE(read.ok()) << read->dump();
    EXPECT_EQ(read.error().kind, JsonParseError::Kind::syntax);
    EXPECT_EQ(read.error().byte, byte);
    EXPECT_EQ(read.error().message,
              "a NUL byte at offset " + std::to_string(byte - 1) + " is not JSON");
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(JsonDepth, CountsLevelsOfArraysAndObjects) {
  const std::pair<const char*, size_t> cases[] = {
      {"1", 0},  {"\"[[\"", 0},  {"[]", 1},
      {"{}", 1}, {"[1,[2]]", 2}, {R"({"a":[{"b":{}}],"c":1})", 4},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_depth(Json::parse(text)), depth) << text;
  Json deep = 1;
  for (int i = 0; i < 1000; ++i) {
    Json outer = Json::array();
    // Moving the inner value avoids copying the whole nest on each of the 1000 rounds. The scalar
    // in the middle adds no level, so the depth is exactly 1000.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(json_depth(deep), 1000u);
}

}  // namespace
}  // namespace qm
