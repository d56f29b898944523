// The parser of word/document.xml: one forward pass over the shared pull
// tokenizer that builds the flat model and decides, while reading, what the
// engine must leave alone (paragraph holds, run locks, changes only Word may
// decide). Pure; any thread.
#pragma once

#include <map>
#include <optional>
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

// Where the parser stands just before or just after a paragraph: the
// elements open (outermost first), the fields and table it is inside, and
// how many paragraphs and changes it has counted. The parse of what follows
// is a function of this and the text alone.
struct ParserState {
  std::vector<std::string> open;
  std::vector<int> fields;
  bool table_active = false;
  uint64_t table = 0, table_counter = 0;
  std::optional<uint64_t> row, cell;
  uint64_t paragraphs = 0, changes = 0;
  bool operator==(const ParserState&) const = default;
};

// The states before and after each of `paragraphs` (indices, ascending) as
// parse_document meets them, reading only as far as the last needs; fewer
// pairs than asked when the text fails first or has fewer paragraphs.
std::vector<std::pair<ParserState, ParserState>> paragraph_states(
    std::string_view xml, const std::vector<uint64_t>& paragraphs);

struct ParsedWindow {
  ParsedDocument document;  // its paragraphs and changes, numbered on from `before`
  ParserState after;
};

// The paragraphs of xml[begin, end) parsed from the state `before` (which
// paragraph_states gave for `begin`), as parse_document would read them
// there; fails as it would, or when the window ends inside a paragraph.
DResult<ParsedWindow> parse_window(std::string_view xml, uint64_t begin, uint64_t end,
                                   const ParserState& before);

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
