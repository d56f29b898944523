/*
 * Tests which tools a recipe may use and how the inputs of its steps are named. NamedTool stands
 * in for real tools, and because its effect is read_only whatever its name, the filter's choice
 * can't rest on the effect.
 */
#include "tools/building_blocks_recipe.h"

#include <gtest/gtest.h>

namespace qm::tools {
namespace {

class NamedTool final : public core::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  core::ToolSpec spec() const override {
    ++spec_calls;
    return {name_, "", Json::object()};
  }
  core::ToolEffect effect() const override { return core::ToolEffect::read_only; }
  bool overwrites(const core::ToolContext&, const Json&) const override { return false; }
  Result<core::ToolOutput, core::ToolError> call(core::ToolContext, Json,
                                                 CancellationToken) override {
    return core::ToolOutput{};
  }
  // Mutable, because the const method spec raises it.
  mutable int spec_calls = 0;

 private:
  std::string name_;
};

struct Runner {};

TEST(RecipeKit, KeepsReadingToolsInOrder) {
  core::ToolList set;
  for (const char* name : {"read_file", "rename_file", "view_image", "email_search",
                           "notion_search", "notion_create_page", "mystery_server_tool"}) {
    set.push_back(std::make_shared<NamedTool>(name));
  }
  // Decides on Notion tools: it accepts notion_search here, and with a null fit the same tool is
  // refused at the end of the test.
  const NotionToolFit fit = [](std::string_view name) { return name == "notion_search"; };
  auto runner = std::make_shared<Runner>();
  auto kit = recipe_kit<Runner>(set, {}, runner, fit);
  ASSERT_EQ(kit.tools.size(), 3u);
  EXPECT_EQ(kit.tools[0], set[0]);
  EXPECT_EQ(kit.tools[1], set[3]);
  EXPECT_EQ(kit.tools[2], set[4]);
  EXPECT_EQ(kit.runner, runner);
  // Even the rejected rename_file has its spec built exactly once.
  EXPECT_EQ(static_cast<NamedTool&>(*set[1]).spec_calls, 1);
  EXPECT_FALSE(is_recipe_tool(*set[4], nullptr));
}

TEST(RecipeInputNames, Table) {
  EXPECT_EQ(recipe_input_name(RecipeFileStep{"reports/2025/sales.csv"}), "sales.csv");
  EXPECT_EQ(recipe_input_name(RecipeFileStep{"sales.csv"}), "sales.csv");
  EXPECT_EQ(recipe_input_name(RecipeFileStep{"data/"}), "");
  // Folders don't enter the name, so files of the same name in different folders share one input
  // name.
  EXPECT_EQ(recipe_input_name(RecipeFileStep{"a/sales.csv"}),
            recipe_input_name(RecipeFileStep{"b/sales.csv"}));
  EXPECT_EQ(recipe_input_name(RecipeToolStep{"read_file", Json::object(), "orders"}),
            "orders.json");
}

}  // namespace
}  // namespace qm::tools
