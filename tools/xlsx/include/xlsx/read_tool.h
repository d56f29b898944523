// read_xlsx: the model reads a project workbook as fixed-width text. With
// no sheet it answers an overview (each sheet's size and first five rows);
// with a sheet, a window of at most 200 rows. Cells show their formula
// ("=...") when they have one, else their value; at most 40 columns and 32
// characters per cell. The text is outside data and reaches the model
// inside the untrusted-content wrapper. The tool only reads; the last
// workbook it read is kept for its next call (xlsx/book_cache.h). Safe from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/tool.h"
#include "tools/building_blocks_workbook.h"
#include "tools/tool_frame.h"
#include "xlsx/book_cache.h"
#include "xlsx/reader.h"

namespace qm::xlsx {

inline constexpr uint64_t kMaxWorkbookBytes = 20'971'520;

// A reader cell as the listing shows it; a serial that is no calendar time
// becomes the reader's description of it.
tools::CellValue display_value(const Cell& cell);

struct RenderedRows {
  std::string text;
  uint64_t total = 0;  // rows of the sheet's used range
};

// The table of at most `limit` rows of a sheet from spreadsheet row
// `first_row` (1-based) on; or "(sheet is empty)" / "(no rows in that
// range)", each with a line break.
RenderedRows render_grid_rows(const SheetGrids& grids, uint64_t first_row, uint64_t limit);
// The same for grids that hold at least those rows of a sheet whose cells
// cover `extent`.
RenderedRows render_grid_rows(const SheetGrids& grids, const SheetExtent& extent,
                              uint64_t first_row, uint64_t limit);
XResult<RenderedRows> render_sheet_rows(const Workbook& book, std::string_view sheet,
                                        uint64_t first_row, uint64_t limit);

// The answer text for an opened workbook and the call's arguments (the
// overview, or the rows of `sheet`), before it is wrapped.
XResult<std::string> book_text(const OpenedBook& opened, const Json& args);
// The same for a workbook's bytes: the macro test, the expansion budget,
// the reader (OpenedBook::open), then book_text.
XResult<std::string> workbook_text(std::string_view bytes, const Json& args);

// The tool body: arguments `path`, `sheet`, `start_row`, `row_count`. With
// `keeper`, the workbook is kept there for the next call, and taken from
// there when it is the same file unchanged.
tools::ToolResult read_workbook(const tools::ToolContext& ctx, const Json& args,
                                BookKeeper* keeper = nullptr);

std::shared_ptr<core::Tool> make_read_xlsx_tool();

}  // namespace qm::xlsx
