/*
 * Turns a failed read of project.json into a sentence the user can act on.
 * damaged_settings_sentence picks out the errors it applies to and names the file, and
 * what_is_wrong translates the reader's cause by matching its wording. The two are therefore tied
 * to the exact phrases the reader produces: a reworded cause falls through to the general sentence
 * with the raw text in brackets.
 */
#include "desktop/projects/settings_damage.h"

#include <array>
#include <optional>
#include <utility>

#include "tools/paths.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kUnreadable = "the project's settings can't be read";

// What each member of the record holds, as the reader expects it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kKinds = {{
    {"schema_version", "a whole number"},
    {"id", "the project's id"},
    {"title", "text"},
    {"created_by", "text"},
    {"folders", "a list of folders"},
    {"color", "text"},
    {"name", "text"},
    {"path", "text"},
    {"writable", "true or false"},
}};

// The name between the backquotes after `prefix`, when `reason` is that.
std::optional<std::string> member_after(std::string_view reason, std::string_view prefix) {
  if (reason.substr(0, prefix.size()) != prefix) return std::nullopt;
  reason.remove_prefix(prefix.size());
  // The length test matters for a lone backquote, which is both first and last character and would
  // make the size below wrap around.
  if (reason.size() < 2 || reason.front() != '`' || reason.back() != '`') return std::nullopt;
  return std::string(reason.substr(1, reason.size() - 2));
}

std::string in_quotes(const std::string& member) { return "\u201c" + member + "\u201d"; }

}  // namespace

// Tries the specific phrases before the general ones. "invalid type for `color`" gives: its
// “color” isn't text. A member absent from kKinds is still named, but only as holding the wrong
// kind of value.
std::string what_is_wrong(std::string_view reason) {
  if (auto m = member_after(reason, "invalid type for ")) {
    for (const auto& [name, kind] : kKinds)
      if (*m == name) return "its " + in_quotes(*m) + " isn't " + std::string(kind);
    return "its " + in_quotes(*m) + " holds the wrong kind of value";
  }
  if (auto m = member_after(reason, "invalid value for "))
    return "its " + in_quotes(*m) + " holds a value Quenmoor can't use";
  if (auto m = member_after(reason, "missing field "))
    return "its " + in_quotes(*m) + " is missing";
  if (auto m = member_after(reason, "duplicate field "))
    return "it names " + in_quotes(*m) + " twice";
  // Has no backquotes, so member_after has already declined it despite the shared prefix.
  if (reason == "invalid type for a linked folder")
    return "one of its folders isn't a folder's record";
  // 13 is the length of "invalid type:". The colon sets a wrong type for the whole record apart
  // from the "invalid type for" phrases above.
  if (reason.substr(0, 13) == "invalid type:") return "it doesn't hold a project's record";
  if (reason.find(" line ") != std::string_view::npos &&
      reason.find("column") != std::string_view::npos)
    return "it isn't valid JSON (" + std::string(reason) + ")";
  if (reason.empty()) return "it isn't in a form Quenmoor can read";
  return "it isn't in a form Quenmoor can read (" + std::string(reason) + ")";
}

std::string damaged_settings_sentence(const std::string& root, const tools::Error& error) {
  // An empty result tells project_view to show the error's own message.
  if (error.message != kUnreadable) return {};
  const std::string file =
      tools::utf8_lossy(root) + "/" + std::string(tools::kInternalFolder) + "/project.json";
  // Size is asked first, as it is known from the error's kind and needs no reading of the cause.
  const std::string what = error.is(tools::IoKind::file_too_large)
                               ? "it is larger than a project's settings can be (1 MB)"
                               : what_is_wrong(error.cause);
  return std::string(kDamagedSettingsStart) + file + ": " + what +
         ". Mend the file, or put back a copy from a backup, then choose Try again. The "
         "project's chats are kept and can still be read.";
}

}  // namespace qm::desktop
