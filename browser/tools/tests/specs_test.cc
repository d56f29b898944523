// What the model reads of the twelve browser tools, when each asks the user,
// and what its card shows.
#include "tools_fixture.h"

namespace qm::browser::specs_test {
namespace {

using tools_fixture::expect_golden;

// Pins down the contract of the browser tool set that the fixture builds afresh for each test. One
// test gathers every spec into a JSON array for the golden file and checks selected schemas
// directly, another ties effects to tool names, and the last calls the schema builder on its own.
struct BrowserToolSpecs : tools_fixture::ToolsFixture {};

TEST_F(BrowserToolSpecs, TheTwelveSpecsAsTheModelReadsThem) {
  Json specs = Json::array();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    const core::ToolSpec spec = t->spec();
    names.push_back(spec.name);
    // The effect is stored as its integer value, so renumbering the enumerators of ToolEffect
    // changes the golden text too.
    specs.push_back({{"name", spec.name},
                     {"description", spec.description},
                     {"input_schema", spec.input_schema},
                     {"effect", static_cast<int>(t->effect())}});
    EXPECT_EQ(t->spec(), spec) << "a fresh spec each time, the same each time";
    EXPECT_EQ(t->retry_hint(), "Check whether it happened before you ask for it again.");
    auto left = t->leave_out(Json::object(), Json::object());
    // Stops the test here if the call succeeds, since the next line reads the error.
    ASSERT_FALSE(left.ok());
    EXPECT_EQ(left.error(), "this approval card has no parts to leave out");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"browser_open", "browser_snapshot", "browser_click",
                                             "browser_type", "browser_select", "browser_scroll",
                                             "browser_back", "browser_upload_file", "browser_tabs",
                                             "browser_switch_tab", "browser_close_tab",
                                             "browser_request_user"}));
  // In a run that rewrites the golden nothing is compared, so the checks below still guard these
  // schemas.
  expect_golden("tool_specs.json", specs.dump(2) + "\n");
  EXPECT_EQ(specs[0]["input_schema"]["required"], Json::array({"new_tab", "url"}));
  EXPECT_EQ(specs[3]["input_schema"]["required"], Json::array({"ref", "submit", "text"}));
  // Positions follow `names`: 1 is browser_snapshot, 6 browser_back, 8 browser_tabs. A tool
  // inserted earlier shifts them.
  for (size_t empty : {1, 6, 8}) {
    EXPECT_EQ(specs[empty]["input_schema"]["properties"], Json::object());
    EXPECT_EQ(specs[empty]["input_schema"]["required"], Json::array());
  }
  // The keys of every schema stand in ascending order as written.
  EXPECT_EQ(to_json_text(specs[0]["input_schema"]).find("{\"additionalProperties\":false,"), 0u);
}

TEST_F(BrowserToolSpecs, OnlyOpenAndUploadActOutside) {
  for (const auto& t : tools) {
    const std::string name = t->spec().name;
    // A new tool with an outside effect must be named here, or the test expects read_only.
    const bool outside = name == "browser_open" || name == "browser_upload_file";
    EXPECT_EQ(t->effect(),
              outside ? core::ToolEffect::change_or_external : core::ToolEffect::read_only)
        << name;
  }
}

TEST_F(BrowserToolSpecs, InputSchemaLeavesOnlyTheJustificationOptional) {
  EXPECT_EQ(tools::input_schema(Json::object()), (Json{{"type", "object"},
                                                       {"properties", Json::object()},
                                                       {"required", Json::array()},
                                                       {"additionalProperties", false}}));
  // Three properties go in and two come out as required: `justification` is dropped, and "b", "a"
  // become "a", "b".
  const Json schema = tools::input_schema({{"b", 1}, {"justification", 2}, {"a", 3}});
  EXPECT_EQ(schema["required"], Json::array({"a", "b"}));
  // Equal addresses show that both calls return one shared object, not copies.
  EXPECT_EQ(&tools::justification_schema(), &tools::justification_schema());
}

}  // namespace
}  // namespace qm::browser::specs_test
