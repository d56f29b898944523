// The workbook read_xlsx opened last, kept between the calls of one turn,
// so that the model paging through a long sheet 200 rows at a time reads
// the package and walks the sheet once: later windows cost the rows they
// show. Each read_xlsx tool (a turn's tools are made for that turn) keeps
// one workbook, with the grids of the sheets read so far while they hold at
// most kKeptCells cells in all; a sheet past that is kept as its part's
// text with where each row starts (SheetRowIndex), while such texts stay
// within kKeptSheetText bytes, and a window of it walks its own rows
// alone. The workbook goes with the turn's tools; a file whose size, times
// or identity changed is read afresh. Safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/reader.h"

namespace qm::xlsx {

// About 48 MiB of grid for the largest sheets kept.
inline constexpr uint64_t kKeptCells = 1'000'000;
// The most a sheet's part may be: any one sheet past kKeptCells can be
// kept as text.
inline constexpr uint64_t kKeptSheetText = 104'857'600;

// The rectangle a grid's cells cover.
struct GridExtent {
  bool empty = true;
  uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;
  uint64_t row_count() const { return empty ? 0 : uint64_t{last_row} - first_row + 1; }
  uint64_t col_count() const { return empty ? 0 : uint64_t{last_col} - first_col + 1; }
};
template <class T>
GridExtent extent_of(const SparseGrid<T>& grid) {
  if (grid.empty()) return {};
  return {false, grid.first_row(), grid.last_row(), grid.first_col(), grid.last_col()};
}
struct SheetExtent {
  GridExtent values, formulas;
};

// What a call sees of a sheet: the rectangles of all its cells, and grids
// holding at least the rows it asked for (every row, when the sheet is
// kept whole or was just read).
struct SheetView {
  std::shared_ptr<const SheetGrids> grids;
  SheetExtent extent;
};

// What one workbook keeps of its sheets.
struct KeepLimits {
  uint64_t cells = kKeptCells;
  uint64_t sheet_text = kKeptSheetText;
};

// A workbook that passed the macro test, the expansion budget and the
// reader, with the digest of its bytes.
class OpenedBook {
 public:
  // The checks and the reader; a reader's failure is "workbook does not
  // parse as xlsx: " and the reader's own sentence.
  static XResult<std::shared_ptr<OpenedBook>> open(std::string_view bytes, KeepLimits limits = {});

  const Workbook& book() const { return book_; }
  const std::string& digest() const { return digest_; }
  // Sheet `index` for `limit` rows from spreadsheet row `first_row`
  // (1-based; the sheet's first row when before it): walked whole on
  // first use, then kept whole or as its row index, as above.
  XResult<SheetView> sheet(size_t index, uint64_t first_row, uint64_t limit) const;
  // How many times a sheet was walked whole so far.
  uint64_t whole_walks() const;

 private:
  struct Kept {
    std::shared_ptr<const SheetGrids> grids;  // the whole sheet, or null
    std::unique_ptr<SheetRowIndex> rows;      // when not kept whole, or null
    SheetExtent extent;
  };
  OpenedBook(Workbook book, std::string digest, KeepLimits limits);
  Workbook book_;
  std::string digest_;
  KeepLimits limits_;
  mutable std::mutex mu_;
  mutable std::vector<Kept> sheets_;
  mutable uint64_t kept_cells_ = 0, kept_text_ = 0, whole_walks_ = 0;
};

// What tells one version of a file from another.
struct BookStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  uint64_t inode = 0, device = 0;
  bool operator==(const BookStamp&) const = default;
};
BookStamp book_stamp_of(const struct stat& st);

// The one kept workbook of a read_xlsx tool.
class BookKeeper {
 public:
  // The kept workbook of `path` at `stamp`, or null.
  std::shared_ptr<OpenedBook> kept(const std::string& path, const BookStamp& stamp) const;
  // Keeps `book` in place of the one kept before.
  void keep(const std::string& path, const BookStamp& stamp, std::shared_ptr<OpenedBook> book);
  // Lets the kept workbook go.
  void clear();

 private:
  mutable std::mutex mu_;
  std::string path_;
  BookStamp stamp_;
  std::shared_ptr<OpenedBook> book_;  // null when none is kept
};

}  // namespace qm::xlsx
