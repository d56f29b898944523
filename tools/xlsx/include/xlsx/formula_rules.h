// The rules a kept workbook's formulas meet: they calculate over the
// workbook's own cells with 48 everyday functions only. A formula that
// names another file or a structured or external range, a command channel
// (DDE) or a web address, or that calls any other function, is refused.
// Pure; the one compiled pattern is shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>

#include "xlsx/reader.h"

namespace qm::xlsx {

// The formula with string literals dropped, parentheses inside quoted names
// blanked and ASCII letters raised: the text every rule looks at.
std::string normalise_formula(std::string_view text);

// Nothing when `text` (a formula as collected, without "=") is acceptable;
// otherwise the first refusal, quoting the formula as collected.
XStatus check_workbook_formula(std::string_view text);

}  // namespace qm::xlsx
