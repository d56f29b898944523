// dashboard.html is written by the model and may come in a copied project
// folder: the template check must answer every input without crashing, and
// a template it accepts must have its head and every placeholder in order
// inside the text, after the head's start tag, none overlapping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/dashboard/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto checked = qm::tools::dashboard::check_dashboard_template(text);
  if (!checked.ok()) return 0;
  const auto& page = *checked;
  if (page.head_end == 0 || page.head_end > text.size()) std::abort();
  if (page.data_start < page.head_end || page.data_end <= page.data_start ||
      page.data_end > text.size())
    std::abort();
  size_t last_end = page.head_end;
  for (const auto& library : page.libraries) {
    if (library.start < last_end || library.end <= library.start || library.end > text.size())
      std::abort();
    if (library.start < page.data_end && library.end > page.data_start) std::abort();
    last_end = library.end;
  }
  return 0;
}
