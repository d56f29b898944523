// The proof every edited package passes before anyone may save it: it is
// opened and parsed again in memory and compared with the original, so an
// edit that changed anything it did not mean to never leaves the engine.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/error.h"
#include "docx/model.h"
#include "docx/package.h"
#include "docx/parse.h"

namespace qm::docx {

// One stretch of the original word/document.xml that an edit replaced.
struct Rewrite {
  uint64_t start = 0, end = 0;
  std::string replacement;
};

// Checks, stopping at the first failure, that `edited` opens and parses,
// keeps the paragraph count, reads as `accepted` with every change accepted
// and as `rejected` with every change rejected, keeps each paragraph's mark
// change, style and numbering, keeps word/document.xml outside `rewrites`
// (ascending, not overlapping) and keeps every other entry. Answers the
// edited document's model.
DResult<ParsedDocument> self_check_edit(const DocxPackage& original,
                                        const ParsedDocument& original_document,
                                        const std::string& edited,
                                        const std::vector<std::string>& accepted,
                                        const std::vector<std::string>& rejected,
                                        const std::vector<Rewrite>& rewrites);

// The text half of self_check_edit, on word/document.xml alone: the edited
// text parses, keeps the paragraph count, reads as `accepted` with every
// change accepted and as the original with every change rejected, keeps each
// paragraph's mark change, style and numbering, and keeps every byte outside
// `rewrites`. Answers the edited text's model.
DResult<ParsedDocument> self_check_document_text(std::string_view original_xml,
                                                 const ParsedDocument& original_document,
                                                 std::string_view edited_xml,
                                                 const std::vector<std::string>& accepted,
                                                 const std::vector<Rewrite>& rewrites);

// The text proof of an edit inside paragraph `index` alone, reading only
// that paragraph of the edited text from the state the parser had before
// it (`before`; `after` is the state after it in the original): the
// paragraph reads as `accepted` with every change accepted and as before
// with every change rejected, keeps its properties, and leaves the parser
// where the original left it, so the rest of the text, unchanged, reads as
// before. Answers a model holding that paragraph and its changes (every
// other paragraph empty), or nothing when this way cannot decide: then
// self_check_document_text decides, with its own words.
std::optional<ParsedDocument> prove_paragraph_text(
    std::string_view original_xml, const ParsedDocument& original_document, uint64_t index,
    const ParserState& before, const ParserState& after, std::string_view edited_xml,
    const std::string& accepted, const std::vector<Rewrite>& rewrites);

// self_check_edit with each original paragraph's rejected text as the
// rejected view: rejecting every change of an edit gives the original back.
DResult<ParsedDocument> self_check_text_edits(const DocxPackage& original,
                                              const ParsedDocument& original_document,
                                              const std::string& edited,
                                              const std::vector<std::string>& accepted,
                                              const std::vector<Rewrite>& rewrites);

}  // namespace qm::docx
