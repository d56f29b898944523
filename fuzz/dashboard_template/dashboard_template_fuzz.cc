// dashboard.html is written by the model and may come in a copied project
// folder: the template check must answer every input without crashing, and
// a template it accepts must have its head and every placeholder in order
// inside the text, after the head's start tag, none overlapping. Joined
// with data holding the same bytes, the page keeps the template's text
// around the placeholders, its data can't end its element, and the measured
// copy can be made of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "tools/dashboard/page.h"
#include "tools/dashboard/template.h"
#include "tools/escape_html.h"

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

  const qm::Json data = {{"text", qm::unicode::is_valid(text) ? std::string(text) : std::string()},
                         {"hostile", "</script><!--\u2028"}};
  auto joined =
      qm::tools::dashboard::assemble_dashboard_page(page, data, std::string(text.substr(0, 40)));
  if (!joined.ok()) return 0;
  const std::string& out = *joined;
  if (out.compare(0, page.head_end, text.substr(0, page.head_end)) != 0) std::abort();
  size_t tail_from = std::max(page.data_end, last_end);
  const std::string_view tail = text.substr(tail_from);
  if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
    std::abort();
  // Where the data element must stand, from the lengths of the pieces.
  auto json = qm::tools::dashboard::dashboard_data_json(data);
  if (!json.ok()) std::abort();
  for (char c : *json) {
    if (c == '<' || c == '>' || c == '&') std::abort();
  }
  const std::string element = "<script type=\"application/json\" data-quenmoor-data data-as-of=\"" +
                              qm::tools::escape_html(text.substr(0, 40)) + "\">" + *json +
                              "</script>";
  const auto& texts = qm::tools::dashboard::builtin_library_texts();
  long grown =
      static_cast<long>(element.size()) - static_cast<long>(page.data_end - page.data_start);
  long grown_before_data = 0;
  for (const auto& library : page.libraries) {
    const long more = static_cast<long>(texts.of(library.library).size()) -
                      static_cast<long>(library.end - library.start);
    grown += more;
    if (library.start < page.data_start) grown_before_data += more;
  }
  const long fixed = static_cast<long>(out.size()) - static_cast<long>(text.size()) - grown;
  const size_t at =
      static_cast<size_t>(static_cast<long>(page.data_start) + fixed + grown_before_data);
  if (fixed <= 0 || out.compare(at, element.size(), element) != 0) std::abort();
  if (!qm::tools::dashboard::page_with_layout_check(out, "n0nce").ok()) std::abort();
  return 0;
}
