/*
 * Turns the page's filter list into glob patterns for the file picker, checking shape and size on
 * the way. Each extension is checked character by character before `pattern_of` spells it out for
 * both cases. The first fault refuses the whole list with a sentence naming the command, so a
 * caller never gets part of it.
 */
#include "dialog_filters.h"

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::desktop {
namespace {

std::string refusal(const std::string& op, const std::string& why) {
  return "invalid args `filters` for command `" + op + "`: " + why;
}

// Leaves out the glob signs `*`, `?` and `[`, so an extension can only match literally once it is
// inside a pattern.
bool extension_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_' || c == '.';
}

// "png" -> "*.[pP][nN][gG]": the picker's patterns tell case apart.
std::string pattern_of(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = ascii_lower(c);
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    // Only letters have two cases; digits and signs go in bare, so "mp3" gives "*.[mM][pP]3".
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<DialogFilter>, std::string> read_dialog_filters(const std::string& op,
                                                                   const Json& value) {
  std::vector<DialogFilter> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return Err(refusal(op, "expected a list of filters"));
  if (value.size() > kMaxDialogFilters) return Err(refusal(op, "more than 32 filters"));
  for (const Json& f : value) {
    if (!f.is_object()) return Err(refusal(op, "a filter is not an object"));
    auto name = f.find("name");
    auto extensions = f.find("extensions");
    if (name == f.end() || !name->is_string()) return Err(refusal(op, "a filter has no name"));
    const std::string& text = name->get_ref<const std::string&>();
    if (unicode::count_chars(text) > kMaxFilterNameChars) {
      return Err(refusal(op, "a filter's name is longer than 200 characters"));
    }
    if (extensions == f.end() || !extensions->is_array() || extensions->empty()) {
      return Err(refusal(op, "a filter has no extensions"));
    }
    if (extensions->size() > kMaxFilterExtensions)
      return Err(refusal(op, "a filter has more than 64 extensions"));
    DialogFilter filter{text, {}};
    for (const Json& e : *extensions) {
      if (!e.is_string()) return Err(refusal(op, "an extension is not text"));
      std::string_view ext = e.get_ref<const std::string&>();
      // Taken before the character check, which would refuse the star.
      if (ext == "*") {
        filter.patterns.emplace_back("*");
        continue;
      }
      // Drops one dot only: ".tar.gz" is read as "tar.gz" and keeps its inner dot, while "." alone
      // becomes empty and is refused below.
      if (ext.starts_with('.')) ext.remove_prefix(1);
      bool ok = !ext.empty() && ext.size() <= kMaxExtensionChars;
      for (char c : ext) ok = ok && extension_char(c);
      // The same sentence covers an empty extension and one over 32 characters.
      if (!ok) return Err(refusal(op, "an extension may hold only letters, digits and +-_."));
      filter.patterns.push_back(pattern_of(ext));
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace qm::desktop
