// The check of a file that claims to be a Word document, an Excel workbook
// or a PowerPoint presentation and whose bytes are a ZIP: the package policy
// first, then the sheet or slide count and a short text preview.
#pragma once

#include <string_view>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"
#include "file-guard/zip.h"

namespace qm::fileguard {

// For kinds docx, xlsx and pptx; fills `sheets`, `slides` and `text`.
// `held`: contents the caller holds for entries of `bytes` (file-guard/zip.h).
CheckStatus check_office_document(DocKind kind, std::string_view bytes, Report& report,
                                  const HeldEntries* held = nullptr);

}  // namespace qm::fileguard
