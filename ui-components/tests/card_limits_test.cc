// Every length and count limit of a model-written component, at the limit
// and one over it.
#include <gtest/gtest.h>

#include "ui-components/card_validation.h"

namespace qm::ui {
namespace {

constexpr std::string_view kLimitKinds[] = {"text_field", "choice", "email_draft"};

// Gives an empty string for a valid component. The final false makes the header optional, so the
// fixtures can leave it out.
std::string limits_check(const Json& value) {
  auto result = validate_card(value, "components[0]", kLimitKinds, false);
  return result.ok() ? "" : result.error();
}

// This fixture and the two after it are valid as they stand, so a refusal comes from the field a
// test changes.
Json text_field() {
  return {{"kind", "text_field"}, {"id", "t"}, {"label", "L"}, {"multiline", true}};
}
Json choice() { return {{"kind", "choice"}, {"id", "c"}, {"label", "L"}, {"options", {"a", "b"}}}; }
// The empty to list has to be present, as a missing or null one is refused.
Json draft() {
  return {
      {"kind", "email_draft"}, {"id", "d"}, {"to", Json::array()}, {"subject", "s"}, {"body", "b"}};
}

std::string too_long(const std::string& field, size_t n, size_t max) {
  return "components[0]." + field + " has " + std::to_string(n) + " characters; it takes at most " +
         std::to_string(max) + ". Shorten it.";
}

TEST(CardLimits, TextLengthsAtTheLimitAndOneOver) {
  struct Limit {
    Json component;
    std::string key;
    size_t max;
  };
  // "é" is one character of two bytes: limits count characters.
  const auto text = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  const std::vector<Limit> limits = {
      {text_field(), "header", 20},  {text_field(), "label", 60}, {text_field(), "placeholder", 80},
      {text_field(), "value", 2000}, {choice(), "label", 60},     {draft(), "subject", 200},
      {draft(), "body", 20000},
  };
  for (const Limit& limit : limits) {
    // Each side of the limit works on its own copy, so no change carries over. For the header, 20
    // "é" (40 bytes) pass and 21 are refused.
    Json at = limit.component;
    at[limit.key] = text(limit.max);
    EXPECT_EQ(limits_check(at), "") << limit.key;
    Json over = limit.component;
    over[limit.key] = text(limit.max + 1);
    EXPECT_EQ(limits_check(over), too_long(limit.key, limit.max + 1, limit.max)) << limit.key;
  }
}

TEST(CardLimits, ListEntriesAndCounts) {
  Json options = choice();
  options["options"] = {std::string(60, 'o'), "b"};
  EXPECT_EQ(limits_check(options), "");
  options["options"] = {std::string(61, 'o'), "b"};
  EXPECT_EQ(limits_check(options),
            "components[0].options[0] has 61 characters; it takes at most 60. Shorten it.");

  // to and cc share both limits: 20 entries, and 320 characters in each entry.
  for (const char* key : {"to", "cc"}) {
    Json d = draft();
    d[key] = Json::array();
    for (int i = 0; i < 20; ++i) d[key].push_back("a" + std::to_string(i) + "@x.example");
    EXPECT_EQ(limits_check(d), "") << key;
    d[key].push_back("extra@x.example");
    EXPECT_EQ(limits_check(d), "components[0]." + std::string(key) +
                                   " has 21 entries; it takes at most 20. Drop some.");
    // The braces make a list of one that replaces the 21 entries. It passes without an @, so the
    // form of the address isn't judged here.
    d[key] = {std::string(320, 'a')};
    EXPECT_EQ(limits_check(d), "") << key;
    d[key] = {std::string(321, 'a')};
    EXPECT_EQ(limits_check(d), "components[0]." + std::string(key) +
                                   "[0] has 321 characters; it takes at most 320. Shorten it.");
  }
}

}  // namespace
}  // namespace qm::ui
