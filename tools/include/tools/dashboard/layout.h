// What a dashboard's layout check means for the model: the pass rule over
// the reports of the measured widths, and the result object with its
// sentence that the dashboard tools, the preview and the refresh hand on.
// The result of a stored check is given again only for the very page text
// that was measured. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/building_blocks_workbook.h"
#include "tools/dashboard/state.h"

namespace qm::tools::dashboard {

// Passes when reports at 375, 768 and 1280 px are among them and no report
// has an error or a blocking finding; warnings and heights never count.
bool layout_passes_all_widths(const std::vector<WidthReport>& reports);

// The result object {checked, publishable, blocking, warnings, message}
// for the reports, with `passed` deciding the sentence; `save_failure` is
// worded at its end when the record couldn't be stored.
Json layout_check_message(const std::vector<WidthReport>& reports, bool passed,
                          const std::optional<std::string>& save_failure);

// The result object of a check that did not run: {checked, publishable,
// message} only.
Json layout_check_not_run(std::string_view error);

// The stored check's result when it was made for exactly `page`, else none.
std::optional<Json> stored_layout_result(const DashboardState& state, std::string_view page);

}  // namespace qm::tools::dashboard
