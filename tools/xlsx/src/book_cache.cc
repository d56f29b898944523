#include "xlsx/book_cache.h"

#include "tools/tool_frame.h"
#include "xlsx/package.h"

namespace qm::xlsx {
OpenedBook::OpenedBook(Workbook book, std::string digest)
    : book_(std::move(book)), digest_(std::move(digest)), sheets_(book_.sheet_names().size()) {}

XResult<std::shared_ptr<OpenedBook>> OpenedBook::open(std::string_view bytes) {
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
  return std::shared_ptr<OpenedBook>(new OpenedBook(std::move(*book), tools::sha256_hex(bytes)));
}

XResult<std::shared_ptr<const SheetGrids>> OpenedBook::sheet(size_t index) const {
  std::lock_guard lock(mu_);
  if (index < sheets_.size() && sheets_[index]) return sheets_[index];
  auto grids = book_.read_sheet(index);
  if (!grids) return Err(std::move(grids).error());
  auto shared = std::make_shared<const SheetGrids>(std::move(*grids));
  const uint64_t cells = shared->values.size() + shared->formulas.size();
  if (index < sheets_.size() && kept_cells_ + cells <= kKeptCells) {
    kept_cells_ += cells;
    sheets_[index] = shared;
  }
  return shared;
}

BookStamp book_stamp_of(const struct stat& st) {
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
  std::lock_guard lock(mu_);
  dropped = std::move(book_);
  path_ = path;
  stamp_ = stamp;
  book_ = std::move(book);
}

void BookKeeper::clear() {
  std::shared_ptr<OpenedBook> dropped;
  std::lock_guard lock(mu_);
  dropped = std::move(book_);
}

}  // namespace qm::xlsx
