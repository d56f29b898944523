/*
 * Turns per-width measurements of a rendered dashboard into a verdict, a message for whoever
 * builds the dashboard, and a stored record. The app's checker renders the page and reports on
 * each width; the reports are judged, saved with the page's hash, and worded as JSON. A later call
 * can word the stored record again without rendering, as long as the page still has the same hash.
 * Reports that arrive as JSON go through a separate reader that enforces the limits on their
 * number and length.
 */
#include "tools/dashboard/layout.h"

#include <chrono>

#include "core/digests.h"
#include "tools/text.h"
#include "tools/tool_frame.h"

namespace qm::tools::dashboard {
namespace {

// The findings of all widths end up in one flat list, so each entry carries the width it was
// measured at.
void append_layout_findings(Json& out, uint32_t width, const std::vector<LayoutFinding>& findings) {
  for (const auto& finding : findings) {
    out.push_back(
        Json{{"width", width}, {"selector", finding.selector}, {"detail", finding.detail}});
  }
}

// The index counts from 0, as in the JSON list itself, so the first report is widths[0].
std::string over_limit(size_t index, const std::string& what) {
  return "widths[" + std::to_string(index) + "]: " + what;
}

// Returns the first limit broken, or nothing when the findings fit. A list of exactly most
// findings still passes, and lengths count characters rather than bytes, so accented text isn't
// penalised.
std::optional<std::string> findings_over_limit(const std::vector<LayoutFinding>& findings,
                                               size_t most, const char* member) {
  if (findings.size() > most) {
    return std::string(member) + " holds more than " + std::to_string(most) + " findings";
  }
  for (const auto& finding : findings) {
    if (utf8_count(finding.selector) > kMaxSelectorChars) {
      return std::string(member) + ": a selector is longer than 200 characters";
    }
    if (utf8_count(finding.detail) > kMaxDetailChars) {
      return std::string(member) + ": a detail is longer than 300 characters";
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads the list in order and stops at the first fault, so the caller gets either all the reports
// or one message naming the entry at fault, never a partial list.
Result<std::vector<WidthReport>, std::string> read_check_widths(const Json& widths) {
  if (!widths.is_array()) return Err(std::string("widths must be a list of reports"));
  if (widths.size() > kMaxCheckReports) {
    return Err("widths holds more than " + std::to_string(kMaxCheckReports) + " reports");
  }
  std::vector<WidthReport> reports;
  reports.reserve(widths.size());
  for (size_t i = 0; i < widths.size(); ++i) {
    auto report = read_width_report(widths[i]);
    if (!report) return Err(over_limit(i, report.error()));
    if (auto fault = findings_over_limit(report->blocking, kMaxBlockingFindings, "blocking")) {
      return Err(over_limit(i, *fault));
    }
    if (auto fault = findings_over_limit(report->warnings, kMaxWarningFindings, "warnings")) {
      return Err(over_limit(i, *fault));
    }
    if (report->error && utf8_count(*report->error) > kMaxDetailChars) {
      return Err(over_limit(i, "error is longer than 300 characters"));
    }
    reports.push_back(std::move(*report));
  }
  return reports;
}

// Passing takes a report for each of 375, 768 and 1280 px, and no error or blocking finding in any
// report, including those for other widths. Clean reports at 375 and 1280 alone fail because
// tablet stays false, and an empty list fails as well. Warnings play no part.
bool layout_passes_all_widths(const std::vector<WidthReport>& reports) {
  bool phone = false, tablet = false, desktop = false;
  for (const auto& report : reports) {
    phone = phone || report.width == 375;
    tablet = tablet || report.width == 768;
    desktop = desktop || report.width == 1280;
    if (report.error || !report.blocking.empty()) return false;
  }
  return phone && tablet && desktop;
}

// Words a result for the caller, either fresh or read back from the store. When a width has an
// error, the message speaks of the failed measurement even if other widths have blocking findings;
// those are still listed under blocking. Two failed widths are joined as "375 px: ...; 768 px:
// ...".
Json layout_check_message(const std::vector<WidthReport>& reports, bool passed,
                          const std::optional<std::string>& save_failure) {
  Json blocking = Json::array();
  Json warnings = Json::array();
  std::string errors;
  for (const auto& report : reports) {
    append_layout_findings(blocking, report.width, report.blocking);
    append_layout_findings(warnings, report.width, report.warnings);
    if (report.error) {
      if (!errors.empty()) errors += "; ";
      errors += std::to_string(report.width) + " px: " + *report.error;
    }
  }
  std::string message;
  if (passed) {
    message = "The layout passes at 375, 768 and 1280 px: nothing scrolls sideways.";
  } else if (!errors.empty()) {
    message = "The layout couldn't be measured (" + errors +
              "). The layout stays unchecked until the check passes.";
  } else {
    message =
        "The layout fails the check: content is wider than the screen. Fix every blocking item "
        "so it fits on a phone, a tablet and a desktop. Use .qm-grid cards, .qm-chart boxes and "
        ".table-scroll wrappers from the layout library instead of fixed widths, then call "
        "create_dashboard again with replace true.";
  }
  if (!warnings.empty()) message += " The warnings don't fail the check, but fix them if you can.";
  if (save_failure) {
    message += " The result couldn't be saved (" + *save_failure +
               "), so it runs again when the dashboard is previewed or its data is updated.";
  }
  // checked and publishable differ on purpose: a page measured without errors but with blocking
  // findings is checked and not publishable.
  return Json{{"checked", errors.empty()},
              {"publishable", passed},
              {"blocking", std::move(blocking)},
              {"warnings", std::move(warnings)},
              {"message", std::move(message)}};
}

// Used when there are no reports at all. The blocking and warnings keys are left out, since empty
// lists would look like a page without findings.
Json layout_check_not_run(std::string_view error) {
  return Json{{"checked", false},
              {"publishable", false},
              {"message", "The layout check couldn't run (" + std::string(error) +
                              "). The dashboard works in the app, but its layout is unchecked "
                              "until the check passes; it runs again when the dashboard is "
                              "previewed or its data is updated."}};
}

Json check_layout_through_app(store::Store& store, const Uuid& project, std::string_view name,
                              const std::string& page, const LayoutChecker* checker) {
  // The pointer is tested before the checker it points to, as either may be missing: no pointer
  // was given, or the function it points to is empty.
  if (checker == nullptr || !*checker)
    return layout_check_not_run("this app can't render dashboards");
  auto reports = (*checker)(page);
  if (!reports) return layout_check_not_run(reports.error());
  const bool passed = layout_passes_all_widths(*reports);
  // The hash ties the verdict to the exact page that was rendered; stored_layout_result compares
  // against it later.
  LayoutCheckRecord record{core::sha256_hex(page), passed,
                           rfc3339_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now())),
                           *reports};
  std::optional<std::string> save_failure;
  // Only the check is set and the rest of the state is left alone, so a data_as_of saved meanwhile
  // isn't overwritten by an older copy. A failed save doesn't spoil the verdict; it is only
  // mentioned in the message.
  auto stored = update_dashboard_state(store, project, name,
                                       [&](DashboardState& state) { state.check = record; });
  if (!stored) save_failure = stored.error().full_text();
  return layout_check_message(*reports, passed, save_failure);
}

std::optional<Json> stored_layout_result(const DashboardState& state, std::string_view page) {
  // Any change to the page makes the old verdict useless. A page joined by assemble_dashboard_page
  // holds its data and, when given, the data-as-of time, so saving data leads to another hash and
  // the layout has to be checked again.
  if (!state.check || core::sha256_hex(page) != state.check->sha256) return std::nullopt;
  return layout_check_message(state.check->widths, state.check->passed, std::nullopt);
}

}  // namespace qm::tools::dashboard
