/*
 * Parses and validates a dashboard's refresh recipe, a JSON list whose steps either bring in a
 * project file or call a read-only tool and save its answer. It also expands the date tokens that
 * tool arguments may hold, such as {{today}}. Parsing tries the expansion once to find bad tokens
 * but keeps the arguments unexpanded, so the dates can be worked out afresh later. Text that
 * doesn't have the shape of a token passes through as written, while a well-formed token with an
 * unknown name or a wrong number is an error.
 */
#include "tools/dashboard/recipe.h"

#include <array>
#include <cstdio>
#include <optional>

#include "base/strict_json.h"
#include "base/unicode.h"
#include "tools/building_blocks_workbook.h"
#include "tools/paths.h"
#include "wasm-exec/python.h"

namespace qm::tools::dashboard {
namespace {

// parse_recipe lists the same names by hand in its error message, so change both together. The 9
// has to match the list: a spare entry would be an empty name, and a step with an empty tool name
// would then pass.
constexpr std::array<std::string_view, 9> kRefreshReadTools = {
    "list_files", "search_files",         "read_file",    "read_xlsx",        "read_docx",
    "read_pdf",   "calendar_list_events", "email_search", "email_read_thread"};
constexpr unsigned kMaxDaysAgo = 3660;

// Month and day are padded to two digits, so month 3 and day 7 end the text in 03-07.
std::string recipe_date_text(std::chrono::year_month_day date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

// A relative path whose components are all plain names.
bool is_relative_project_path(std::string_view path) {
  if (path.empty()) return false;
  const auto components = split_path(path);
  if (components.empty()) return false;
  for (const auto& component : components) {
    if (component.kind != ComponentKind::normal) return false;
  }
  return true;
}

// The first character has to be a letter, so q1_sales passes while 1st and _x don't. Hyphens
// aren't allowed, unlike in dashboard names.
bool is_save_as_name(const std::string& name) {
  if (name.empty() || name.size() > 40 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Steps i over one white-space character of whatever byte length, and leaves i alone when there is
// none, so the callers can loop on it.
bool is_token_space(std::string_view text, size_t& i) {
  if (i >= text.size()) return false;
  size_t next = i;
  if (!unicode::is_white_space(unicode::next(text, next))) return false;
  i = next;
  return true;
}

// end is the offset just past the closing braces. number stays empty when the token has no colon
// part, which token_date tells apart from a 0.
struct TokenMatch {
  size_t end = 0;
  std::string name;
  std::optional<unsigned> number;
};

// The token "{{ name [: digits] }}" starting at `start`, if one does.
std::optional<TokenMatch> match_token(std::string_view text, size_t start) {
  if (text.substr(start, 2) != "{{") return std::nullopt;
  size_t i = start + 2;
  while (is_token_space(text, i)) {
  }
  TokenMatch match;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_')) {
    match.name += text[i++];
  }
  if (match.name.empty()) return std::nullopt;
  // The number part is optional; when it does not read whole, the token
  // may still end right after the name.
  size_t j = i;
  while (is_token_space(text, j)) {
  }
  if (j < text.size() && text[j] == ':') {
    ++j;
    while (is_token_space(text, j)) {
    }
    unsigned number = 0;
    size_t digits = 0;
    // Five digits at most keep number far from overflow. A sixth digit stands where the closing
    // braces should be, so {{days_ago:123456}} is no token and stays as text, while
    // {{days_ago:99999}} is one and is refused later as too large.
    while (j < text.size() && digits < 5 && text[j] >= '0' && text[j] <= '9') {
      number = number * 10 + static_cast<unsigned>(text[j++] - '0');
      ++digits;
    }
    if (digits > 0) {
      while (is_token_space(text, j)) {
      }
      if (text.substr(j, 2) == "}}") {
        match.number = number;
        match.end = j + 2;
        return match;
      }
    }
  }
  // This succeeds only for a token without a colon, since i would otherwise stop at the colon.
  // {{today:x}} therefore isn't a token.
  while (is_token_space(text, i)) {
  }
  if (text.substr(i, 2) != "}}") return std::nullopt;
  match.end = i + 2;
  return match;
}

// Gives nothing for an unknown name, for days_ago without a number or beyond the limit, and for a
// number on any other token. Whether it gives a date depends on the token alone, never on today.
std::optional<std::chrono::year_month_day> token_date(const TokenMatch& token,
                                                      std::chrono::year_month_day today) {
  using namespace std::chrono;
  if (token.name == "days_ago") {
    if (!token.number || *token.number > kMaxDaysAgo) return std::nullopt;
    // Going through sys_days makes the subtraction cross months and years correctly: one day
    // before the first of March is the last day of February, leap year or not.
    return year_month_day{sys_days(today) - days(*token.number)};
  }
  if (token.number) return std::nullopt;
  if (token.name == "today") return today;
  if (token.name == "start_of_week") {
    const sys_days day(today);
    // The difference of two weekdays is always 0 to 6 days, so a Monday gives itself and a Sunday
    // goes back 6 days to the Monday before it.
    return year_month_day{day - (weekday(day) - Monday)};
  }
  if (token.name == "start_of_month") return today.year() / today.month() / 1;
  if (token.name == "start_of_year") return today.year() / January / 1;
  return std::nullopt;
}

Result<Json, std::string> expand_in_text(const std::string& text,
                                         std::chrono::year_month_day today) {
  std::string out;
  std::optional<std::string> invalid;
  size_t i = 0;
  bool changed = false;
  while (i < text.size()) {
    const size_t open = text.find("{{", i);
    if (open == std::string::npos) break;
    // Matches do not overlap; a "{{" that starts none moves on by one byte.
    auto token = match_token(text, open);
    // Only one brace is passed over, so in {{{today}} the first brace is kept and the token
    // starting at the second is still found.
    if (!token) {
      out.append(text, i, open + 1 - i);
      i = open + 1;
      continue;
    }
    changed = true;
    out.append(text, i, open - i);
    if (auto date = token_date(*token, today)) {
      out += recipe_date_text(*date);
    } else if (!invalid) {
      // Only the first bad token is kept, exactly as written, for the error message; the text
      // built so far is dropped in that case.
      invalid = text.substr(open, token->end - open);
    }
    i = token->end;
  }
  if (invalid) {
    return Err(*invalid +
               " isn't a date token; use {{today}}, {{start_of_week}}, {{start_of_month}}, "
               "{{start_of_year}} or {{days_ago:N}}");
  }
  // With no token found, out may lack the end of the text, so the original is returned instead.
  if (!changed) return Json(text);
  out.append(text, i, std::string::npos);
  return Json(std::move(out));
}

Error step_error(const std::string& label, const std::string& message) {
  return Error::plain(label + message);
}

}  // namespace

// An empty notion_fit adds no tools, which leaves only the fixed list.
bool is_refresh_read_tool(std::string_view tool, const NotionToolFit& notion_fit) {
  for (auto read_tool : kRefreshReadTools) {
    if (tool == read_tool) return true;
  }
  return notion_fit && notion_fit(tool);
}

// Works through nested lists and objects by handing itself to the two helpers. Numbers, booleans
// and null come back unchanged, as only strings can hold tokens.
Result<Json, std::string> expand_date_tokens(const Json& value, std::chrono::year_month_day today) {
  if (value.is_string()) return expand_in_text(value.get_ref<const std::string&>(), today);
  if (value.is_array()) return expand_dates_in_array(value, today, expand_date_tokens);
  if (value.is_object()) return expand_dates_in_object(value, today, expand_date_tokens);
  return value;
}

// Stops at the first fault and names the step, counting from 1 in the messages. A recipe that is
// returned has had each step checked for its kind, its fields and an input name no other step
// uses.
Result<Recipe, Error> parse_recipe(std::string_view text, const NotionToolFit& notion_fit) {
  if (text.size() > kRecipeMaxBytes) return Err(Error::plain("recipe exceeds 64 KB"));
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    Error error = Error::plain("recipe isn't valid JSON");
    error.cause = parsed.error().message;
    return Err(std::move(error));
  }
  const Json& steps = *parsed;
  if (!steps.is_array()) return Err(Error::plain("recipe must be a JSON list of steps"));
  if (steps.empty() || steps.size() > kRecipeMaxSteps) {
    return Err(Error::plain("recipe must have 1 to 12 steps"));
  }
  Recipe recipe;
  std::vector<std::string> input_names;
  for (size_t index = 0; index < steps.size(); ++index) {
    const Json& element = steps[index];
    const std::string label = "recipe step " + std::to_string(index + 1);
    if (!element.is_object()) return Err(step_error(label, " must be an object"));
    RecipeStep step;
    // The presence of "file" alone decides the kind, so a step with both "file" and "tool" is
    // refused as a file step with extra members.
    if (element.contains("file")) {
      if (element.size() != 1) return Err(step_error(label, ": a file step has only \"file\""));
      const Json& file = element["file"];
      if (!file.is_string()) return Err(step_error(label, ": \"file\" must be a project path"));
      const std::string& path = file.get_ref<const std::string&>();
      if (!is_relative_project_path(path)) {
        return Err(step_error(label, ": " + path + " must be a relative path inside the project"));
      }
      step = RecipeFileStep{path};
    } else {
      for (const auto& [key, unused] : element.items()) {
        (void)unused;
        // Unknown members are refused rather than ignored, so a misspelt key is reported by name.
        if (key != "tool" && key != "args" && key != "save_as") {
          return Err(
              step_error(label, " has \"" + key + "\"; a tool step has tool, args and save_as"));
        }
      }
      const auto tool = element.find("tool");
      if (tool == element.end() || !tool->is_string()) {
        return Err(step_error(label, " needs \"tool\" or \"file\""));
      }
      const std::string& tool_name = tool->get_ref<const std::string&>();
      if (!is_refresh_read_tool(tool_name, notion_fit)) {
        return Err(step_error(label,
                              ": a recipe can only use read tools (list_files, search_files, "
                              "read_file, read_xlsx, read_docx, read_pdf, calendar_list_events, "
                              "email_search, email_read_thread), not " +
                                  tool_name));
      }
      const auto args = element.find("args");
      if (args == element.end() || !args->is_object()) {
        return Err(step_error(label, " needs \"args\", the tool's arguments"));
      }
      // A path argument isn't required, since not every tool takes one, but when it is text it
      // follows the same rule as a file step.
      if (const auto path = args->find("path"); path != args->end() && path->is_string()) {
        if (!is_relative_project_path(path->get_ref<const std::string&>())) {
          return Err(step_error(label, ": " + path->get<std::string>() +
                                           " must be a relative path inside the project"));
        }
      }
      using namespace std::chrono;
      // A trial run whose result is dropped. Any date would do, because whether a token is valid
      // doesn't depend on the day, and the step below stores the arguments with their tokens
      // intact.
      if (auto expanded = expand_date_tokens(*args, year(1970) / January / 1); !expanded) {
        return Err(step_error(label, ": " + expanded.error()));
      }
      const auto save_as = element.find("save_as");
      if (save_as == element.end() || !save_as->is_string() ||
          !is_save_as_name(save_as->get<std::string>())) {
        return Err(step_error(label,
                              " needs \"save_as\": 1 to 40 lower-case letters, digits and "
                              "underscores, starting with a letter"));
      }
      step = RecipeToolStep{tool_name, *args, save_as->get<std::string>()};
    }
    const std::string input = recipe_input_name(step);
    if (!wasm::is_sandbox_file_name(input)) {
      return Err(step_error(label, ": " + input + " can't be put in the sandbox; rename the file"));
    }
    // Each step's input lands in /inputs under this name, so with two equal names one step's
    // result would replace the other's. A plain search is enough for so few steps.
    for (const auto& earlier : input_names) {
      if (earlier == input) {
        return Err(step_error(label, ": two steps would both write /inputs/" + input));
      }
    }
    input_names.push_back(input);
    recipe.push_back(std::move(step));
  }
  return recipe;
}

// Cuts between characters, never inside a multi-byte one. The ellipsis comes on top of the limit:
// abcde with max_chars 3 gives abc…, four characters in all.
std::string truncate_text(std::string_view text, size_t max_chars) {
  if (unicode::count_chars(text) <= max_chars) return std::string(text);
  return std::string(text.substr(0, unicode::offset_of_char(text, max_chars))) + "…";
}

std::string step_description(const RecipeStep& step) {
  if (const auto* file = std::get_if<RecipeFileStep>(&step)) return "the file " + file->path;
  return std::get<RecipeToolStep>(step).tool;
}

}  // namespace qm::tools::dashboard
