/*
 * Builds the list of project tools with and without a Python runner and with an unusable home
 * folder, then compares the tool names, or the error, with fixed expectations. A temporary home
 * folder is put in place before each successful build, because the skills library and settings are
 * looked up from it.
 */
#include "skills/project_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "skills_test_util.h"
#include "wasm-exec/replay_python_runner.h"

namespace qm::skills {
namespace {

tools::MemoryKey key() {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 16> id{};
  secret.fill(7);
  id.fill(1);
  return tools::MemoryKey(secret, id);
}

TEST(ProjectTools, FixedOrderOfTheBuiltTools) {
  testing::TestDir home;
  testing::HomeOverride override_home(home.path());
  auto tools =
      register_project_tools("/app/skills", key(), std::make_shared<wasm::ReplayPythonRunner>());
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  const auto& order = project_tool_order();
  ASSERT_EQ(order.size(), 17u);
  // Every built tool is one of the seventeen, in their order, without repeats.
  size_t next = 0;
  std::vector<std::string> names;
  for (const auto& tool : *tools) {
    const std::string name = tool->spec().name;
    names.push_back(name);
    // The search starts just past the previous match, so a repeated name or one that comes too
    // early runs to the end and fails. With 17 names found this way in an order of 17, the two
    // lists must be identical.
    auto at = std::find(order.begin() + static_cast<long>(next), order.end(), name);
    ASSERT_NE(at, order.end()) << name << " out of order";
    next = static_cast<size_t>(at - order.begin()) + 1;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "list_files", "read_file", "read_pdf", "read_xlsx", "search_files", "create_docx",
                "create_pdf", "create_html", "run_python", "rename_file", "delete_file", "remember",
                "load_skill", "read_skill_resource", "create_skill", "ask_user", "task_list"}));
}

TEST(ProjectTools, WithoutAPythonRunnerRunPythonIsLeftOut) {
  testing::TestDir home;
  testing::HomeOverride override_home(home.path());
  auto tools = register_project_tools("/app/skills", key(), nullptr);
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  for (const auto& tool : *tools) EXPECT_NE(tool->spec().name, "run_python");
  // In the full list run_python has index 8 and rename_file index 9, so leaving one out moves the
  // next up without a gap.
  EXPECT_EQ((*tools)[8]->spec().name, "rename_file");
}

TEST(ProjectTools, NoHomeFolderBuildsNothing) {
  testing::HomeOverride override_home(std::string("not/absolute"));
  auto tools = register_project_tools("/app/skills", key(), nullptr);
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().message,
            "Quenmoor can't find your home folder, so it can't find your skills library or skill "
            "settings");
}

}  // namespace
}  // namespace qm::skills
