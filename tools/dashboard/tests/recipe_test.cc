// recipe.json's checks with every refusal sentence, and the date tokens on
// fixed dates: week, month and year starts, month ends and a leap day.
#include "tools/dashboard/recipe.h"

#include <gtest/gtest.h>

namespace qm::tools::dashboard::recipe_test {
namespace {

using namespace std::chrono;

// Tables of inputs are checked against the exact text that parsing, date expansion and truncation
// give back. The small helpers build recipe JSON and fold a result into one string, with a mark
// that tells success from failure, so both kinds fit in one table. This predicate is handed to
// parse_recipe and admits one tool beyond the built-in read tools: notion_search parses because of
// it, while web_search is refused.
bool notion_reads(std::string_view tool) { return tool == "notion_search"; }

// A recipe that parses gives "(parsed N)" with its number of steps, which can't be mistaken for a
// refusal sentence.
std::string recipe_error(const std::string& text) {
  auto parsed = parse_recipe(text, notion_reads);
  return parsed.ok() ? "(parsed " + std::to_string(parsed->size()) + ")" : parsed.error().message;
}

// Builds that many file steps, f0.csv, f1.csv and so on. The names differ because two steps with
// the same file name would be refused before the count could be tested.
std::string steps(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    out += (i > 0 ? "," : "") + std::string(R"({"file": "f)") + std::to_string(i) + R"(.csv"})";
  }
  return out + "]";
}

// `args` is pasted in as raw JSON, so a case can pass "[]" to get the wrong type. Nothing is
// escaped, so a backslash in `args` must already be doubled for JSON.
std::string tool_step(const std::string& tool, const std::string& args,
                      const std::string& save_as) {
  return R"([{"tool": ")" + tool + R"(", "args": )" + args + R"(, "save_as": ")" + save_as +
         R"("}])";
}

TEST(DashboardRecipeParse, Refusals) {
  // Follows the path as the recipe gave it. For an empty path nothing stands before it, which
  // leaves two spaces in the expected text.
  const std::string outside = " must be a relative path inside the project";
  const std::string sandbox = " can't be put in the sandbox; rename the file";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Limits are tested on both sides: 12 steps pass and 13 fail, a save_as of 40 letters passes and
  // 41 fails. Clashes are judged on the name in the sandbox, so a/data.xlsx and b/data.xlsx
  // collide, as do x.json and a save_as of x. Repeated keys and 10000 nested lists are refused as
  // invalid JSON. The explicit length 22 keeps the 19 bytes of the recipe, the zero byte and the
  // "[]" after it, which a plain literal would lose.
  const Case cases[] = {
      {steps(1), "(parsed 1)"},
      {steps(12), "(parsed 12)"},
      {"[]", "recipe must have 1 to 12 steps"},
      {steps(13), "recipe must have 1 to 12 steps"},
      {"{}", "recipe must be a JSON list of steps"},
      {"[1]", "recipe step 1 must be an object"},
      {"[{}]", "recipe step 1 needs \"tool\" or \"file\""},
      {R"([{"file": "a.csv", "save_as": "a"}])", "recipe step 1: a file step has only \"file\""},
      {R"([{"file": 3}])", "recipe step 1: \"file\" must be a project path"},
      {R"([{"file": "../secret.txt"}])", "recipe step 1: ../secret.txt" + outside},
      {R"([{"file": "/etc/passwd"}])", "recipe step 1: /etc/passwd" + outside},
      {R"([{"file": ""}])", "recipe step 1: " + outside},
      {R"([{"file": "reports/"}])", "recipe step 1: " + sandbox},
      {R"([{"file": "reports\\sales.xlsx"}])", "recipe step 1: reports\\sales.xlsx" + sandbox},
      {R"([{"file": "a/data.xlsx"}, {"file": "b/data.xlsx"}])",
       "recipe step 2: two steps would both write /inputs/data.xlsx"},
      {R"([{"file": "x.json"}, {"tool": "read_file", "args": {}, "save_as": "x"}])",
       "recipe step 2: two steps would both write /inputs/x.json"},
      {R"([{"tool": "read_file", "args": {}, "save_as": "x", "extra": 1, "b": 2}])",
       "recipe step 1 has \"b\"; a tool step has tool, args and save_as"},
      {R"([{"tool": 3, "args": {}, "save_as": "x"}])", "recipe step 1 needs \"tool\" or \"file\""},
      {tool_step("web_search", "{}", "x"),
       "recipe step 1: a recipe can only use read tools (list_files, search_files, read_file, "
       "read_xlsx, read_docx, read_pdf, calendar_list_events, email_search, email_read_thread), "
       "not web_search"},
      {tool_step("notion_search", "{}", "x"), "(parsed 1)"},
      {R"([{"tool": "read_file", "save_as": "x"}])",
       "recipe step 1 needs \"args\", the tool's arguments"},
      {tool_step("read_file", "[]", "x"), "recipe step 1 needs \"args\", the tool's arguments"},
      {tool_step("read_file", R"({"path": "../secret.txt"})", "x"),
       "recipe step 1: ../secret.txt" + outside},
      {tool_step("read_file", R"({"path": "./a.txt"})", "x"), "recipe step 1: ./a.txt" + outside},
      {tool_step("read_file", R"({"path": "/a.txt"})", "x"), "recipe step 1: /a.txt" + outside},
      {tool_step("read_file", R"({"path": "C:\\a.txt"})", "x"),
       "recipe step 1: C:\\a.txt" + outside},
      {tool_step("read_file", R"({"path": "a//b.txt"})", "x"), "(parsed 1)"},
      {tool_step("read_file", R"({"path": 7})", "x"), "(parsed 1)"},
      {tool_step("email_search", R"({"after": ["{{yesterday}}"]})", "x"),
       "recipe step 1: {{yesterday}} isn't a date token; use {{today}}, {{start_of_week}}, "
       "{{start_of_month}}, {{start_of_year}} or {{days_ago:N}}"},
      {tool_step("read_file", "{}", "Sales"),
       "recipe step 1 needs \"save_as\": 1 to 40 lower-case letters, digits and underscores, "
       "starting with a letter"},
      {tool_step("read_file", "{}", "1st"),
       "recipe step 1 needs \"save_as\": 1 to 40 lower-case letters, digits and underscores, "
       "starting with a letter"},
      {tool_step("read_file", "{}", std::string(41, 'a')),
       "recipe step 1 needs \"save_as\": 1 to 40 lower-case letters, digits and underscores, "
       "starting with a letter"},
      {tool_step("read_file", "{}", std::string(40, 'a')), "(parsed 1)"},
      {tool_step("read_file", "{}", "s"), "(parsed 1)"},
      {R"([{"file": "a.csv", "file": "b.csv"}])", "recipe isn't valid JSON"},
      {std::string(10000, '[') + std::string(10000, ']'), "recipe isn't valid JSON"},
      {std::string("[{\"file\": \"a.csv\"}]\0[]", 22), "recipe isn't valid JSON"},
      {"[{\"file\": \"a\xff.csv\"}]", "recipe isn't valid JSON"},
  };
  // The input shown on failure is cut to 100 bytes, since the nested lists alone are 20000.
  for (const auto& c : cases) EXPECT_EQ(recipe_error(c.text), c.expected) << c.text.substr(0, 100);

  std::string padded = steps(1);
  // Trailing spaces are valid JSON whitespace, so the text reaches exactly kRecipeMaxBytes and
  // still parses; one more space goes over.
  padded.resize(kRecipeMaxBytes, ' ');
  EXPECT_EQ(recipe_error(padded), "(parsed 1)");
  EXPECT_EQ(recipe_error(padded + " "), "recipe exceeds 64 KB");

  // Parsing checks the tokens but leaves them in place, so a stored recipe gets new dates each
  // time it is run.
  auto kept = parse_recipe(tool_step("email_search", R"({"q": "since {{days_ago:7}}"})", "mail"),
                           notion_reads);
  ASSERT_TRUE(kept.ok());
  const auto& step = std::get<RecipeToolStep>((*kept)[0]);
  EXPECT_EQ(step.arguments, (Json{{"q", "since {{days_ago:7}}"}}));
  // The same wording that run failures put in brackets after the step number.
  EXPECT_EQ(step_description((*kept)[0]), "email_search");
  EXPECT_EQ(step_description(RecipeStep{RecipeFileStep{"a/b.csv"}}), "the file a/b.csv");
}

// Errors start with "! ", which sets them apart from a text that was returned unchanged.
std::string expanded(const std::string& text, year_month_day today) {
  auto out = expand_date_tokens(Json(text), today);
  return out.ok() ? out->get<std::string>() : "! " + out.error();
}

TEST(DashboardDateTokens, OnFixedDates) {
  // 2026-03-05 is a Thursday and weeks start on Monday, so its week starts on 2026-03-02.
  const year_month_day thursday = 2026y / March / 5;
  struct Case {
    std::string text;
    year_month_day today;
    std::string expected;
  };
  // A text has three possible ends. Known tokens are replaced, spaces inside the braces included.
  // Text that doesn't have a token's form, such as {{Today}} or a six-digit count, stays as it is.
  // Text with the form but an unknown name or an unaccepted number is an error that names the
  // first one: 3660 days pass, 5000 don't. Sunday 2026-03-01 still belongs to the week of
  // 2026-02-23, and one day before 2024-03-01 is the leap day.
  const Case cases[] = {
      {"{{today}}", thursday, "2026-03-05"},
      {"{{start_of_week}}", thursday, "2026-03-02"},
      {"{{start_of_week}}", 2026y / March / 2, "2026-03-02"},
      {"{{start_of_week}}", 2026y / March / 1, "2026-02-23"},
      {"{{start_of_month}}", thursday, "2026-03-01"},
      {"{{start_of_year}}", thursday, "2026-01-01"},
      {"{{ days_ago : 7 }}", thursday, "2026-02-26"},
      {"{{days_ago:0}}", thursday, "2026-03-05"},
      {"{{days_ago:1}}", 2024y / March / 1, "2024-02-29"},
      {"{{days_ago:1}}", 2025y / March / 1, "2025-02-28"},
      {"{{days_ago:1}}", 2026y / January / 1, "2025-12-31"},
      {"{{days_ago:31}}", 2026y / May / 31, "2026-04-30"},
      {"{{days_ago:3660}}", thursday, "2016-02-26"},
      {"{{start_of_week}}", 2024y / March / 3, "2024-02-26"},
      {"from {{start_of_month}} to {{today}}", thursday, "from 2026-03-01 to 2026-03-05"},
      {"{{Today}}", thursday, "{{Today}}"},
      {"{{today}", thursday, "{{today}"},
      {"{{days_ago:123456}}", thursday, "{{days_ago:123456}}"},
      {"{{{today}}}", thursday, "{2026-03-05}"},
      {"no tokens", thursday, "no tokens"},
      {"{{yesterday}} and {{days_ago:5000}}", thursday,
       "! {{yesterday}} isn't a date token; use {{today}}, {{start_of_week}}, {{start_of_month}}, "
       "{{start_of_year}} or {{days_ago:N}}"},
      {"{{days_ago:5000}} and {{ yesterday }}", thursday,
       "! {{days_ago:5000}} isn't a date token; use {{today}}, {{start_of_week}}, "
       "{{start_of_month}}, {{start_of_year}} or {{days_ago:N}}"},
      {"{{today:1}}", thursday,
       "! {{today:1}} isn't a date token; use {{today}}, {{start_of_week}}, {{start_of_month}}, "
       "{{start_of_year}} or {{days_ago:N}}"},
      {"{{days_ago}}", thursday,
       "! {{days_ago}} isn't a date token; use {{today}}, {{start_of_week}}, {{start_of_month}}, "
       "{{start_of_year}} or {{days_ago:N}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expanded(c.text, c.today), c.expected) << c.text;

  // Strings are expanded at any depth, in lists and objects alike, but object keys are not, and
  // null and true pass through.
  auto nested = expand_date_tokens(
      Json::parse(
          R"({"{{today}}": [1, ["{{today}}"], null, true], "b": {"c": "{{start_of_year}}"}})"),
      thursday);
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(
      *nested,
      Json::parse(R"({"{{today}}": [1, ["2026-03-05"], null, true], "b": {"c": "2026-01-01"}})"));
}

TEST(DashboardDateTokens, TruncateText) {
  const std::string three_hundred(300, 'a');
  EXPECT_EQ(truncate_text(three_hundred, 300), three_hundred);
  // The ellipsis comes on top of the limit, so 301 characters cut to 300 give 301 again.
  EXPECT_EQ(truncate_text(three_hundred + "b", 300), three_hundred + "…");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, so a cut at 2 bytes would
  // split it. For the same reason "héllo", 6 bytes long, fits a limit of 5.
  EXPECT_EQ(truncate_text("héllo", 2), "hé…");
  EXPECT_EQ(truncate_text("héllo", 5), "héllo");
}

}  // namespace
}  // namespace qm::tools::dashboard::recipe_test
