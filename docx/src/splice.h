// What the engine's writers share: building an edited word/document.xml
// from its rewrites, and the edit writer over a parsed package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/edit.h"
#include "docx/self_check.h"

namespace qm::docx {

// Sorts `rewrites` by start and splices them into `xml`, every other byte
// copied as it was; nothing when one starts before the previous one ends.
std::optional<std::string> splice_rewrites(std::string_view xml, std::vector<Rewrite>& rewrites);

// apply_edits over a package already opened and parsed, so a caller that
// holds both does not read the document twice.
DResult<WriteOutcome> apply_edits_to(const DocxPackage& package, const ParsedDocument& document,
                                     const std::vector<Replacement>& replacements,
                                     const EditContext& context);

}  // namespace qm::docx
