// A workbook is outside bytes: the reader and read_xlsx's answer must never
// crash, whatever the package claims, and never inflate past the budget
// (a deflate bomb is among the seeds). A sheet read with its row index
// reads every band of rows as the whole sheet has them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xlsx/package.h"
#include "xlsx/read_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::xlsx;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)workbook_text(bytes, qm::Json{{"sheet", nullptr}});
  (void)workbook_text(bytes, qm::Json{{"sheet", "Sheet1"}, {"start_row", 2}, {"row_count", 3}});
  auto archive = open_workbook_archive(bytes);
  if (!archive || !check_expansion_budget(**archive)) return 0;
  auto book = parse_workbook(bytes);
  if (!book) return 0;
  for (size_t i = 0; i < book->sheet_names().size(); ++i) {
    auto grids = book->read_sheet(i);
    if (!grids) __builtin_trap();  // parse_workbook read every sheet once already
    (void)render_grid_rows(*grids, 1, 200);
    SheetRowIndex rows;
    auto indexed = book->read_sheet(i, rows);
    if (!indexed || indexed->values.size() != grids->values.size()) __builtin_trap();
    if (rows.rows.empty()) continue;
    size_t cells = 0;
    for (uint32_t first = 0; first <= rows.rows.back().row && first < 4096; first += 7) {
      auto band = book->read_rows(i, rows, first, first + 6);
      if (!band) __builtin_trap();  // the whole sheet's walk passed
      cells += band->values.size();
    }
    if (rows.rows.back().row < 4096 && cells != grids->values.size()) __builtin_trap();
  }
  return 0;
}
