/*
 * Opens a workbook's bytes and serves windows of its sheets, so that later calls need not inflate
 * and walk the same parts again. The first request for a sheet walks all of it, then keeps its
 * grids, or its text with a row index, or neither, as the limits allow. A single keeper slot holds
 * the last opened book and gives it back only while path and stamp both match.
 */
#include "xlsx/book_cache.h"

#include <algorithm>

#include "tools/tool_frame.h"
#include "xlsx/package.h"

namespace qm::xlsx {
OpenedBook::OpenedBook(Workbook book, std::string digest, KeepLimits limits)
    : book_(std::move(book)),
      digest_(std::move(digest)),
      limits_(limits),
      sheets_(book_.sheet_names().size()) {}

XResult<std::shared_ptr<OpenedBook>> OpenedBook::open(std::string_view bytes, KeepLimits limits) {
  if (auto vba = reject_vba_project(bytes); !vba) return Err(std::move(vba).error());
  {
    // Nothing inflates before the declared sizes are within the budget.
    auto archive = open_workbook_archive(bytes);
    if (!archive) return Err(std::move(archive).error());
    if (auto budget = check_expansion_budget(**archive); !budget)
      return Err(std::move(budget).error());
  }
  auto book = Workbook::open(bytes);
  if (!book) {
    // The reader's own sentence says what is wrong (a DTD in the shared
    // strings, a missing workbook part), which the model can tell the user;
    // the message alone would not.
    Error cause = std::move(book).error();
    std::string message = "workbook does not parse as xlsx: " + cause.message;
    return fail_with_cause(std::move(message), std::move(cause));
  }
  return std::shared_ptr<OpenedBook>(
      new OpenedBook(std::move(*book), tools::sha256_hex(bytes), limits));
}

XResult<SheetView> OpenedBook::sheet(size_t index, uint64_t first_row, uint64_t limit) const {
  // Held through the walk below: a second call for the same sheet waits, then finds what the first
  // one kept.
  std::lock_guard lock(mu_);
  if (index >= sheets_.size())
    return fail("the workbook has no sheet number " + std::to_string(index + 1));
  Kept& kept = sheets_[index];
  // Whole grids answer any window, so the view can hold more rows than were asked for.
  if (kept.grids) return SheetView{kept.grids, kept.extent};
  if (kept.rows) {
    const GridExtent& v = kept.extent.values;
    const GridExtent& f = kept.extent.formulas;
    // An empty grid has no first row to offer, so the other decides. Both cannot be empty here: a
    // sheet without cells fits the cell budget and is kept as grids.
    const uint64_t top = v.empty   ? f.first_row
                         : f.empty ? v.first_row
                                   : std::min(v.first_row, f.first_row);
    // With cells from spreadsheet row 5 on (top 4), first_row 1 and limit 5 read rows 4 to 8,
    // counted from 0.
    const uint64_t from = std::max<uint64_t>(top, first_row == 0 ? 0 : first_row - 1);
    if (from >= kMaxRows || limit == 0)
      return SheetView{std::make_shared<const SheetGrids>(), kept.extent};
    const uint64_t to = std::min<uint64_t>(from + limit - 1, kMaxRows - 1);
    auto band =
        book_.read_rows(index, *kept.rows, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
    if (!band) return Err(std::move(band).error());
    return SheetView{std::make_shared<const SheetGrids>(std::move(*band)), kept.extent};
  }
  auto rows = std::make_unique<SheetRowIndex>();
  ++whole_walks_;
  auto grids = book_.read_sheet(index, *rows);
  if (!grids) return Err(std::move(grids).error());
  auto shared = std::make_shared<const SheetGrids>(std::move(*grids));
  const SheetExtent extent{extent_of(shared->values), extent_of(shared->formulas)};
  const uint64_t cells = shared->values.size() + shared->formulas.size();
  // The budget is shared by all sheets, and a cell with both a value and a formula counts twice in
  // it.
  if (kept_cells_ + cells <= limits_.cells) {
    kept_cells_ += cells;
    kept.grids = shared;
    kept.extent = extent;
  } else if (!rows->rows.empty() && kept_text_ + rows->text.size() <= limits_.sheet_text) {
    kept_text_ += rows->text.size();
    kept.rows = std::move(rows);
    kept.extent = extent;
  }
  return SheetView{std::move(shared), extent};
}

uint64_t OpenedBook::whole_walks() const {
  std::lock_guard lock(mu_);
  return whole_walks_;
}

BookStamp book_stamp_of(const struct stat& st) {
  // Times become whole nanoseconds: 2 s and 5 ns give 2'000'000'005.
  return {static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
          static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev)};
}

std::shared_ptr<OpenedBook> BookKeeper::kept(const std::string& path,
                                             const BookStamp& stamp) const {
  std::lock_guard lock(mu_);
  if (book_ && path_ == path && stamp_ == stamp) return book_;
  return nullptr;
}

void BookKeeper::keep(const std::string& path, const BookStamp& stamp,
                      std::shared_ptr<OpenedBook> book) {
  std::shared_ptr<OpenedBook> dropped;  // let go outside the lock
  // Declared after `dropped`, so it is released before the old book is destroyed.
  std::lock_guard lock(mu_);
  dropped = std::move(book_);
  path_ = path;
  stamp_ = stamp;
  book_ = std::move(book);
}

void BookKeeper::clear() {
  std::shared_ptr<OpenedBook> dropped;
  std::lock_guard lock(mu_);
  // Path and stamp stay; a null book_ is enough for kept() to answer nothing.
  dropped = std::move(book_);
}

}  // namespace qm::xlsx
