// The workbook read_xlsx opened last, kept between the calls of one turn,
// so that the model paging through a long sheet 200 rows at a time reads
// the package and walks the sheet once: later windows cost the rows they
// show. Each read_xlsx tool (a turn's tools are made for that turn) keeps
// one workbook, with the grids of the sheets read so far while they hold at
// most kKeptCells cells in all, and lets it go with the turn's tools; a
// file whose size, times or identity changed is read afresh. Safe from any
// thread.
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

// A workbook that passed the macro test, the expansion budget and the
// reader, with the digest of its bytes.
class OpenedBook {
 public:
  // The checks and the reader; a reader's failure is "workbook does not
  // parse as xlsx: " and the reader's own sentence.
  static XResult<std::shared_ptr<OpenedBook>> open(std::string_view bytes);

  const Workbook& book() const { return book_; }
  const std::string& digest() const { return digest_; }
  // Sheet `index`'s grids, walked on first use and kept while the cells
  // kept for this workbook stay within kKeptCells.
  XResult<std::shared_ptr<const SheetGrids>> sheet(size_t index) const;

 private:
  OpenedBook(Workbook book, std::string digest);
  Workbook book_;
  std::string digest_;
  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<const SheetGrids>> sheets_;
  mutable uint64_t kept_cells_ = 0;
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
