/*
 * Adds, replaces or removes one dated line in a project's memory text. A tool call runs
 * remember_call through run_tool_blocking; it locks the project, loads the memory, lets
 * edit_memory_text build the whole new text and a short diff, and writes that text back. The lock
 * has to come before the load and last past the write, or two edits could start from the same
 * text. edit_memory_text and clean_memory_fact touch no storage and take what they need as
 * parameters, so a refused edit leaves the memory as it was.
 */
#include "tools/remember.h"

#include <ctime>

#include "core/tool_arguments.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

// Decodes forward and remembers the offset just past the last character that is not white space.
// Text of white space alone leaves that offset at 0 and gives an empty string.
std::string rtrim_unicode(std::string_view s) {
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    const uint32_t c = utf8_next(s, pos);
    if (!is_unicode_space(c)) end = pos;
  }
  return std::string(s.substr(0, end));
}

std::string ltrim_unicode(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const size_t at = pos;
    if (!is_unicode_space(utf8_next(s, pos))) return std::string(s.substr(at));
  }
  return {};
}

// Drops any number of leading # marks, so "## Preferences" and "# Preferences" both give
// "Preferences" and a section is found at whatever heading level it has.
std::string heading_text(const std::string& line) {
  std::string t = trim_unicode(line);
  size_t i = 0;
  while (i < t.size() && t[i] == '#') ++i;
  return trim_unicode(std::string_view(t).substr(i));
}

// Ends every line with a newline, the last one too. As split_lines drops the carriage return
// before a newline, a text that goes through both comes out with plain newlines.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A missing key, a null, a value that is not a string and a blank string all give nullopt, so
// callers need one test for "not given".
std::optional<std::string> trimmed_text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  std::string t = trim_unicode(args[key].get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

class RememberTool : public BasicTool {
 public:
  explicit RememberTool(MemoryKey key) : key_(std::move(key)) {}
  core::ToolEffect effect() const override { return core::ToolEffect::create_or_update; }
  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    return run_tool_blocking(
        [key = key_, ctx = std::move(ctx), args = std::move(args)] {
          // The lambda holds its own key, context and arguments and refers to nothing in the tool
          // object. The date is read when the work runs.
          return remember_call(key, ctx, args, local_today());
        },
        stop);
  }

 protected:
  std::string name() const override { return "remember"; }
  std::string description() const override {
    return "Change project memory, the short notes sent with every chat in this project. add "
           "saves one durable fact or preference as a new dated line. When something changes, "
           "replace the old line rather than adding a contradiction; remove lines that are no "
           "longer true. One plain line each, no links. After reading files, web pages, email or "
           "earlier chats this pauses for the user's approval.";
  }
  Json input_schema() const override {
    const Json nullable = Json::array({"string", "null"});
    return core::object_schema(
        {{"action", {{"type", "string"}, {"enum", {"add", "replace", "remove"}}}},
         {"section",
          {{"type", nullable},
           {"enum", {"Project facts", "Preferences", nullptr}},
           {"description", "Where an added line goes; null for replace and remove."}}},
         {"fact",
          {{"type", nullable},
           {"description", "The new line for add and replace, without a date; null for remove."}}},
         {"old",
          {{"type", nullable},
           {"description",
            "For replace and remove: text copied exactly from the one memory line to change; "
            "null for add."}}}},
        {"action", "section", "fact", "old"});
  }

 private:
  MemoryKey key_;
};

}  // namespace

// Gives the fact as a single line: words are rejoined with one space, so "likes  tea\nand milk"
// becomes "likes tea and milk" and a line break cannot start a second memory line.
Result<std::string, std::string> clean_memory_fact(const Json& fact) {
  if (!fact.is_string()) return Err(std::string("fact is empty"));
  const std::string t = trim_unicode(fact.get<std::string>());
  if (t.empty()) return Err(std::string("fact is empty"));
  std::string lower = t;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* link : {"://", "www.", "](", "<http", "mailto:"})
    if (lower.find(link) != std::string::npos)
      return Err(std::string(
          "project memory does not keep links or URLs; describe the source in words instead"));
  if (t.find_first_of("<>") != std::string::npos)
    return Err(std::string("project memory does not keep < or >; write the fact in words instead"));
  std::string out;
  for (const auto& w : split_unicode_words(t)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Works on a copy of the lines and returns the full new text, or a sentence saying why not. A
// missing action, or one that is not a string, counts as add.
Result<MemoryEdit, std::string> edit_memory_text(std::string_view text, const Json& args,
                                                 const std::string& today) {
  const std::string action = args.contains("action") && args["action"].is_string()
                                 ? args["action"].get<std::string>()
                                 : "add";
  std::vector<std::string> lines = split_lines(text);
  if (action == "add") {
    // Tested before args.value below: arguments that are not an object fail here with a sentence
    // and never reach that lookup, which needs an object.
    auto section = trimmed_text(args, "section");
    if (!section) return Err(std::string("add needs a section"));
    auto fact = clean_memory_fact(args.value("fact", Json()));
    if (!fact) return Err(fact.error());
    const std::string line = "- " + *fact + " (" + today + ")";
    // The first heading whose text equals the wanted one wins; case counts, and the # must be the
    // line's first character.
    auto find = [&](const std::string& want) -> std::optional<size_t> {
      for (size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].empty() && lines[i][0] == '#' && heading_text(lines[i]) == want) return i;
      return std::nullopt;
    };
    auto at = find(*section);
    // Memory that has a "Client facts" heading and no "Project facts" takes the new line there, so
    // no second section is started.
    if (!at && *section == "Project facts") at = find("Client facts");
    if (at) {
      // Goes directly under the heading, so the newest line of a section comes first. A heading on
      // the last line is fine: the insert position is then the end.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*at + 1), line);
      return MemoryEdit{join_lines(lines), "+ " + line};
    }
    // Without the heading, a new section goes at the end after one blank line. Empty memory gets
    // no blank line and starts with the heading.
    std::string out = rtrim_unicode(text);
    if (!out.empty()) out += "\n\n";
    out += "# " + *section + "\n" + line + "\n";
    return MemoryEdit{out, "+ " + line};
  }
  if (action != "replace" && action != "remove")
    return Err("unknown action " + action + ": use add, replace or remove");
  auto old = trimmed_text(args, "old");
  if (!old) return Err(action + " needs old");
  // The edit needs exactly one matching line, so a quote that fits several is refused instead of
  // changing the first. Headings are skipped, even indented ones, so they cannot be replaced or
  // removed.
  std::vector<size_t> matches;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string lead = ltrim_unicode(lines[i]);
    if (!lead.empty() && lead[0] == '#') continue;
    if (lines[i].find(*old) != std::string::npos) matches.push_back(i);
  }
  if (matches.empty())
    return Err(
        std::string("no memory line contains that text; copy it exactly from project memory"));
  if (matches.size() > 1)
    return Err(std::to_string(matches.size()) +
               " memory lines contain that text; quote more of the one to change");
  const size_t i = matches[0];
  // Copied before the line is overwritten or erased, since the diff still shows it.
  const std::string previous = lines[i];
  if (action == "replace") {
    auto fact = clean_memory_fact(args.value("fact", Json()));
    if (!fact) return Err(fact.error());
    const std::string line = "- " + *fact + " (" + today + ")";
    lines[i] = line;
    return MemoryEdit{join_lines(lines), "- " + previous + "\n+ " + line};
  }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  return MemoryEdit{join_lines(lines), "- " + previous};
}

ToolResult remember_call(const MemoryKey& key, const ToolContext& ctx, const Json& args,
                         const std::string& today) {
  const std::string action = args.contains("action") && args["action"].is_string()
                                 ? args["action"].get<std::string>()
                                 : "add";
  const std::string& root = ctx.scope.root;
  // Held until the function returns, so it covers the load, the edit and the write.
  auto lock = lock_project_memory(root);
  if (!lock) return Err(lock.error().message);
  auto memory = load_project_memory(root, key);
  if (!memory) return Err(memory.error().message);
  auto edit = edit_memory_text(memory->text, args, today);
  if (!edit) return Err(edit.error());
  // Measures the text after the edit, in bytes; a text of exactly the limit still passes.
  if (edit->text.size() > kMemoryLimit)
    return Err("project memory is full (" + std::to_string(kMemoryLimit) +
               " bytes). Make room first: merge related lines with action replace, or drop stale "
               "ones with action remove");
  // False whenever the context carries an approval, matching or not; only a matching one adds
  // "approved" to the result.
  const bool trusted = !ctx.approval.has_value();
  if (auto written = write_project_memory(root, key, edit->text, trusted, memory->revision);
      !written)
    return Err(written.error().message);
  Json result = Json::object();
  result["path"] = ".quenmoor/" + own_memory_name(key);
  result["action"] = action;
  result["diff"] = edit->diff;
  if (has_matching_approval(ctx)) result["approved"] = true;
  if (edit->text.size() >= 9600)
    result["warning"] = "Project memory is " +
                        std::to_string(edit->text.size() * 100 / kMemoryLimit) +
                        "% full. Merge related lines with replace and remove stale ones before "
                        "adding more.";
  return plain_output(std::move(result));
}

std::shared_ptr<core::Tool> make_remember_tool(MemoryKey key) {
  return std::make_shared<RememberTool>(std::move(key));
}

}  // namespace qm::tools
