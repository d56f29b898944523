/*
 * Builds the new text in one pass over the sorted rewrites, alternating copied stretches with
 * replacements; the caller's vector is left sorted.
 */
#include "splice.h"

#include <algorithm>

namespace qm::docx {

std::optional<std::string> splice_rewrites(std::string_view xml, std::vector<Rewrite>& rewrites) {
  std::sort(rewrites.begin(), rewrites.end(),
            [](const Rewrite& a, const Rewrite& b) { return a.start < b.start; });
  std::string out;
  out.reserve(xml.size() + 4096);
  uint64_t at = 0;
  for (const auto& r : rewrites) {
    // Guards the unsigned subtraction below; touching ranges such as 3-5 and 5-8 pass.
    if (r.start < at || r.end < r.start || r.end > xml.size()) return std::nullopt;
    out.append(xml.substr(at, r.start - at));
    out += r.replacement;
    at = r.end;
  }
  out.append(xml.substr(at));
  return out;
}

}  // namespace qm::docx
