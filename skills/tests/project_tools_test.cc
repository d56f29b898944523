#include "skills/project_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "skills_test_util.h"

namespace qm::skills {
namespace {

TEST(ProjectTools, FixedOrderOfTheBuiltTools) {
  testing::TestDir home;
  testing::HomeOverride override_home(home.path());
  auto tools = register_project_tools("/app/skills");
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  const auto& order = project_tool_order();
  ASSERT_EQ(order.size(), 17u);
  // Every built tool is one of the seventeen, in their order, without repeats.
  size_t next = 0;
  std::vector<std::string> names;
  for (const auto& tool : *tools) {
    const std::string name = tool->spec().name;
    names.push_back(name);
    auto at = std::find(order.begin() + static_cast<long>(next), order.end(), name);
    ASSERT_NE(at, order.end()) << name << " out of order";
    next = static_cast<size_t>(at - order.begin()) + 1;
  }
  for (const char* skill_tool : {"load_skill", "read_skill_resource", "create_skill"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), skill_tool), names.end()) << skill_tool;
  }
}

TEST(ProjectTools, NoHomeFolderBuildsNothing) {
  testing::HomeOverride override_home(std::string("not/absolute"));
  auto tools = register_project_tools("/app/skills");
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().message,
            "Quenmoor can't find your home folder, so it can't find your skills library or skill settings");
}

}  // namespace
}  // namespace qm::skills
