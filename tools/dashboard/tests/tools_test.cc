// The two dashboard tools called as the engine calls them, in a real
// temporary project over a real encrypted store with a recording layout
// checker: their specs, what create_dashboard records of how a dashboard
// refreshes and answers about it, the layout result in both answers, and a
// failure after the files were written naming them.
#include "tools/dashboard/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/digests.h"
#include "dashboard_files_fixture.h"
#include "tools/dashboard/state.h"
#include "wasm-exec/replay_python_runner.h"

namespace qm::tools::dashboard::tools_test {
namespace {

namespace fs = std::filesystem;
using files_fixture::kFilesSchema;
using files_fixture::kFilesTemplate;

// The fixture's project under the suite's own name.
class DashboardTools : public files_fixture::DashboardFiles {
 protected:
  // The checker is a lambda over `this`, so it reads `reports_` when a page is checked, not when
  // it is built. That is why `reports_` can be filled after it, and why a test can change
  // `reports_` between two calls to choose the next verdict.
  void SetUp() override {
    DashboardFiles::SetUp();
    checker_ = std::make_shared<LayoutChecker>([this](const std::string& page) {
      // The lock covers both the push and the copy of `reports_`. Tests read `pages_` and write
      // `reports_` without it, so they must do so between tool calls.
      std::lock_guard lock(pages_mutex_);
      pages_.push_back(page);
      return Result<std::vector<WidthReport>, std::string>(reports_);
    });
    // One clean report per screen: width, height, blocking findings, warnings and an empty
    // optional. A finding put in the third place makes the page unpublishable; one in the fourth
    // does not.
    reports_ = {{375, 812, {}, {}, std::nullopt},
                {768, 1024, {}, {}, std::nullopt},
                {1280, 800, {}, {}, std::nullopt}};
  }
  // Passing false hands over a null checker, which leads to the "couldn't run" layout answer. No
  // recipe runner is given here, so tools from this helper report that the app can't run recipes.
  core::ToolList tools(bool with_checker = true) {
    return register_dashboard_tools(store_, project_, with_checker ? checker_ : nullptr,
                                    [](std::string_view) { return false; });
  }
  Result<core::ToolOutput, core::ToolError> call(core::Tool& tool, const Json& args) {
    // The context is shared by the calls of a test, so the name is set afresh before each one;
    // otherwise the second tool would run under the first one's name.
    ctx_.tool_name = tool.spec().name;
    return tool.call(ctx_, args, CancellationToken());
  }
  // The dashboard made again: every call after the first replaces it,
  // approved.
  Result<core::ToolOutput, core::ToolError> make_again(core::Tool& tool, Json args, bool& first) {
    // The first call must go without `replace`, since nothing exists yet. Later ones need both the
    // flag and an approval given beforehand. `args` is a copy, so the caller's arguments keep
    // their own `replace`.
    if (!first) {
      args["replace"] = true;
      approve();
    }
    first = false;
    return call(tool, args);
  }
  // Gives each of the eight keys the schema requires, with null standing for an optional one left
  // out. The default data is a total of 3, which the recipe trial cases compare with.
  Json create_args(Json extra = Json::object()) {
    Json args = {{"name", "report"},
                 {"template", kFilesTemplate},
                 {"schema", kFilesSchema},
                 {"data", R"({"total": 3})"},
                 {"recipe", nullptr},
                 {"transform", nullptr},
                 {"refresh_instructions", nullptr},
                 {"replace", false}};
    // A key in `extra` replaces the default value whole; nothing is merged below the top level.
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = *it;
    return args;
  }
  // Reads the store anew on each call, so a test sees what was saved and not what a tool holds in
  // memory. The result is dereferenced unchecked: call it after something has saved a record for
  // "report".
  DashboardState state() { return *load_dashboard_state(*store_, project_, "report"); }

  std::shared_ptr<LayoutChecker> checker_;
  std::vector<WidthReport> reports_;
  std::mutex pages_mutex_;
  std::vector<std::string> pages_;
};

TEST_F(DashboardTools, Specs) {
  auto list = tools();
  // The other tests index this list as well: 0 creates and 1 updates, so a change of order breaks
  // them too.
  ASSERT_EQ(list.size(), 2u);
  const core::ToolSpec create = list[0]->spec();
  const core::ToolSpec update = list[1]->spec();
  EXPECT_EQ(create.name, "create_dashboard");
  EXPECT_EQ(update.name, "update_dashboard_data");
  EXPECT_EQ(list[0]->effect(), core::ToolEffect::create_or_update);
  EXPECT_EQ(list[1]->effect(), core::ToolEffect::create_or_update);

  // Five paragraphs, one empty line between them, none after.
  size_t paragraphs = 1;
  for (size_t at = create.description.find("\n\n"); at != std::string::npos;
       at = create.description.find("\n\n", at + 2)) {
    // Each empty line adds one paragraph to the starting 1, so four separators give 5. Searching
    // on from `at + 2` steps past the pair just counted.
    ++paragraphs;
  }
  EXPECT_EQ(paragraphs, 5u);
  EXPECT_NE(create.description.back(), '\n');
  // The first line break is also the first empty line, so the opening paragraph is one unbroken
  // line.
  EXPECT_EQ(create.description.find('\n'), create.description.find("\n\n"));
  EXPECT_TRUE(create.description.starts_with(
      "Create or replace a dashboard: a page of charts, numbers, tables and filters that the "
      "user previews in the app."));
  EXPECT_TRUE(
      create.description.ends_with("A refresh can only change data.json, never the template."));
  EXPECT_NE(create.description.find("{{today}}, {{start_of_week}}, {{start_of_month}}, "
                                    "{{start_of_year}} or {{days_ago:30}}"),
            std::string::npos);
  EXPECT_EQ(
      update.description,
      "Replace a dashboard's data.json with new data, leaving its template and schema "
      "unchanged. The data must match the dashboard's schema.json (read it first if you don't "
      "have it); a mismatch is refused with the fields named. The previous data.json is kept "
      "in the project trash, \"Data as of\" becomes now, and the layout check runs again on "
      "the new data.");

  const Json& schema = create.input_schema;
  // Even the nullable arguments are required: a caller says "no recipe" with null, not by leaving
  // the key out.
  EXPECT_EQ(schema["required"], (Json{"name", "template", "schema", "data", "recipe", "transform",
                                      "refresh_instructions", "replace"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"]["recipe"]["type"], (Json{"string", "null"}));
  EXPECT_EQ(schema["properties"]["replace"]["type"], "boolean");
  EXPECT_EQ(schema["properties"]["name"]["description"],
            "Folder name under dashboards/: lower-case letters, digits and hyphens, e.g. "
            "\"sales-2026\".");
  EXPECT_EQ(update.input_schema["required"], (Json{"name", "data"}));
  EXPECT_EQ(update.input_schema["properties"]["data"],
            (Json{{"type", "string"}, {"description", "The new data.json as a JSON string."}}));

  // Overwriting is claimed for the JSON boolean true; the string "true" doesn't count. The update
  // tool answers false even with the same argument, as replacing data isn't governed by that flag.
  EXPECT_TRUE(list[0]->overwrites(ctx_, Json{{"replace", true}}));
  EXPECT_FALSE(list[0]->overwrites(ctx_, Json{{"replace", "true"}}));
  EXPECT_FALSE(list[1]->overwrites(ctx_, Json{{"replace", true}}));
}

TEST_F(DashboardTools, HowADashboardRefreshes) {
  auto list = tools();
  const std::string no_runner = "The recipe didn't produce the data: this app can't run recipes. ";
  const std::string fix =
      ". Fix the recipe or transform and call create_dashboard again with replace true so "
      "refreshes need no model call.";
  struct Case {
    Json extra;
    Json refresh;
    std::optional<RefreshSetup> recorded;
  };
  // The order matters: the last case expects no record right after one that stored an agent setup,
  // which shows that replacing clears it. The second case also shows the instructions trimmed of
  // their outer spaces before they are recorded.
  const Case cases[] = {
      {Json::object(),
       {{"message",
         "This dashboard has no recipe or refresh_instructions, so it can't refresh on a "
         "schedule."},
        {"mode", "none"}},
       std::nullopt},
      {{{"refresh_instructions", " Sum the sales sheet. "}},
       {{"message",
         "With no recipe, refreshes will be agent runs that follow refresh_instructions. If the "
         "data comes from fixed files, email or calendar searches, add a recipe so refreshes need "
         "no model call."},
        {"mode", "agent"}},
       RefreshSetup{RefreshMode::agent, "Sum the sales sheet.", std::nullopt}},
      {{{"recipe", R"([{"file": "sales.csv"}])"},
        {"transform", "print(1)"},
        {"refresh_instructions", "Sum it."}},
       {{"message",
         no_runner + "Refreshes will be agent runs that follow refresh_instructions" + fix},
        {"mode", "agent"},
        {"recipe_error", "this app can't run recipes"},
        {"recipe_passed", false}},
       RefreshSetup{RefreshMode::agent, "Sum it.", "this app can't run recipes"}},
      {{{"recipe", R"([{"file": "sales.csv"}])"}, {"transform", "print(1)"}},
       {{"message", no_runner + "Without refresh_instructions, it can't refresh at all" + fix},
        {"mode", "none"},
        {"recipe_error", "this app can't run recipes"},
        {"recipe_passed", false}},
       std::nullopt},
  };
  // Each call replaces the one before, so a setup that is no longer given
  // leaves the record.
  bool first = true;
  for (const auto& c : cases) {
    auto done = make_again(*list[0], create_args(c.extra), first);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->content["refresh"], c.refresh) << c.extra.dump();
    // The comparison above doesn't look at key order, so the text is checked too: `{"message":` is
    // 11 characters, and the message must come first.
    EXPECT_EQ(done->content["refresh"].dump().substr(0, 11), "{\"message\":");
    EXPECT_EQ(state().refresh, c.recorded) << c.extra.dump();
    // A failed recipe trial doesn't undo the dashboard; the files stay and the answer carries the
    // error.
    EXPECT_TRUE(fs::exists(report_folder() / "data.json"));
  }
}

TEST_F(DashboardTools, TheRecipeTrialRunsOnTheRunner) {
  // The file must hold the same bytes as `inputs`, because the replayed run is looked up by script
  // and inputs together. The temporary stream closes at the end of this statement, so the content
  // is on disk before the recipe reads it.
  std::ofstream(root_ / "sales.csv") << "units\n3\n";
  const std::vector<wasm::PythonInput> inputs = {{"sales.csv", "units\n3\n"}};
  struct Case {
    const char* name;
    std::string wrote;
    Json refresh;
    std::optional<RefreshSetup> recorded;
  };
  // Against the default total of 3, writing 3 matches and writing 4 doesn't, yet both record
  // recipe mode: the trial asks for a run that yields data, not for equal data. With no file
  // written, the setup falls back to the agent and keeps the error.
  const std::vector<Case> cases = {
      {"the same data",
       R"({"total": 3})",
       {{"matches_data", true},
        {"message",
         "The recipe ran and its output matches the data, so the dashboard can refresh on a "
         "schedule with no model call. The user turns refreshing on in the dashboard's settings."},
        {"mode", "recipe"},
        {"recipe_passed", true}},
       RefreshSetup{RefreshMode::recipe, "Sum it.", std::nullopt}},
      {"other data", R"({"total": 4})", Json(),
       RefreshSetup{RefreshMode::recipe, "Sum it.", std::nullopt}},
      {"no data.json", "", Json(),
       RefreshSetup{RefreshMode::agent, "Sum it.",
                    "transform.py failed: it didn't write /work/data.json"}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wasm::Execution execution;
    // The run itself completes in each case, so the third one fails for its missing file and not
    // for a script error.
    execution.outcome = wasm::outcome::Completed{};
    if (!c.wrote.empty()) execution.files = {{"data.json", c.wrote}};
    // The key is the same in each case while the recorded result differs, so each case needs its
    // own runner, and its own tools around it.
    auto runner = std::make_shared<RecipeRunner>(RecipeRunner{
        {},
        {},
        std::make_shared<wasm::ReplayPythonRunner>(std::map<std::string, wasm::Execution>{
            {wasm::execution_key("print(1)", inputs), execution}})});
    auto list = register_dashboard_tools(
        store_, project_, checker_, [](std::string_view) { return false; }, runner);
    auto done = make_again(*list[0],
                           create_args({{"recipe", R"([{"file": "sales.csv"}])"},
                                        {"transform", "print(1)"},
                                        {"refresh_instructions", "Sum it."}}),
                           first);
    ASSERT_TRUE(done.ok()) << done.error();
    // A null `refresh` means the full answer isn't compared; "other data" gets its one telling
    // field checked below.
    if (!c.refresh.is_null()) {
      EXPECT_EQ(done->content["refresh"], c.refresh);
    }
    // `name` is a `const char*`, so one side is made a string to compare the text and not the
    // pointers.
    if (c.name == std::string("other data")) {
      EXPECT_EQ(done->content["refresh"]["matches_data"], false);
    }
    EXPECT_EQ(state().refresh, c.recorded);
  }
}

TEST_F(DashboardTools, LayoutResultInBothAnswers) {
  auto list = tools();
  // Instructions are given so that a refresh setup is recorded, which the update further down must
  // leave alone.
  ASSERT_TRUE(call(*list[0], create_args({{"refresh_instructions", "x"}})).ok());
  ASSERT_EQ(pages_.size(), 1u);
  DashboardState after_create = state();
  ASSERT_TRUE(after_create.check.has_value());
  // The hash ties the stored check to the exact page the checker was shown.
  EXPECT_EQ(after_create.check->sha256, core::sha256_hex(pages_[0]));
  EXPECT_TRUE(after_create.check->passed);
  EXPECT_EQ(after_create.check->widths, reports_);
  // The page carries the same time as the record, so the time must be fixed before the page is
  // rendered and hashed.
  EXPECT_NE(pages_[0].find("data-as-of=\"" + *after_create.data_as_of + "\""), std::string::npos);

  // 512 - 375 = 137 px of overflow. The finding sits in the 375 px report, so the next check
  // blocks at that width alone.
  reports_[0].blocking = {
      {"div#wide", "its right edge is at 512 px, 137 px past the 375 px screen"}};
  // A blocking finding doesn't fail the call: the data is replaced, and the verdict comes back as
  // part of a successful answer.
  auto updated = call(*list[1], Json{{"name", "report"}, {"data", R"({"total": 4})"}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->content["layout"]["publishable"], false);
  // Each finding is flattened into one object with the width of its report added; the screen
  // height is left out.
  EXPECT_EQ(
      updated->content["layout"]["blocking"],
      (Json::array({{{"width", 375},
                     {"selector", "div#wide"},
                     {"detail", "its right edge is at 512 px, 137 px past the 375 px screen"}}})));
  EXPECT_EQ(updated->content["changed"], true);
  ASSERT_EQ(pages_.size(), 2u);
  const DashboardState after_update = state();
  EXPECT_EQ(after_update.check->sha256, core::sha256_hex(pages_[1]));
  EXPECT_EQ(after_update.refresh, after_create.refresh);

  // Without a checker the result says so and the stored check stays.
  auto unchecked = tools(false);
  auto plain = call(*unchecked[1], Json{{"name", "report"}, {"data", R"({"total": 5})"}});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->content["layout"],
            (Json{{"checked", false},
                  {"publishable", false},
                  {"message",
                   "The layout check couldn't run (this app can't render dashboards). The "
                   "dashboard works in the app, but its layout is unchecked until the check "
                   "passes; it runs again when the dashboard is previewed or its data is "
                   "updated."}}));
  // The kept check still bears the hash of the second page, although the data has since moved on
  // to a total of 5.
  EXPECT_EQ(state().check, after_update.check);

  // A record too large to store still answers the verdict, and says so.
  reports_ = {{375, 812, {}, {{"p", std::string(1100000, 'x')}}, std::nullopt},
              {768, 1024, {}, {}, std::nullopt},
              {1280, 800, {}, {}, std::nullopt}};
  auto big = call(*list[1], Json{{"name", "report"}, {"data", R"({"total": 6})"}});
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->content["layout"]["publishable"], true);
  EXPECT_TRUE(big->content["layout"]["message"].get<std::string>().ends_with(
      " The result couldn't be saved (the dashboard's record is over 1 MB, so it wasn't saved), "
      "so it runs again when the dashboard is previewed or its data is updated."))
      << big->content["layout"]["message"];
  EXPECT_EQ(state().check, after_update.check);
}

TEST_F(DashboardTools, RecordFailureAfterTheFilesNamesThem) {
  // A stored record so close to the store's limit that the save time still
  // fits and the refresh setup does not.
  DashboardState crowded;
  // Saved first with an empty detail to measure the size of everything else; the detail is then
  // the one part that grows.
  crowded.check = LayoutCheckRecord{"abc", true, "t", {{375, 812, {}, {{"p", ""}}, std::nullopt}}};
  const size_t base = dashboard_state_json(crowded).size();
  // Each 'x' adds exactly one byte, since JSON doesn't escape it. Taking off the 16 bytes of the
  // empty `data_as_of` field and 40 more leaves 40 bytes for the time itself, far too few for the
  // 200 characters of instructions below.
  crowded.check->widths[0].warnings[0].detail =
      std::string(kStateMaxBytes - base - std::string(",\"data_as_of\":\"\"").size() - 40, 'x');
  ASSERT_TRUE(save_dashboard_state(*store_, project_, "report", crowded).ok());

  auto list = tools();
  // `replace` stays false: a stored record without files doesn't make this a replacement, so the
  // call gets as far as writing them.
  auto done = call(*list[0], create_args({{"refresh_instructions", std::string(200, 'i')}}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(),
            "the dashboard's record is over 1 MB, so it wasn't saved; already written: "
            "dashboards/report/dashboard.html, dashboards/report/schema.json, "
            "dashboards/report/data.json");
  // The files aren't rolled back when the record fails, which is why the error has to name them.
  EXPECT_TRUE(fs::exists(report_folder() / "data.json"));
}

}  // namespace
}  // namespace qm::tools::dashboard::tools_test
