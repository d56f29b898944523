// A dashboard's stored record is read back from the store, where any
// version of the application (or a damaged file) may have left any text:
// its reader must accept or refuse every input without crashing, and a
// record it accepts must read back the same after writing. The same bytes
// go through the layout-check readers as the interface's answer would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strict_json.h"
#include "tools/dashboard/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  namespace dash = qm::tools::dashboard;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (auto state = dash::read_dashboard_state(text); state.ok()) {
    auto again = dash::read_dashboard_state(dash::dashboard_state_json(*state));
    if (!again.ok() || !(*again == *state)) std::abort();
  }
  if (auto value = qm::parse_strict_json(text); value.ok()) {
    if (auto report = qm::tools::read_width_report(*value); report.ok()) {
      std::string out;
      qm::tools::append_width_report_json(out, *report);
      auto again = qm::tools::read_width_report(*qm::parse_strict_json(out));
      if (!again.ok() || !(*again == *report)) std::abort();
    }
    (void)dash::read_refresh_setup(*value);
    (void)qm::tools::read_layout_check_record(*value);
  }
  return 0;
}
