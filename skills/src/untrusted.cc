// The one place skills call the engine's untrusted-content wrapper. Until
// the engine's wrapper is part of the build, an equivalent local form
// stands in, so every caller already goes through this single call site.
#include <string>

#include "internal.h"

#if __has_include("core/untrusted.h")
#include "core/untrusted.h"
// Decides which branch of wrap_for_model is compiled. With the engine's header present the two
// local helpers have no caller, hence their maybe_unused marks.
#define QM_SKILLS_HAVE_CORE_WRAPPER 1
#endif

namespace qm::skills {
namespace {

[[maybe_unused]] bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Gives an opening tag such as <untrusted-project-skill name="plan">, the content on lines of its
// own, and the closing tag.
[[maybe_unused]] std::string local_wrap(std::string_view kind, const WrapAttributes& attributes,
                                        std::string_view content) {
  std::string out = "<untrusted-";
  out += kind;
  for (const auto& [name, value] : attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    for (char c : value) {
      // A bare quote would end the value early.
      if (c == '"') {
        out += "&quot;";
      } else if (c == '\n' || c == '\r') {
        out += ' ';
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ">\n";
  static constexpr std::string_view kWord = "untrusted";
  for (size_t i = 0; i < content.size(); ++i) {
    // In "< / Untrusted" the scan skips the space, the slash and the next space, then matches the
    // word without regard to case. Only the "<" is replaced, so content can't close the wrapper;
    // "<b>" stays unchanged.
    if (content[i] == '<') {
      size_t j = i + 1;
      while (j < content.size() && is_space(content[j])) ++j;
      if (j < content.size() && content[j] == '/') ++j;
      while (j < content.size() && is_space(content[j])) ++j;
      // This length test keeps j + k inside the content.
      bool word = content.size() - j >= kWord.size();
      for (size_t k = 0; word && k < kWord.size(); ++k) {
        char c = content[j + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        word = c == kWord[k];
      }
      if (word) {
        out += "\xE2\x80\xB9";  // U+2039
        continue;
      }
    }
    out += content[i];
  }
  out += "\n</untrusted-";
  out += kind;
  out += '>';
  return out;
}

}  // namespace

std::string wrap_for_model(std::string_view kind, const WrapAttributes& attributes,
                           std::string_view content) {
#ifdef QM_SKILLS_HAVE_CORE_WRAPPER
  return core::wrap_untrusted(kind, attributes, content);
#else
  return local_wrap(kind, attributes, content);
#endif
}

}  // namespace qm::skills
