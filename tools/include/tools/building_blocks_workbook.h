// Building blocks of the workbook listing and of dashboards: column labels
// and their widths, the text shown for one cell, the walk of date-token
// expansion through arrays and objects, the allowed values an enum error
// lists, the refresh mode reader and the value forms of layout-check
// records. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::tools {

// "A" for 0, "Z" for 25, "AA" for 26, ... (bijective base 26).
std::string column_label(uint64_t index);
// The label length of each listed column, from `first` on.
std::vector<size_t> column_label_widths(uint64_t first, uint64_t count);

// One cell value of a sheet.
struct CellDateTime {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const CellDateTime&) const = default;
};
struct CellError {
  std::string code;  // "#DIV/0!", ...
  bool operator==(const CellError&) const = default;
};
struct CellIsoText {
  std::string text;  // an ISO date or duration as the sheet stores it
  bool operator==(const CellIsoText&) const = default;
};
using CellValue = std::variant<std::monostate, int64_t, double, std::string, bool, CellDateTime,
                               CellIsoText, CellError>;

// TRUE/FALSE, %d/%m/%Y (with " %H:%M" when the time is not midnight),
// integral numbers below 10^15 as integers, other numbers in their
// shortest positional form (no exponent), texts and codes as they are;
// empty: "".
std::string format_cell_value(const CellValue& value);
// Unchanged up to 32 characters, else the first 31 and "…".
std::string clip_cell_text(std::string_view text);

// A rectangle of a sheet, corners included, cells row by row.
template <class Cell>
struct CellGrid {
  uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  std::vector<Cell> cells;
  // The cell at (row, col), or null when the grid does not hold it.
  const Cell* at(uint32_t row, uint32_t col) const {
    if (cells.empty() || row < first_row || row > last_row || col < first_col || col > last_col) {
      return nullptr;
    }
    const uint64_t index =
        static_cast<uint64_t>(row - first_row) * (uint64_t{last_col} - first_col + 1) +
        (col - first_col);
    return index < cells.size() ? &cells[index] : nullptr;
  }
};

// "=" and the formula when there is one, else the formatted value; clipped.
// Null stands for a position the grid does not hold.
std::string cell_display_text(const std::string* formula, const CellValue* value);
std::string cell_display_text(const CellGrid<std::string>& formulas,
                              const CellGrid<CellValue>& values, uint32_t row, uint32_t col);

// The dashboards' token expansion of one value; handles arrays and objects
// through the two functions below.
using DateTokenExpander =
    std::function<Result<Json, std::string>(const Json& value, std::chrono::year_month_day today)>;
// Each element (or member value; names unchanged) through `expand`, in
// order; the first failure is the result.
Result<Json, std::string> expand_dates_in_array(const Json& array,
                                                std::chrono::year_month_day today,
                                                const DateTokenExpander& expand);
Result<Json, std::string> expand_dates_in_object(const Json& object,
                                                 std::chrono::year_month_day today,
                                                 const DateTokenExpander& expand);

// The first ten texts of an "enum" array, other items skipped.
std::vector<std::string> allowed_values_preview(const Json& items);

enum class RefreshMode { recipe, agent };
// "recipe"/"agent", or {"recipe": null}/{"agent": null}; else a reading error.
Result<RefreshMode, std::string> read_refresh_mode(const Json& value);

// A whole number 0..4294967295 written without fraction or exponent.
Result<uint32_t, std::string> read_layout_u32(const Json& value, std::string_view member);

// The layout check's records. Readers take a value that the strict reader
// produced, so a member given twice has already been refused there with
// "duplicate field `<member>`"; members of other names are skipped with
// their whole value, and a missing required member is "missing field
// `<member>`". Writers give compact JSON with the members in record order.
struct LayoutFinding {
  std::string selector;
  std::string detail;
  bool operator==(const LayoutFinding&) const = default;
};
struct WidthReport {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<LayoutFinding> blocking;  // empty when the member is absent
  std::vector<LayoutFinding> warnings;  // empty when the member is absent
  std::optional<std::string> error;     // absent or null: measured fine
  bool operator==(const WidthReport&) const = default;
};
struct LayoutCheckRecord {
  std::string sha256;  // of the page text that was measured
  bool passed = false;
  std::string at;  // when the answer arrived, RFC 3339
  std::vector<WidthReport> widths;
  bool operator==(const LayoutCheckRecord&) const = default;
};
Result<LayoutFinding, std::string> read_layout_finding(const Json& value);
Result<WidthReport, std::string> read_width_report(const Json& value);
Result<LayoutCheckRecord, std::string> read_layout_check_record(const Json& value);
// `error` is written only when set; the lists always, empty as [].
void append_width_report_json(std::string& out, const WidthReport& report);
void append_layout_check_record_json(std::string& out, const LayoutCheckRecord& record);

}  // namespace qm::tools
