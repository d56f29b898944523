// Stylesheets come from pages and dashboard templates: any bytes must be
// judged without a crash or deep recursion, the answer must be one of the
// seven sentences, and the tokenizer must read every input to its end with
// positions that only grow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "tools/css_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view css(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> kSentences = {
      "stylesheets must not use @import",
      "stylesheets must not use expression()",
      "stylesheets may only reference #anchors or data:image resources",
      "stylesheets must not nest blocks or functions more than 64 deep",
      "url() may only hold one quoted #anchor or data:image address",
      "image-set() addresses must be written out, not computed",
      "stylesheets must be well-formed CSS",
  };
  auto verdict = qm::tools::check_stylesheet(css);
  if (!verdict.ok() && kSentences.count(verdict.error()) == 0) std::abort();
  qm::tools::CssTokenizer tokenizer(css);
  size_t last = 0;
  bool first = true;
  while (auto token = tokenizer.next_token()) {
    if (!first && token->position <= last) std::abort();
    last = token->position;
    first = false;
  }
  return 0;
}
