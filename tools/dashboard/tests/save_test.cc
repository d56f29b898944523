// Saving a dashboard's files in a real temporary project over a real
// encrypted store: the argument rules with their sentences, a new
// dashboard, the "already exists" refusal that changes nothing, replacing
// with the user's approval and the earlier versions in the trash, and a
// save that fails part way naming what it already wrote.
#include "tools/dashboard/save.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strict_json.h"
#include "dashboard_files_fixture.h"
#include "tools/dashboard/data.h"
#include "tools/dashboard/state.h"
#include "tools/tool_frame.h"

namespace qm::tools::dashboard::save_test {
namespace {

namespace fs = std::filesystem;
using files_fixture::DashboardFiles;
using files_fixture::kFilesSchema;
using files_fixture::kFilesTemplate;

// Holds the two marked script elements a save fills in for the page: one for the chart library,
// one for the data. NewDashboard checks both in the page, and checks that dashboard.html on disk
// keeps this text unchanged.
const char* const kSaveTemplate =
    "<!doctype html><html><head><title>Sales</title></head><body>"
    "<script data-quenmoor-lib=\"charts\"></script>"
    "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
// Written compactly on purpose: schema.json is saved in the layout of dashboard_json_text, so the
// tests compare with that and not with this text.
const char* const kSaveSchema =
    R"({"type": "object", "properties": {"total": {"type": "number", "description": "d"}}})";
const char* const kRecipe = R"([{"file": "sales.csv"}])";

// Returns the arguments of a valid save, with extra laid over them. A value in extra replaces or
// adds its key, and a null removes the key: {"data", nullptr} sends no data at all. The defaults
// have no recipe, transform, refresh_instructions or replace.
Json save_args(Json extra = Json::object()) {
  Json args = {{"name", "report"},
               {"template", kSaveTemplate},
               {"schema", kSaveSchema},
               {"data", R"({"total": 3})"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // A null transform is passed on instead of removed, so a case can send an explicit null and
    // check that it counts as no transform.
    if (it->is_null() && it.key() != "transform") {
      args.erase(it.key());
    } else {
      args[it.key()] = *it;
    }
  }
  return args;
}

// The saving cases use the dashboard "report"; the fixture's "sales" is
// the folder readers'.
TEST_F(DashboardFiles, ArgumentRules) {
  const std::string saved = "(saved)";
  // Exactly the limit for refresh_instructions. One case adds blanks around it and is still saved,
  // so the text is trimmed before it is counted; one more letter is refused.
  const std::string four_thousand(4000, 'i');
  std::string two_byte;
  // 3000 characters of two bytes each. At 6000 bytes this is still saved, so the limit of 4000
  // counts characters and not bytes.
  for (int i = 0; i < 3000; ++i) two_byte += "\xc3\xa9";
  struct Case {
    Json extra;
    std::string expected;
  };
  // Each row changes the valid arguments just enough to meet one rule. A name of the wrong type
  // reads as missing. Length 14 in the data row keeps the zero byte and the x after the 12
  // characters of valid JSON, so text behind a zero byte must be noticed. A blank recipe or
  // transform counts as absent, and the pair must come together. The transform limit is 65536
  // bytes inclusive. The last row has no folder to replace, yet replace set to true still needs
  // approval.
  const Case cases[] = {
      {{{"name", "Sales"}},
       "name must be 1 to 64 lower-case letters, digits and hyphens, for example \"sales-2026\""},
      {{{"name", "../x"}},
       "name must be 1 to 64 lower-case letters, digits and hyphens, for example \"sales-2026\""},
      {{{"name", 3}}, "missing name"},
      {{{"template", " \n\t "}}, "template must not be empty"},
      {{{"template", 7}}, "template must not be empty"},
      {{{"template", "<head><iframe>"}}, "dashboards must not contain <iframe> elements"},
      {{{"data", nullptr}}, "data isn't valid JSON"},
      {{{"data", R"({"total": 1, "total": 2})"}}, "data isn't valid JSON"},
      {{{"data", std::string("{\"total\": 1}\0x", 14)}}, "data isn't valid JSON"},
      {{{"data", R"({"total": "3"})"}},
       "data doesn't match schema.json: total: expected a number, got the text \"3\""},
      {{{"recipe", "   "}, {"transform", nullptr}}, saved},
      {{{"recipe", kRecipe}, {"transform", "   "}},
       "a recipe needs a transform that turns its results into data.json"},
      {{{"transform", "print(1)"}}, "a transform needs a recipe that fetches what it reads"},
      {{{"recipe", kRecipe}, {"transform", std::string(65536, '#')}}, saved},
      {{{"recipe", kRecipe}, {"transform", std::string(65537, '#')}},
       "transform exceeds 64 KB; keep it to reshaping the recipe's results"},
      {{{"recipe", R"([{"file": "../secret.txt"}])"}, {"transform", "x"}},
       "recipe step 1: ../secret.txt must be a relative path inside the project"},
      {{{"refresh_instructions", "  \n" + four_thousand + " \t"}}, saved},
      {{{"refresh_instructions", four_thousand + "i"}},
       "refresh_instructions must be 4000 characters or fewer"},
      {{{"refresh_instructions", two_byte}}, saved},
      {{{"replace", true}},
       "Replacing a file needs the user's approval on a card, and this call has none, so nothing "
       "was done. Call the tool again to ask them."},
  };
  for (const auto& c : cases) {
    // Some rows do save. Without this the next valid row would get the "already exists" refusal
    // instead of its own result.
    fs::remove_all(root_ / "dashboards");
    // The dump is cut to 200 characters because the transform rows run to 64 KB.
    EXPECT_EQ(save_error(save_args(c.extra)), c.expected) << c.extra.dump().substr(0, 200);
  }
  // A schema that is missing is read as empty text.
  fs::remove_all(root_ / "dashboards");
  Json no_schema = save_args();
  no_schema.erase("schema");
  // Compares 27 characters, up to "JSO", so the test doesn't depend on what the message says after
  // "JSON".
  EXPECT_EQ(save_error(no_schema).substr(0, 27), "schema.json isn't valid JSO");

  // The text "true" does not ask for replacing; a card of another call is
  // not this call's approval.
  ASSERT_TRUE(save(save_args()).ok());
  EXPECT_EQ(save_error(save_args({{"replace", "true"}})),
            "dashboards/report already exists; choose another name, or set replace to true to "
            "replace it");
  // The record names the right tool but belongs to call-0, so an approval is tied to one call and
  // can't be reused for a later call of the same tool.
  ctx_.approval = core::ApprovalRecord{"call-0", "create_dashboard", {}, {}};
  EXPECT_EQ(save_error(save_args({{"replace", true}})),
            "Replacing a file needs the user's approval on a card for this call, and the card it "
            "carries was for another call, so nothing was done. Call the tool again to ask them.");

  // dashboards/report exists by now and replace isn't set, yet the linked folder is what gets
  // reported: that check comes before the "already exists" one.
  ctx_.scope.linked_folders = {{"dashboards", "/elsewhere", true}};
  EXPECT_EQ(save_error(save_args()),
            "a linked folder is called \"dashboards\", so dashboards can't be saved; ask the user "
            "to rename that folder in the project");
}

TEST_F(DashboardFiles, NewDashboard) {
  fs::create_directories(report_folder());  // an empty folder counts as new
  // A record left under the same name before the folder has any files. The save must renew its
  // time and keep its layout check and refresh setup, which the checks on state below confirm.
  ASSERT_TRUE(
      save_dashboard_state(*store_, project_, "report",
                           {"2020-01-01T00:00:00+00:00", LayoutCheckRecord{"abc", true, "t", {}},
                            RefreshSetup{RefreshMode::agent, "again", std::nullopt}})
          .ok());
  auto saved = save(save_args({{"refresh_instructions", "  keep it fresh  "}}));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->name, "report");
  // The trimmed instructions come back in the result, while the stored record still says "again"
  // below: saving the files doesn't change the refresh setup, so that is left to the caller.
  EXPECT_EQ(saved->refresh_instructions, "keep it fresh");
  EXPECT_EQ(saved->refresh_files, std::nullopt);
  EXPECT_EQ(read(report_folder() / "dashboard.html"), kSaveTemplate);
  EXPECT_EQ(read(report_folder() / "schema.json"),
            dashboard_json_text(*parse_strict_json(kSaveSchema)));
  // The data is parsed and printed again, so {"total": 3} becomes three lines with a two-space
  // indent and no newline at the end. The page carries the compact form {"total":3}.
  EXPECT_EQ(read(report_folder() / "data.json"), "{\n  \"total\": 3\n}");
  EXPECT_FALSE(fs::exists(report_folder() / "recipe.json"));

  const DashboardState state = *load_dashboard_state(*store_, project_, "report");
  ASSERT_TRUE(state.data_as_of.has_value());
  EXPECT_NE(*state.data_as_of, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(state.check->sha256, "abc");
  EXPECT_EQ(state.refresh->instructions, "again");
  // The page carries the library and the very time the record holds.
  EXPECT_NE(saved->page.find("data-as-of=\"" + *state.data_as_of + "\">{\"total\":3}</script>"),
            std::string::npos);
  EXPECT_NE(saved->page.find("Chart.js v4.5.1"), std::string::npos);

  // A std::string, so that size() and the hash cover the template's text. "bytes" and "sha256"
  // describe dashboard.html on disk, while "page_bytes" measures the page with library and data
  // filled in.
  const std::string html = kSaveTemplate;
  // The whole object is compared, so a key for earlier versions would fail here: a new dashboard
  // must not report any.
  EXPECT_EQ(saved->answer, (Json{{"path", "dashboards/report/dashboard.html"},
                                 {"folder", "dashboards/report"},
                                 {"sha256", sha256_hex(html)},
                                 {"bytes", html.size()},
                                 {"page_bytes", saved->page.size()},
                                 {"replaced", false}}));

  // Without replace an existing dashboard is refused and nothing changes;
  // so is a folder holding only a hidden file.
  const std::string before = disk();
  EXPECT_EQ(save_error(save_args({{"data", R"({"total": 4})"}})),
            "dashboards/report already exists; choose another name, or set replace to true to "
            "replace it");
  EXPECT_EQ(disk(), before);
  fs::create_directories(root_ / "dashboards" / "hidden");
  // Opening the stream is enough to create the file, and the temporary closes at the end of the
  // statement, before the save looks at the folder. Compare the empty report folder above, which
  // counted as new.
  std::ofstream(root_ / "dashboards" / "hidden" / ".keep") << "";
  EXPECT_EQ(save_error(save_args({{"name", "hidden"}})),
            "dashboards/hidden already exists; choose another name, or set replace to true to "
            "replace it");
}

// The first save writes all five files. The second, approved one gives new data and leaves out
// recipe and transform, so it shows both what is replaced and what is taken away.
TEST_F(DashboardFiles, ReplacingKeepsEarlierVersionsInTheTrash) {
  ASSERT_TRUE(save(save_args({{"recipe", kRecipe}, {"transform", "print('a')\n"}})).ok());
  EXPECT_EQ(read(report_folder() / "recipe.json"), "[\n  {\n    \"file\": \"sales.csv\"\n  }\n]");
  // The transform is kept exactly, final newline included, while recipe.json above is parsed and
  // printed again.
  EXPECT_EQ(read(report_folder() / "transform.py"), "print('a')\n");

  // Must come before the save: with replace set and no card for this call, nothing would be
  // written.
  approve();
  auto saved = save(save_args({{"replace", true}, {"data", R"({"total": 5})"}}));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(read(report_folder() / "data.json"), "{\n  \"total\": 5\n}");
  // A replacement describes the whole dashboard. Files it doesn't mention are removed from the
  // folder, not carried over from the earlier version.
  EXPECT_FALSE(fs::exists(report_folder() / "recipe.json"));
  EXPECT_FALSE(fs::exists(report_folder() / "transform.py"));
  const Json& previous = saved->answer["previous_files"];
  // All five files are listed, also the template and schema whose text didn't change. This must
  // stop the test on failure, because the lookups below index a const object, where a missing key
  // is undefined behaviour.
  ASSERT_EQ(previous.size(), 5u) << saved->answer.dump();
  // previous_version repeats the path of the earlier dashboard.html.
  EXPECT_EQ(saved->answer["previous_version"], previous["dashboard.html"]);
  EXPECT_EQ(saved->answer["replaced"], true);
  const std::pair<const char*, std::string> earlier[] = {
      {"dashboard.html", kSaveTemplate},
      {"data.json", "{\n  \"total\": 3\n}"},
      {"recipe.json", "[\n  {\n    \"file\": \"sales.csv\"\n  }\n]"},
      {"transform.py", "print('a')\n"},
      {"schema.json", dashboard_json_text(*parse_strict_json(kSaveSchema))},
  };
  for (const auto& [file, text] : earlier) {
    const std::string at = previous[file].get<std::string>();
    // rfind with position 0 can match at the start alone, so this tests for the prefix. The path
    // is relative to the project, which is why the next line joins it to root_.
    EXPECT_EQ(at.rfind(".quenmoor/trash/", 0), 0u) << at;
    EXPECT_EQ(read(root_ / at), text) << file;
  }
}

TEST_F(DashboardFiles, FailurePartWayNamesWhatIsWritten) {
  // The callback is asked about each file by name before that file is written, and an error from
  // it ends the save at that point. Here dashboard.html and schema.json get through and data.json
  // doesn't.
  SaveFaults faults{[](std::string_view file) -> TStatus {
    if (file == "data.json") return Err(Error::plain("the disk is full"));
    return {};
  }};
  auto failed = save(save_args({{"recipe", kRecipe}, {"transform", "print(1)"}}), &faults);
  ASSERT_FALSE(failed.ok());
  // The list gives the order of writing: dashboard.html, schema.json, then data.json. The recipe
  // and transform were given too but aren't listed, so their turn comes after the data.
  EXPECT_EQ(failed.error().message,
            "the disk is full; already written: dashboards/report/dashboard.html, "
            "dashboards/report/schema.json");
  EXPECT_TRUE(fs::exists(report_folder() / "schema.json"));
  EXPECT_FALSE(fs::exists(report_folder() / "data.json"));
  // The record gets no time for data that never reached the disk. The files already written stay,
  // as the message tells the user.
  EXPECT_EQ(load_dashboard_state(*store_, project_, "report")->data_as_of, std::nullopt);

  // Nothing written yet: the failure stands alone.
  fs::remove_all(root_ / "dashboards");
  SaveFaults first{[](std::string_view) -> TStatus { return Err(Error::plain("no")); }};
  auto none = save(save_args(), &first);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no");

  // A folder in a file's place stops the save with what was put before it.
  fs::remove_all(root_ / "dashboards");
  // A folder named data.json makes the report folder non-empty, so it counts as an existing
  // dashboard and the save needs replace and the approval below.
  fs::create_directories(report_folder() / "data.json");
  approve();
  auto blocked = save(save_args({{"replace", true}}));
  ASSERT_FALSE(blocked.ok());
  // The obstacle is found when data.json's turn comes, not in a check beforehand, so the two files
  // ahead of it are already in place.
  EXPECT_EQ(blocked.error().message,
            "dashboards/report/data.json isn't a file; already written: "
            "dashboards/report/dashboard.html, dashboards/report/schema.json");
}

TEST_F(DashboardFiles, OversizedDataIsRefusedBeforeWriting) {
  // Allows up to 100 rows of 100000 characters, so the data below matches the schema and size is
  // the one rule it breaks.
  const std::string schema =
      R"({"type": "object", "properties": {"rows": {"type": "array", "maxItems": 100,
         "description": "d", "items": {"type": "object", "properties": {
             "s": {"type": "string", "maxLength": 100000, "description": "d"}}}}}})";
  Json rows = Json::array();
  // 84 rows make 8,400,000 characters, just over 8 * 1024 * 1024 = 8,388,608, and 83 would stay
  // under it. Divided by 1024 twice, that is the "8.0 MB" in the message.
  for (int i = 0; i < 84; ++i) rows.push_back({{"s", std::string(100000, 'r')}});
  const Json data = {{"rows", rows}};
  // Confirms that the data really is over the limit in its printed form. If the limit were raised,
  // this would fail first and show that the row count needs changing.
  ASSERT_GT(dashboard_json_text(data).size(), kDataMaxBytes);
  EXPECT_EQ(save_error(save_args({{"schema", schema}, {"data", data.dump()}})),
            "the new data.json is 8.0 MB, over the 8 MB limit; aggregate the data (monthly "
            "totals, top 10) instead of embedding raw rows");
  // Not even the folder exists, so the size is checked before anything is created.
  EXPECT_FALSE(fs::exists(report_folder()));
}

}  // namespace
}  // namespace qm::tools::dashboard::save_test
