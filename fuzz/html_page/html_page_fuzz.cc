// Pages come from the model and from project files: any bytes, once made
// valid UTF-8 as the callers require, must be judged without a crash, a
// stack overflow or an exception, and a refusal is one non-empty line.
// The page tree of the same text must hold together: every child's parent
// is the node that lists it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "tools/html_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string page =
      qm::unicode::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto verdict = qm::tools::validate_html_page(page);
  if (!verdict.ok() && (verdict.error().empty() || verdict.error().find('\n') != std::string::npos))
    std::abort();
  const qm::tools::PageTree tree = qm::tools::parse_page_tree(page);
  for (size_t i = 0; i < tree.size(); ++i)
    for (size_t child : tree.children(i))
      if (child >= tree.size() || tree.parent(child) != i) std::abort();
  (void)qm::tools::check_raw_start_tags(page);
  return 0;
}
