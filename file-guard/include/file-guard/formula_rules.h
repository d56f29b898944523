// The two rules for the places where a document without macros can still
// run a program or fetch from outside when it updates: Word field
// instructions and workbook formulas (and defined names).
#pragma once

#include <string_view>

#include "file-guard/refusal.h"

namespace qm::fileguard {

// One field's instruction text, such as `INCLUDEPICTURE "x.png"`.
CheckStatus check_field_instruction(std::string_view instruction);

// One formula as stored in the part (normally without a leading "=").
CheckStatus check_workbook_formulas(std::string_view formula);

}  // namespace qm::fileguard
