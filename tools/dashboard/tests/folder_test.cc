// Reading a dashboard's folder in a real temporary project: the name rule,
// the size limits at their edges, text that is not UTF-8 or not JSON, and
// which paths name a dashboard's files.
#include "tools/dashboard/folder.h"

#include "dashboard_files_fixture.h"
#include "tools/dashboard/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::tools::dashboard::folder_test {
namespace {

namespace fs = std::filesystem;
using files_fixture::DashboardFiles;
using files_fixture::kFilesSchema;
using files_fixture::kFilesTemplate;

const char* const kTemplate = kFilesTemplate;
const char* const kSchema = kFilesSchema;

TEST_F(DashboardFiles, Names) {
  // The last name is exactly 64 characters long: 37 up to and including the hyphen, then 27.
  // Repeated hyphens inside a name are fine.
  for (const char* good : {"a", "sales-2026", "q--1",
                           "abcdefghijklmnopqrstuvwxyz0123456789-abcdefghijklmnopqrstuvwxyz0"}) {
    EXPECT_TRUE(is_dashboard_name(good)) << good;
  }
  const std::string long_name(65, 'a');
  // One character over the limit, a hyphen at either end, upper case, an underscore, a letter
  // outside ASCII, and dots or slashes that would turn a name into a path.
  for (const std::string& bad :
       {std::string(""), long_name, std::string("-a"), std::string("a-"), std::string("Sales"),
        std::string("sales_2026"), std::string("caf\xc3\xa9"), std::string(".."),
        std::string("a/b"), std::string("a."), std::string("a\\b"), std::string(300, 'a')}) {
    EXPECT_FALSE(is_dashboard_name(bad)) << bad;
  }
  // A name that isn't a string is reported like one that isn't there.
  EXPECT_EQ(check_dashboard_name(Json{{"name", 7}}).error().message, "missing name");
  EXPECT_EQ(check_dashboard_name(Json::object()).error().message, "missing name");
  EXPECT_EQ(check_dashboard_name(Json{{"name", "-x"}}).error().message,
            "name must be 1 to 64 lower-case letters, digits and hyphens, for example "
            "\"sales-2026\"");
  EXPECT_EQ(*check_dashboard_name(Json{{"name", "sales"}}), "sales");
}

TEST_F(DashboardFiles, NamesFromPaths) {
  // A path counts when it is exactly dashboards, a valid name and a known file name, with either
  // slash. Nothing may come before or after, not even "./", and an unknown file such as notes.txt
  // names no dashboard.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"dashboards/sales/data.json", "sales"},
      {"dashboards\\sales\\dashboard.html", "sales"},
      {"dashboards/sales/transform.py", "sales"},
      {"dashboards/sales/notes.txt", std::nullopt},
      {"./dashboards/sales/data.json", std::nullopt},
      {"dashboards/Sales/data.json", std::nullopt},
      {"reports/dashboards/sales/data.json", std::nullopt},
      {"/dashboards/sales/data.json", std::nullopt},
      {"dashboards/../data.json", std::nullopt},
      {"dashboards/sales", std::nullopt},
      {"dashboards/sales/data.json/more", std::nullopt},
      {"dashboards/s\xff/data.json", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(dashboard_name_from_path(path), name) << path;
}

TEST_F(DashboardFiles, ReadingTheFolder) {
  auto read = read_dashboard_data(root_.string(), "sales");
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The template comes back as stored, with its script still empty; the data is returned beside it
  // as a parsed value.
  EXPECT_EQ(read->html, kTemplate);
  EXPECT_EQ(read->data, (Json{{"total", 1}}));

  // data.json at exactly 8 MiB is read; one byte more is too large.
  std::string padded = R"({"total": 1})";
  // Spaces after the closing brace are valid JSON, so the padded text changes in size and not in
  // meaning.
  padded.resize(kDataMaxBytes, ' ');
  put("data.json", padded);
  EXPECT_EQ(data_error(), "(read)");
  put("data.json", padded + " ");
  EXPECT_EQ(data_error(), "dashboards/sales/data.json is too large");

  struct Case {
    std::string data;
    std::string expected;
  };
  // A newline at the end is allowed, so the first case gets as far as the schema. Ten thousand
  // nested lists must give an error and not exhaust the stack. The NUL case states its 14 bytes so
  // that the part after the NUL is kept. Bytes that aren't UTF-8 get their own message: \xc3 needs
  // a continuation byte, and \x28 isn't one.
  const Case cases[] = {
      {"{}\n", "data doesn't match schema.json: total: missing"},
      {"{} x", "data.json isn't valid JSON"},
      {R"({"total": 1, "total": 2})", "data.json isn't valid JSON"},
      {std::string(10000, '[') + std::string(10000, ']'), "data.json isn't valid JSON"},
      {std::string("{\"total\": 1}\0x", 14), "data.json isn't valid JSON"},
      {"{\"total\": \"\xc3\x28\"}", "dashboards/sales/data.json isn't UTF-8 text"},
      {R"({"total": "</script><!--"})",
       "data doesn't match schema.json: total: expected a number, got the text "
       "\"</script><!--\""},
  };
  for (const auto& c : cases) {
    put("data.json", c.data);
    EXPECT_EQ(data_error(), c.expected) << c.data.substr(0, 40);
  }
  // Valid data again, so the errors below can come only from the template, the schema or the name.
  put("data.json", R"({"total": 1})");

  // The template and schema limits and checks come first, in that order.
  std::string big(kTemplateMaxBytes, ' ');
  // One space over the limit. The size is reported even though the text has no <head> either.
  put("dashboard.html", big + " ");
  EXPECT_EQ(data_error(), "dashboards/sales/dashboard.html is too large");
  put("dashboard.html", "<p>");
  EXPECT_EQ(data_error(), "dashboard.html needs a <head> element");
  put("dashboard.html", kTemplate);
  put("schema.json", "{}");
  EXPECT_EQ(data_error(), "schema.json must have \"type\": \"object\" at the top");
  fs::remove(root_ / "dashboards" / "sales" / "schema.json");
  EXPECT_EQ(data_error(), "dashboards/sales/schema.json can't be found");
  // The reader checks the name itself and doesn't rely on a caller having used
  // check_dashboard_name.
  EXPECT_EQ(read_dashboard_data(root_.string(), "a/b").error().message, "not a dashboard name");
  EXPECT_EQ(read_dashboard_data(root_.string(), "..").error().message, "not a dashboard name");
}

TEST_F(DashboardFiles, FilesThatAreNotFiles) {
  // A link out of the project is not followed.
  const fs::path outside = root_.string() + "-outside.json";
  { std::ofstream(outside) << R"({"total": 1})"; }
  fs::remove(root_ / "dashboards" / "sales" / "data.json");
  // The link's target holds valid data, so following it would give "(read)".
  fs::create_symlink(outside, root_ / "dashboards" / "sales" / "data.json");
  EXPECT_EQ(data_error(), "dashboards/sales/data.json can't be found");
  // The file lies beside root_ and not in it, so TearDown wouldn't remove it.
  fs::remove(outside);
  fs::remove(root_ / "dashboards" / "sales" / "data.json");
  fs::create_directory(root_ / "dashboards" / "sales" / "data.json");
  // A folder named data.json must give an error; its wording isn't fixed here.
  EXPECT_NE(data_error(), "(read)");
}

TEST_F(DashboardFiles, RefreshFiles) {
  // Reads the files anew on each call, so a put() in between takes effect.
  const auto load = [&] { return load_refresh_files(root_.string(), "sales", nullptr); };
  const auto error_of = [&] {
    auto loaded = load();
    return loaded.ok() ? std::string("(loaded)") : loaded.error().message;
  };
  auto none = load();
  ASSERT_TRUE(none.ok());
  // A dashboard without a recipe can't be refreshed, which is an ordinary answer: ok with nothing
  // in it. A folder that doesn't exist is answered the same way.
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(load_refresh_files(root_.string(), "absent", nullptr)->has_value());

  // Once recipe.json exists, transform.py is required.
  put("recipe.json", R"([{"file": "reports/sales.csv"}])");
  EXPECT_EQ(error_of(), "dashboards/sales/transform.py can't be found");
  put("transform.py", " \n\t ");
  EXPECT_EQ(error_of(), "transform must not be empty");
  put("transform.py", "  print(1)\n");
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  // Blank text counts as empty, but text with content keeps its leading spaces and its final
  // newline, which matter in Python.
  EXPECT_EQ((*loaded)->transform, "  print(1)\n");
  ASSERT_EQ((*loaded)->recipe.size(), 1u);
  put("transform.py", std::string(kSmallFileMaxBytes + 1, 'x'));
  EXPECT_EQ(error_of(), "dashboards/sales/transform.py is too large");
  // A good transform again, so what follows is about the recipe.
  put("transform.py", "print(1)");

  // Errors in a recipe name the file and count steps from 1. The last text is one byte over the
  // limit and just spaces, yet it is reported as too large and not as invalid JSON, so the size is
  // looked at first.
  const std::pair<std::string, std::string> recipes[] = {
      {R"([{"file": "../secret.txt"}])",
       "dashboards/sales/recipe.json: recipe step 1: ../secret.txt must be a relative path "
       "inside the project"},
      {R"([{"tool": "run_python", "args": {}, "save_as": "x"}])",
       "dashboards/sales/recipe.json: recipe step 1: a recipe can only use read tools "
       "(list_files, search_files, read_file, read_xlsx, read_docx, read_pdf, "
       "calendar_list_events, email_search, email_read_thread), not run_python"},
      {"[", "dashboards/sales/recipe.json: recipe isn't valid JSON"},
      {std::string(kSmallFileMaxBytes + 1, ' '), "dashboards/sales/recipe.json is too large"},
  };
  for (const auto& [recipe, expected] : recipes) {
    put("recipe.json", recipe);
    EXPECT_EQ(error_of(), expected) << recipe.substr(0, 60);
  }
}

}  // namespace
}  // namespace qm::tools::dashboard::folder_test
