// The check of plain text and CSV files: UTF-8 only, no NUL or control
// characters, and for CSV no cell that a spreadsheet app would run as a
// formula reaching outside the sheet.
#pragma once

#include <cstdint>
#include <string_view>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"

namespace qm::fileguard {

// For kinds csv and txt. On success sets `text`, and `rows` for csv.
CheckStatus check_text_file(DocKind kind, std::string_view bytes, Report& report);

// The rule for one CSV cell at (row, column), both from 1.
CheckStatus check_text_cells(std::string_view cell, uint32_t row, uint32_t column);

}  // namespace qm::fileguard
