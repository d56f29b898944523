// Our spreadsheet reader for .xlsx packages: sheets in the workbook's own
// order, and per sheet a grid of values and a grid of formulas as stored.
// Grids are sparse: a sheet costs memory for the cells it has, never for
// the rectangle they span. Opening reads the package's central directory,
// the workbook part, its relationships, the shared strings and the styles;
// a sheet's part is read when the sheet is. Every part is read through the
// shared ZIP layer (no more than its recorded size, CRC checked) and walked
// by the project's one XML reader (UTF-8 only, no DTD, nesting bounded).
// A Workbook opened from bytes is immutable and may be read from several
// threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_chain.h"

namespace qm::zip {
class ZipReader;
}
namespace qm::fileguard {
struct PartEvent;
}

namespace qm::xlsx {

class EntryReads;

// An error is a message with the errors behind it (a context above a cause).
using Error = ErrorChain;
inline Err<Error> fail(std::string message) { return chain_error(std::move(message)); }
inline Err<Error> fail_with_cause(std::string message, Error cause) {
  return chain_error_with_cause(std::move(message), std::move(cause));
}
inline Err<Error> fail_with_cause(std::string message, std::string cause) {
  return chain_error_with_cause(std::move(message), std::move(cause));
}
template <class T>
using XResult = Result<T, Error>;
using XStatus = Result<void, Error>;

inline constexpr uint32_t kMaxRows = 1'048'576;
inline constexpr uint32_t kMaxColumns = 16'384;

enum class CellErrorKind { div0, na, name, null, num, ref, value, getting_data };
// "#DIV/0!", ..., and "#DATA!" for data still being fetched.
std::string_view cell_error_text(CellErrorKind kind);

// A number the cell's format shows as a date, a time or a duration.
struct DateTimeSerial {
  double serial = 0;
  bool date1904 = false;
  bool duration = false;   // an elapsed-time format such as [h]:mm
  bool time_only = false;  // a time-of-day format such as h:mm, with no date
  bool operator==(const DateTimeSerial&) const = default;
};
// A cell of type "d": an ISO 8601 text as stored.
struct IsoDateText {
  std::string text;
  bool operator==(const IsoDateText&) const = default;
};

using Cell = std::variant<std::monostate, double, std::string, bool, DateTimeSerial, IsoDateText,
                          CellErrorKind>;

// Cells by position, kept sorted by row then column. The rectangle is the
// smallest one covering the cells; an empty grid has none.
template <class T>
class SparseGrid {
 public:
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  uint32_t first_row() const { return first_row_; }
  uint32_t last_row() const { return last_row_; }
  uint32_t first_col() const { return first_col_; }
  uint32_t last_col() const { return last_col_; }
  // Row and column counts of the rectangle, 0 when empty.
  uint64_t row_count() const { return empty() ? 0 : uint64_t{last_row_} - first_row_ + 1; }
  uint64_t col_count() const { return empty() ? 0 : uint64_t{last_col_} - first_col_ + 1; }

  const T* at(uint32_t row, uint32_t col) const {
    const uint64_t key = key_of(row, col);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, uint64_t k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &it->cell : nullptr;
  }

  // Room for `n` cells in all, so that a grid of a known size grows once.
  void reserve(size_t n) { entries_.reserve(n); }

  // A later cell at a position already held replaces it.
  void put(uint32_t row, uint32_t col, T cell) {
    const uint64_t key = key_of(row, col);
    if (!entries_.empty() && entries_.back().key >= key) sorted_ = false;
    entries_.push_back(Entry{key, std::move(cell)});
    if (entries_.size() == 1) {
      first_row_ = last_row_ = row;
      first_col_ = last_col_ = col;
    } else {
      first_row_ = std::min(first_row_, row);
      last_row_ = std::max(last_row_, row);
      first_col_ = std::min(first_col_, col);
      last_col_ = std::max(last_col_, col);
    }
  }
  // Restores the order after cells came out of order; the last of equal
  // positions wins.
  void finish() {
    if (sorted_) return;
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<Entry> kept;
    kept.reserve(entries_.size());
    for (auto& e : entries_) {
      if (!kept.empty() && kept.back().key == e.key) {
        kept.back() = std::move(e);
      } else {
        kept.push_back(std::move(e));
      }
    }
    entries_ = std::move(kept);
    sorted_ = true;
  }

 private:
  struct Entry {
    uint64_t key;
    T cell;
  };
  static uint64_t key_of(uint32_t row, uint32_t col) { return (uint64_t{row} << 32) | col; }

  std::vector<Entry> entries_;
  uint32_t first_row_ = 0, last_row_ = 0, first_col_ = 0, last_col_ = 0;
  bool sorted_ = true;
};

// A second reader of the part walks the spreadsheet reader makes of the
// largest parts (the shared strings as it opens over shared reads, and
// each sheet Workbook::check_every_sheet walks), so that a check with rules
// of its own over the same parts needs no walk of its own: told of each
// walk's part (its entry and text), then of every event of the file
// guard's part walk after the reader has taken it, then whether the walk
// passed in full. A sheet not walked (see `judged` there) is not told of.
class PartWalkTap {
 public:
  virtual ~PartWalkTap() = default;
  virtual void begin(uint64_t entry, std::string_view text) = 0;
  virtual void event(const fileguard::PartEvent& e) = 0;
  virtual void end(bool passed) = 0;
};

struct SheetGrids {
  SparseGrid<Cell> values;           // cells that hold a value
  SparseGrid<std::string> formulas;  // cells whose formula is not empty, without "="
};

// A sheet's part kept as its text with where each of its row elements
// starts, so that a band of rows is read again by walking those rows
// alone. Only a sheet whose row elements come in rising order, each
// directly in the sheet's data and holding cells of its own row alone (as
// producers write them), has one.
struct SheetRowIndex {
  struct Row {
    uint32_t row = 0;     // from 0
    uint64_t offset = 0;  // of the row element's "<" in `text`
  };
  std::string text;
  std::vector<Row> rows;                     // rising rows; none when the sheet has no index
  uint64_t data_end = 0, data_end_size = 0;  // the sheetData end tag
  uint64_t cells = 0;                        // the sheet's cells that hold a value
};

class Workbook {
 public:
  // Opens a package from bytes (copied). Errors are the reader's own texts.
  static XResult<Workbook> open(std::string_view bytes);
  // Opens the package of `reads` (which must outlive the workbook) and reads
  // its parts through them, so that a check reading the same entries
  // afterwards inflates none of them again. Such a workbook is used on the
  // thread that owns `reads`. The same results and errors as open(bytes).
  // With `tap`, the walk of the shared strings is shown to it.
  static XResult<Workbook> open(EntryReads& reads, PartWalkTap* tap = nullptr);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // Every sheet the workbook part lists, in its order (chart sheets too:
  // their grids are empty).
  const std::vector<std::string>& sheet_names() const { return names_; }
  bool date1904() const { return date1904_; }
  // Reads sheet `index` (below sheet_names().size()).
  XResult<SheetGrids> read_sheet(size_t index) const;
  // The same, and the sheet's row index in `rows` when it can have one
  // (none otherwise).
  XResult<SheetGrids> read_sheet(size_t index, SheetRowIndex& rows) const;
  // The cells read_sheet gives in rows first_row..last_row (from 0) of
  // sheet `index`, read from the row index read_sheet gave for it.
  XResult<SheetGrids> read_rows(size_t index, const SheetRowIndex& rows, uint32_t first_row,
                                uint32_t last_row) const;
  // Judges sheet `index` exactly as read_sheet does, with the same
  // refusals, and keeps none of its cells.
  XStatus check_sheet(size_t index) const;

  // Judges every sheet in order as check_sheet does; the first refusal
  // comes back with its sheet's index. A workbook whose sheets have all
  // passed may then be the `judged` one of a workbook rebuilt from it
  // (which it must outlive): there, a sheet whose walk would see exactly
  // what judged's walk of the same sheet saw (the part's bytes as read, the
  // shared strings, the cell formats and the date system) has passed
  // already, the walk being a function of these alone, and is not walked
  // again. Its part is still read, with every check of the read.
  struct SheetFailure {
    size_t index = 0;
    Error error;
  };
  // With `tap`, every walk is shown to it too.
  Result<void, SheetFailure> check_every_sheet(const Workbook* judged = nullptr,
                                               PartWalkTap* tap = nullptr);
  // The index of the sheet named exactly `name`.
  std::optional<size_t> find_sheet(std::string_view name) const;

  struct Parts;  // the opened package; private to the reader's source

 private:
  Workbook();
  XStatus read_package();
  // The text of sheet `index`'s part: in `holder`, or where shared reads
  // keep it.
  XResult<std::string_view> sheet_text(size_t index, std::string& holder) const;
  XResult<SheetGrids> walk_sheet(size_t index, bool keep) const;
  XResult<SheetGrids> walk_text(size_t index, std::string_view text, bool keep,
                                PartWalkTap* tap = nullptr, SheetRowIndex* rows = nullptr) const;
  // Whether this workbook, every sheet of it passed, saw for sheet `index`
  // what `other`'s walk of the sheet, over `text`, would see.
  bool walked_as(size_t index, std::string_view text, const Workbook& other) const;
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> names_;
  bool date1904_ = false;
  bool every_sheet_passed_ = false;
};

struct CalendarTime {
  int year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const CalendarTime&) const = default;
};

// The Office Open XML serial-date convention: 1904 adds 1462 days, serials
// below 60 gain a day (the 1900 leap-year convention), then whole
// milliseconds after 1899-12-30 00:00. Nothing when the result is no
// calendar time.
std::optional<CalendarTime> serial_to_calendar(double serial, bool date1904);
// What a cell shows when its serial is no calendar time: the raw value,
// its kind and the date system.
std::string unconvertible_date_text(const DateTimeSerial& value);

// The 0-based column of letters "A".."XFD" (any case); nothing otherwise.
std::optional<uint32_t> column_from_letters(std::string_view letters);

}  // namespace qm::xlsx
