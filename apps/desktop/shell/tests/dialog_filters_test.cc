// The picker's type filters as the page sends them, hostile ones included.
#include "dialog_filters.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// Feeds read_dialog_filters the JSON a page could pass and checks both outcomes: a list of named
// glob patterns, or an error that names the argument and command. Good input covers the pattern
// spelling and the absent or empty list. Bad input is one table of JSON texts, to which oversized
// lists built in code are added, and a last call checks that sizes just at the limits still pass.
constexpr const char* kOp = "plugin:dialog|open";

TEST(DialogFilters, ReadsFiltersIntoCaseBlindPatterns) {
  auto got = read_dialog_filters(
      kOp, Json::parse(R"([{"name": "Images", "extensions": ["png", ".JPG", "tar.gz", "c++"]},
                           {"name": "Everything", "extensions": ["*"]}])"));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "Images");
  // A leading dot is dropped, each letter becomes a bracket of both cases and other characters
  // stay: ".JPG" gives "*.[jJ][pP][gG]" and "c++" gives "*.[cC]++".
  EXPECT_EQ((*got)[0].patterns, (std::vector<std::string>{"*.[pP][nN][gG]", "*.[jJ][pP][gG]",
                                                          "*.[tT][aA][rR].[gG][zZ]", "*.[cC]++"}));
  EXPECT_EQ((*got)[1].patterns, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(read_dialog_filters(kOp, nullptr)->empty());
  EXPECT_TRUE(read_dialog_filters(kOp, Json::array())->empty());
}

TEST(DialogFilters, RefusesWhatIsNotAFilterList) {
  const std::string many_filters = [] {
    Json a = Json::array();
    for (int i = 0; i < 33; ++i) a.push_back({{"name", "n"}, {"extensions", {"a"}}});
    return a.dump();
  }();
  const std::string many_extensions = [] {
    Json e = Json::array();
    for (int i = 0; i < 65; ++i) e.push_back("a");
    return Json::array({{{"name", "n"}, {"extensions", e}}}).dump();
  }();
  const std::string long_name =
      Json::array({{{"name", std::string(201, 'x')}, {"extensions", {"a"}}}}).dump();
  const std::string long_extension =
      Json::array({{{"name", "n"}, {"extensions", {std::string(33, 'a')}}}}).dump();
  const std::string cases[] = {
      R"("png")",
      R"({"name": "Images"})",
      R"([1])",
      R"([[]])",
      R"([{"extensions": ["png"]}])",
      R"([{"name": 7, "extensions": ["png"]}])",
      R"([{"name": "Images"}])",
      R"([{"name": "Images", "extensions": []}])",
      R"([{"name": "Images", "extensions": "png"}])",
      R"([{"name": "Images", "extensions": [null]}])",
      R"([{"name": "Images", "extensions": [""]}])",
      R"([{"name": "Images", "extensions": ["."]}])",
      R"([{"name": "Images", "extensions": ["*.png"]}])",
      R"([{"name": "Images", "extensions": ["p[n]g"]}])",
      R"([{"name": "Images", "extensions": ["../png"]}])",
      R"([{"name": "Images", "extensions": ["p\u0000ng"]}])",
      R"([{"name": "Images", "extensions": ["pñg"]}])",
      many_filters,
      many_extensions,
      long_name,
      long_extension,
  };
  // Every text is valid JSON, so the refusal comes from the reader, not from the parse.
  for (const auto& text : cases) {
    auto got = read_dialog_filters(kOp, Json::parse(text));
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_TRUE(
        got.error().starts_with("invalid args `filters` for command `plugin:dialog|open`: "))
        << got.error();
  }
  // At the caps, still read.
  Json at_caps = Json::array();
  // 32 filters, 200-character names and 32-character extensions pass together; 33, 201 and 33 are
  // refused above.
  for (int i = 0; i < 32; ++i)
    at_caps.push_back({{"name", std::string(200, 'x')}, {"extensions", {std::string(32, 'a')}}});
  EXPECT_TRUE(read_dialog_filters(kOp, at_caps).ok());
}

}  // namespace
}  // namespace qm::desktop
