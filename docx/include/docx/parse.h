// The parser of word/document.xml: one forward pass over the shared pull
// tokenizer that builds the flat model and decides, while reading, what the
// engine must leave alone (paragraph holds, run locks, changes only Word may
// decide). Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "docx/error.h"
#include "docx/model.h"

namespace qm::docx {

inline constexpr size_t kMaxDocumentDepth = 256;

// Parses the text of word/document.xml. Fails with "word/document.xml is
// not well-formed XML" (the tokenizer's error as the cause), "this .docx
// does not bind the standard w: prefix, so Quenmoor cannot edit it",
// "word/document.xml is nested too deeply" or "word/document.xml ends
// inside an element"; a failure returns no partial model.
DResult<ParsedDocument> parse_document(std::string_view xml);

struct DecidedTexts {
  std::string text, old_text;
  std::vector<TextSpan> spans;
};

// The paragraph's texts once the decisions (change index to true for
// rejected, false for accepted) are applied to runs inside exactly one
// decided change.
DecidedTexts texts_with_decisions(const Paragraph& paragraph,
                                  const std::map<uint64_t, bool>& decisions);

}  // namespace qm::docx
