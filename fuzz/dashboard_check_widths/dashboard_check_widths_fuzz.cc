// The widths of a layout check's answer come from the interface, which
// measured pages the model wrote: the reader must accept or refuse every
// input without crashing, and what it accepts stays within its limits and
// reads back the same after writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "tools/dashboard/layout.h"
#include "tools/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  namespace dash = qm::tools::dashboard;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto value = qm::parse_strict_json(text);
  if (!value.ok()) return 0;
  auto reports = dash::read_check_widths(*value);
  if (!reports.ok()) return 0;
  if (reports->size() > dash::kMaxCheckReports) std::abort();
  std::string out = "[";
  for (const auto& report : *reports) {
    if (report.blocking.size() > dash::kMaxBlockingFindings) std::abort();
    if (report.warnings.size() > dash::kMaxWarningFindings) std::abort();
    for (const auto* list : {&report.blocking, &report.warnings}) {
      for (const auto& finding : *list) {
        if (qm::tools::utf8_count(finding.selector) > dash::kMaxSelectorChars) std::abort();
        if (qm::tools::utf8_count(finding.detail) > dash::kMaxDetailChars) std::abort();
      }
    }
    if (out.size() > 1) out += ",";
    qm::tools::append_width_report_json(out, report);
  }
  out += "]";
  auto again = dash::read_check_widths(*qm::parse_strict_json(out));
  if (!again.ok() || *again != *reports) std::abort();
  (void)dash::layout_check_message(*reports, dash::layout_passes_all_widths(*reports), "x");
  return 0;
}
