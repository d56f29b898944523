/*
 * Turns an .xlsx workbook into aligned text tables, either a short sample of every sheet or a row
 * range of one sheet. A request passes the path and extension checks, then a stat whose stamp
 * decides whether an already opened book can be reused or the file must be read and opened again.
 * The book supplies a window of cells plus the sheet's extent, and render_grid_rows turns those
 * into text. Rows count from 1 in arguments and output but from 0 in the grids. Calls on one tool
 * object share its BookKeeper, while workbook_text and render_sheet_rows reach the same rendering
 * without it.
 */
#include "xlsx/read_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/file_ops.h"
#include "base/unicode.h"
#include "core/paths.h"
#include "core/tool_arguments.h"
#include "core/untrusted.h"
#include "file-guard/zip.h"
#include "tools/paths.h"
#include "xlsx/book_cache.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace {

// Both the default and the ceiling for row_count.
constexpr uint64_t kMaxRowsShown = 200;
// Columns past this are not rendered, only counted in a closing line.
constexpr uint64_t kMaxColumnsShown = 40;
constexpr uint64_t kOverviewRows = 5;
const char* const kEllipsis = "\xE2\x80\xA6";
const char* const kLineBreakMark = "\xE2\x86\xB5";  // U+21B5
// table_cell_text's escape relies on the blank before this bar, so the two must change together.
const char* const kCellSeparator = " | ";

// The extension of the last path component; a name whose only "." is its
// first character has none.
std::optional<std::string> extension_of(std::string_view rel) {
  const size_t slash = rel.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Lowered so that "Book.XLSX" is accepted and "Book.XLSM" is refused just as the lower-case
  // names are.
  return fileguard::ascii_lower(name.substr(dot + 1));
}

// None for a key that is absent, null, negative, fractional or not a number. book_text then falls
// back to its default, so a bad start_row is not an error.
std::optional<uint64_t> non_negative_integer(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return std::nullopt;
  const Json& v = args[key];
  // Unsigned values are taken first, so one above the signed 64-bit range is never read through
  // int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Width is counted in characters, not bytes, so "é" takes one place. Text already wide enough is
// returned as it is, which also keeps the subtraction from wrapping below zero.
std::string padded(const std::string& text, size_t width) {
  const size_t count = unicode::count_chars(text);
  return count >= width ? text : text + std::string(width - count, ' ');
}

// Both ends are inclusive and count from 0.
struct Range {
  uint32_t first_row, last_row, first_col, last_col;
};

// Covers values and formulas together, so a formula cell without a stored value still lies inside.
// Values in rows 2 to 5 and formulas in rows 4 to 9 give 2 to 9. An empty extent is left out, as
// its bounds must not pull on the minimum or maximum.
std::optional<Range> used_range(const SheetExtent& e) {
  const GridExtent &v = e.values, &f = e.formulas;
  if (v.empty && f.empty) return std::nullopt;
  if (v.empty) return Range{f.first_row, f.last_row, f.first_col, f.last_col};
  if (f.empty) return Range{v.first_row, v.last_row, v.first_col, v.last_col};
  return Range{std::min(v.first_row, f.first_row), std::max(v.last_row, f.last_row),
               std::min(v.first_col, f.first_col), std::max(v.last_col, f.last_col)};
}

tools::TResult<std::string> read_file_capped(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(tools::last_os_error());
  // Refuses an oversized file before any of it is read.
  if (static_cast<uint64_t>(st.st_size) > kMaxWorkbookBytes)
    return Err(tools::Error::plain("workbook exceeds 20 MB"));
  // The file may grow between the size test and the read: never take more.
  auto read = file_ops().read_regular(path, kMaxWorkbookBytes);
  if (!read) {
    // A file that outgrew the limit during the read gets the same message as one that was too
    // large from the start.
    if (read.error() == FileOpsErrc::over_cap)
      return Err(tools::Error::plain("workbook exceeds 20 MB"));
    return Err(tools::from_file_error(read.error()));
  }
  return std::move(*read);
}

class ReadXlsxTool : public tools::BasicTool {
 public:
  core::ToolEffect effect() const override { return core::ToolEffect::read_only; }
  tools::ToolResult call(tools::ToolContext ctx, Json args, CancellationToken stop) override {
    return tools::run_tool_blocking(
        [ctx = std::move(ctx), args = std::move(args), keeper = keeper_] {
          return read_workbook(ctx, args, keeper.get());
        },
        stop);
  }

 protected:
  std::string name() const override { return "read_xlsx"; }
  // The 200 here and in the schema is plain text; it must follow kMaxRowsShown if that changes.
  std::string description() const override {
    return "Read a guarded Excel workbook (.xlsx only; macro formats are refused). With sheet "
           "null: workbook "
           "overview with a sample of each sheet. With a sheet name (plus optional "
           "start_row/row_count, at most "
           "200 rows per call): that row range as aligned text, showing formulas where present.";
  }
  Json input_schema() const override {
    return core::object_schema({{"path", {{"type", "string"}}},
                                {"sheet", {{"type", Json::array({"string", "null"})}}},
                                {"start_row",
                                 {{"type", Json::array({"integer", "null"})},
                                  {"description", "First spreadsheet row to return, 1-based."}}},
                                {"row_count",
                                 {{"type", Json::array({"integer", "null"})},
                                  {"description", "Rows to return, capped at 200."}}}},
                               {"path", "sheet", "start_row", "row_count"});
  }

 private:
  // Shared with a call still running when the turn's tools are dropped.
  std::shared_ptr<BookKeeper> keeper_ = std::make_shared<BookKeeper>();
};

// Days as elapsed hours and minutes ("36:00" for 1.5), the seconds only
// when there are any ("00:00:30"); whole milliseconds, as the calendar
// conversion rounds, then cut to seconds. Nothing past 64-bit milliseconds.
std::optional<std::string> elapsed_time_text(double days) {
  // 1.5 days is 129,600,000 ms, so 129,600 seconds, shown as "36:00". Rounding first means 59.9996
  // seconds becomes 60,000 ms and shows as "00:01", not "00:00:59".
  const double ms_double = std::round(days * 86'400'000.0);
  // Written as a negated "less than" so that NaN fails it too. The bound lies just under the
  // largest int64_t, which keeps the cast below defined.
  if (!(std::fabs(ms_double) < 9.2e18)) return std::nullopt;
  const int64_t ms = static_cast<int64_t>(ms_double);
  // The sign is taken off here and printed separately, so -1.5 days reads "-36:00".
  const uint64_t seconds = (ms < 0 ? -static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms)) / 1000;
  char buf[48];
  if (seconds % 60 == 0) {
    std::snprintf(buf, sizeof buf, "%s%02llu:%02llu", ms < 0 ? "-" : "",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", ms < 0 ? "-" : "",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return std::string(buf);
}

// "hh:mm", with ":ss" only when there are seconds.
std::string time_of_day_text(const CalendarTime& t) {
  // The remainders hold each part to two digits, so the longest text, "hh:mm:ss", fits the buffer.
  char buf[16];
  if (t.second == 0) {
    std::snprintf(buf, sizeof buf, "%02u:%02u", t.hour % 24, t.minute % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.hour % 24, t.minute % 60, t.second % 60);
  }
  return buf;
}

// A cell's text as the table shows it. Cells are parted by " | ", so a bar
// of the cell's own is shown as "\|" (a separator's bar always has a blank
// before it); a line break would end the table's row, so it shows as the
// mark "↵" (a carriage return and line feed as one).
std::string table_cell_text(const std::string& text) {
  // Text with none of the three characters needs no change and skips the copy loop.
  if (text.find_first_of("|\r\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r' || c == '\n') {
      // Steps over the line feed of a pair, so "a|b\r\nc" becomes "a\|b↵c" with a single mark.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += kLineBreakMark;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Maps a stored cell to the value type the shared display code takes. Date serials are the only
// kind that needs converting; one that cannot be converted falls back to unconvertible_date_text,
// so the cell still shows something.
tools::CellValue display_value(const Cell& cell) {
  struct Visitor {
    tools::CellValue operator()(std::monostate) const { return std::monostate{}; }
    tools::CellValue operator()(double v) const { return v; }
    tools::CellValue operator()(const std::string& v) const { return v; }
    tools::CellValue operator()(bool v) const { return v; }
    tools::CellValue operator()(const DateTimeSerial& v) const {
      // Tested before any calendar conversion, because an elapsed time such as 36 hours has no
      // date to show.
      if (v.duration) {
        if (auto elapsed = elapsed_time_text(v.serial)) return *elapsed;
        return unconvertible_date_text(v);
      }
      // The date system is passed along because the same serial names different days in the 1900
      // and 1904 systems.
      auto t = serial_to_calendar(v.serial, v.date1904);
      if (!t) return unconvertible_date_text(v);
      // A time-of-day format shows the serial's time of day alone, whatever
      // its day, as the office suites do (12:00 for 1.5 in h:mm): a time
      // stored alone has day 0, which is no date the sheet means (it would
      // read 31/12/1899 or 01/01/1904).
      if (v.time_only && v.serial >= 0) return time_of_day_text(*t);
      return tools::CellDateTime{t->year, t->month, t->day, t->hour, t->minute, t->second};
    }
    tools::CellValue operator()(const IsoDateText& v) const { return tools::CellIsoText{v.text}; }
    tools::CellValue operator()(CellErrorKind v) const {
      return tools::CellError{std::string(cell_error_text(v))};
    }
  };
  return std::visit(Visitor{}, cell);
}

// Takes the extent from the grids themselves, which suits grids holding the whole sheet. For a
// window of rows the other overload is needed, or the total would count only the window.
RenderedRows render_grid_rows(const SheetGrids& grids, uint64_t first_row, uint64_t limit) {
  return render_grid_rows(grids, SheetExtent{extent_of(grids.values), extent_of(grids.formulas)},
                          first_row, limit);
}

// The extent describes the whole sheet while the grids may hold only the rows asked for. total
// therefore counts every row of the used range, whatever was rendered.
RenderedRows render_grid_rows(const SheetGrids& grids, const SheetExtent& extent,
                              uint64_t first_row, uint64_t limit) {
  const auto range = used_range(extent);
  if (!range) return {"(sheet is empty)\n", 0};
  RenderedRows out;
  // Widened to 64 bits before the arithmetic, so adding 1 cannot wrap.
  out.total = uint64_t{range->last_row} - range->first_row + 1;
  const uint64_t columns = uint64_t{range->last_col} - range->first_col + 1;
  const uint64_t shown = std::min(columns, kMaxColumnsShown);
  // Rows are numbered from 1; the grid's rows from 0.
  const uint64_t from = std::max<uint64_t>(range->first_row, first_row == 0 ? 0 : first_row - 1);
  // Rows are gathered before any text is made, since a column's width depends on its longest cell
  // in all of them.
  std::vector<std::pair<uint64_t, std::vector<std::string>>> rows;
  // Blank rows inside the used range are shown and count towards the limit. If the sheet's first
  // used row is 5, asking from row 1 starts at 5.
  for (uint64_t r = from; r <= range->last_row && rows.size() < limit; ++r) {
    std::vector<std::string> cells;
    cells.reserve(shown);
    for (uint64_t k = 0; k < shown; ++k) {
      const auto row = static_cast<uint32_t>(r);
      const auto col = static_cast<uint32_t>(range->first_col + k);
      const Cell* cell = grids.values.at(row, col);
      // A grid position without a cell gives an empty value; its formula, if there is one, is
      // still handed to cell_display_text.
      const tools::CellValue value = cell ? display_value(*cell) : tools::CellValue{};
      cells.push_back(
          table_cell_text(tools::cell_display_text(grids.formulas.at(row, col), &value)));
    }
    rows.emplace_back(r + 1, std::move(cells));
  }
  // Reached when the first row asked for lies past the used range, or when limit is 0. total is
  // already set, so the caller can still say how many rows there are.
  if (rows.empty()) {
    out.text = "(no rows in that range)\n";
    return out;
  }
  // Widths start from the column labels, so a header is never wider than its column.
  std::vector<size_t> widths = tools::column_label_widths(range->first_col, shown);
  for (const auto& [number, cells] : rows) {
    for (size_t k = 0; k < cells.size(); ++k)
      widths[k] = std::max(widths[k], unicode::count_chars(cells[k]));
  }
  // The last row has the largest number, so its digits set the width: rows 98 to 101 need three
  // places.
  const size_t number_width = std::to_string(rows.back().first).size();
  std::string& text = out.text;
  // The header is indented by the number's width and one blank, matching the start of each row
  // line.
  text = std::string(number_width + 1, ' ');
  for (size_t k = 0; k < shown; ++k) {
    if (k > 0) text += kCellSeparator;
    text += padded(tools::column_label(range->first_col + k), widths[k]);
  }
  text += '\n';
  for (const auto& [number, cells] : rows) {
    const std::string digits = std::to_string(number);
    std::string line = std::string(number_width - digits.size(), ' ') + digits + ' ';
    // Empty cells at the row's end are left out with their separators.
    size_t filled = cells.size();
    while (filled > 0 && cells[filled - 1].empty()) --filled;
    // A row with no filled cells gets no separators and shows its number alone.
    for (size_t k = 0; k < filled; ++k) {
      if (k > 0) line += kCellSeparator;
      line += padded(cells[k], widths[k]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + '\n';
  }
  if (columns > kMaxColumnsShown) {
    // A sheet 45 columns wide shows 40 and reports 5 more.
    text += std::string(kEllipsis) + " " + std::to_string(columns - kMaxColumnsShown) +
            " more columns not shown\n";
  }
  return out;
}

// Reads the sheet and renders from it directly. Unlike book_text it uses the limit as given,
// without holding it to kMaxRowsShown.
XResult<RenderedRows> render_sheet_rows(const Workbook& book, std::string_view sheet,
                                        uint64_t first_row, uint64_t limit) {
  auto index = book.find_sheet(sheet);
  if (!index) return fail("no sheet named " + std::string(sheet));
  auto grids = book.read_sheet(*index);
  if (!grids) return Err(std::move(grids).error());
  return render_grid_rows(*grids, first_row, limit);
}

XResult<std::string> book_text(const OpenedBook& opened, const Json& args) {
  const Workbook& book = opened.book();
  std::string text;
  // A null or absent sheet selects the overview; only a string selects row mode.
  const bool rows_mode = args.contains("sheet") && args["sheet"].is_string();
  if (rows_mode) {
    const std::string sheet = args["sheet"].get<std::string>();
    uint64_t first = non_negative_integer(args, "start_row").value_or(1);
    // Row numbers start at 1, so 0 is taken as the first row.
    if (first == 0) first = 1;
    uint64_t limit = non_negative_integer(args, "row_count").value_or(kMaxRowsShown);
    // A row_count of 0 becomes 1 and one of 5000 becomes 200.
    limit = std::clamp<uint64_t>(limit, 1, kMaxRowsShown);
    auto index = book.find_sheet(sheet);
    if (!index) return fail("no sheet named " + sheet);
    // The same first row and limit go to the renderer below; if they differed, it would look for
    // rows outside the window requested here.
    auto view = opened.sheet(*index, first, limit);
    if (!view) return Err(std::move(view).error());
    const RenderedRows rendered = render_grid_rows(*view->grids, view->extent, first, limit);
    text = "Sheet \"" + sheet + "\" (" + std::to_string(rendered.total) + " rows total)\n" +
           rendered.text;
  } else {
    for (size_t i = 0; i < book.sheet_names().size(); ++i) {
      auto view = opened.sheet(i, 1, kOverviewRows);
      if (!view) return Err(std::move(view).error());
      // These counts come from the values alone, while the sample below them spans formulas as
      // well.
      const uint64_t rows = view->extent.values.row_count();
      text += "Sheet \"" + book.sheet_names()[i] + "\": " + std::to_string(rows) + " rows x " +
              std::to_string(view->extent.values.col_count()) + " columns\n";
      text += render_grid_rows(*view->grids, view->extent, 1, kOverviewRows).text;
      // With 12 rows, 5 are sampled and the line reports 7 more.
      if (rows > kOverviewRows) {
        text += std::string(kEllipsis) + " " + std::to_string(rows - kOverviewRows) +
                " more rows; call read_xlsx with sheet and start_row for more\n";
      }
      text += '\n';
    }
  }
  // Takes off one newline only. A workbook without sheets leaves the text empty, hence the test
  // before back().
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Opens the bytes anew on each call and keeps nothing, unlike read_workbook with a keeper.
XResult<std::string> workbook_text(std::string_view bytes, const Json& args) {
  auto opened = OpenedBook::open(bytes);
  if (!opened) return Err(std::move(opened).error());
  return book_text(**opened, args);
}

// keeper may be null, in which case each call reads and opens the file. The extension is settled
// before the path is resolved or the disk is touched.
tools::ToolResult read_workbook(const tools::ToolContext& ctx, const Json& args,
                                BookKeeper* keeper) {
  auto rel = tools::required_relative_path_arg(args, "path");
  if (!rel) return Err(rel.error().message);
  const auto extension = extension_of(*rel);
  // These formats get a message of their own; other extensions, or none, fall to the general
  // refusal below.
  if (extension == "xlsm" || extension == "xlsb" || extension == "xltm") {
    return Err(std::string("macro-capable workbook formats are refused; only .xlsx can be read"));
  }
  if (extension != "xlsx") return Err(std::string("read_xlsx only reads .xlsx files"));
  auto resolved = tools::resolve_project_path(tools::ProjectPaths::from_scope(ctx.scope), *rel);
  if (!resolved) return Err(resolved.error().message);
  struct stat before;
  if (::stat(resolved->c_str(), &before) != 0) return Err(tools::last_os_error().message);
  if (static_cast<uint64_t>(before.st_size) > kMaxWorkbookBytes)
    return Err(std::string("workbook exceeds 20 MB"));
  // Taken before the read, so it can be compared with a second stat afterwards.
  const BookStamp stamp = book_stamp_of(before);
  std::shared_ptr<OpenedBook> opened = keeper ? keeper->kept(*resolved, stamp) : nullptr;
  if (!opened) {
    auto bytes = read_file_capped(*resolved);
    if (!bytes) return Err(bytes.error().message);
    auto fresh = OpenedBook::open(*bytes);
    if (!fresh) return Err(fresh.error().message);
    opened = std::move(*fresh);
    // Kept only when the file did not change while it was read.
    struct stat after;
    // The size of the bytes read must also match the stamp. If any test fails, the book still
    // answers this call and is just not kept for the next.
    if (keeper != nullptr && ::stat(resolved->c_str(), &after) == 0 &&
        book_stamp_of(after) == stamp && static_cast<uint64_t>(bytes->size()) == stamp.size) {
      keeper->keep(*resolved, stamp, opened);
    }
  }
  auto text = book_text(*opened, args);
  if (!text) return Err(text.error().message);
  tools::ToolOutput out = tools::plain_output(
      Json{{"text", core::wrap_untrusted("xlsx", {{"path", core::slash_path(*rel)}}, *text)}});
  // The digest comes from the opened book, so a reused book needs no second read of the file for
  // its provenance.
  out.provenance.push_back({unicode::lossy(*resolved), opened->digest(), std::nullopt});
  return out;
}

std::shared_ptr<core::Tool> make_read_xlsx_tool() { return std::make_shared<ReadXlsxTool>(); }

}  // namespace qm::xlsx
