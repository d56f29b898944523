/*
 * Checks the type that holds either a value or an error, together with the macro that passes
 * errors on, and then two JSON helpers for strict comparison and text output. Two small functions
 * supply the successes and failures.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json.h"

namespace qm {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err(std::string("not a digit"));
  return c - '0';
}

Status check_all(std::string_view text) {
  // The macro leaves check_all with the first failure and drops the digits that parsed. For "12a"
  // it returns at the third character.
  for (char c : text) QM_TRY_VOID(parse_digit(c));
  return {};
}

TEST(Result, HoldsValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, TryPropagatesTheFirstFailure) {
  EXPECT_TRUE(check_all("123").ok());
  auto failed = check_all("12a");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not a digit");
}

TEST(Result, MovesOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(5));
  // The pointer cannot be copied, so value() has to be called on an rvalue to move it out.
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 5);
}

TEST(Json, IdenticalTellsNumberFormsApart) {
  EXPECT_TRUE(
      json_identical(Json::parse(R"({"a":[1,2.5,"x"]})"), Json::parse(R"({"a":[1,2.5,"x"]})")));
  EXPECT_FALSE(json_identical(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(json_identical(Json::parse("1"), Json(1u)));
  EXPECT_FALSE(json_identical(Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})")));
}

TEST(Json, TextListsKeysInByteOrder) {
  // The keys go in as b, a, B. Upper case has the lower byte values, so they come out as B, a, b.
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr});
  v["B"] = "x";
  EXPECT_EQ(to_json_text(v), R"({"B":"x","a":[true,null],"b":1})");
}

}  // namespace
}  // namespace qm
