// What a dashboard's layout check means for the model: the pass rule over
// the reports of the measured widths, and the result object with its
// sentence that the dashboard tools, the preview and the refresh hand on.
// The result of a stored check is given again only for the very page text
// that was measured. Pure functions, safe from any thread, except the check
// through the app, which waits for the app's measurement and then stores
// the record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "store/store.h"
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

// What the app offers for measuring a joined page: the reports of the
// widths it measured in their order, or the sentence of why it couldn't.
// It may wait for the app for a bounded time; any thread but the app's own.
using LayoutChecker =
    std::function<Result<std::vector<WidthReport>, std::string>(const std::string& page)>;

// The most a check's answer may carry: the interface measures three widths
// and cuts what each frame posted to these, so anything beyond them comes
// from a broken or hostile sender.
inline constexpr size_t kMaxCheckReports = 8;
inline constexpr size_t kMaxBlockingFindings = 10;
inline constexpr size_t kMaxWarningFindings = 20;  // small texts and tap targets
inline constexpr size_t kMaxSelectorChars = 200;
inline constexpr size_t kMaxDetailChars = 300;  // details and errors

// Reads the `widths` of a check's answer with the record readers, then
// holds it to the limits above (characters are code points). The error
// names the first report and member that broke a rule.
Result<std::vector<WidthReport>, std::string> read_check_widths(const Json& widths);

// Measures `page` through `checker` (none when the app can't render
// dashboards), stores the record of a completed check as the dashboard's
// `check` under its lock, and answers the result object. Never fails: a
// check that didn't run, or a record that couldn't be stored, is worded in
// the answer. The stored record is left alone when the check didn't run.
Json check_layout_through_app(store::Store& store, const Uuid& project, std::string_view name,
                              const std::string& page, const LayoutChecker* checker);

// The stored check's result when it was made for exactly `page`, else none.
std::optional<Json> stored_layout_result(const DashboardState& state, std::string_view page);

}  // namespace qm::tools::dashboard
