// The edit engine: writes replacements of quoted text into a package as
// genuine tracked changes, accepts or rejects tracked changes the document
// already holds, and proves each result with the self-check before it
// answers. Every call is all or nothing and keeps nothing between calls;
// pure functions of bytes in memory, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "docx/error.h"
#include "docx/model.h"
#include "docx/package.h"
#include "docx/parse.h"

namespace qm::docx {

struct Replacement {
  std::string paragraph;  // p1, p2, ... as read_docx shows them
  std::string quote;      // exact text of that paragraph, every change accepted
  std::string with;
};

enum class Verdict : uint8_t { Accept = 0, Reject = 1 };

struct DecisionTarget {
  enum class Kind : uint8_t { Change, All, Author };
  Kind kind = Kind::All;
  std::string value;  // the change id or the author; empty for All
};

struct Decision {
  DecisionTarget target;
  Verdict verdict = Verdict::Accept;
};

using EditOperation = std::variant<Replacement, Decision>;

// The author and time signed on every tracked change one call writes.
struct EditContext {
  std::string author;
  std::chrono::system_clock::time_point time;
};

struct DecidedChange {
  std::string id;
  Verdict verdict = Verdict::Accept;
};

struct WordOnlyChange {
  std::string id;
  std::string reason;
};

struct EditResult {
  std::string package;
  std::vector<DecidedChange> decided;  // document order
  std::vector<WordOnlyChange> left_for_word;
  std::vector<uint64_t> touched_paragraphs;  // ascending
  uint64_t tracked_changes_written = 0;
};

// Applies the decisions, then the replacements (their quotes read against
// the text the decisions leave); fails with "no operations given" for an
// empty list and otherwise with the first failure of either stage.
DResult<EditResult> apply_operations(std::string package,
                                     const std::vector<EditOperation>& operations,
                                     const EditContext& context);

// apply_operations on a package already opened and parsed (as
// load_document gives them): the same answer, without reading the bytes
// again.
DResult<EditResult> apply_operations_to(const DocxPackage& package, const ParsedDocument& document,
                                        const std::vector<EditOperation>& operations,
                                        const EditContext& context);

struct WriteOutcome {
  std::string package;
  uint64_t tracked_changes_written = 0;
};

// Writes the replacements as w:del and w:ins around the words that differ.
DResult<WriteOutcome> apply_edits(const std::string& package,
                                  const std::vector<Replacement>& replacements,
                                  const EditContext& context);

// The largest number any word/*.xml part writes as w:id (nothing when none
// does): new tracked changes take the numbers after it.
DResult<std::optional<uint64_t>> largest_change_id(const DocxPackage& package);

struct TextEdit {
  std::string document_xml;                  // the edited word/document.xml
  ParsedDocument document;                   // its model
  std::vector<uint64_t> touched_paragraphs;  // ascending
  uint64_t tracked_changes_written = 0;
};

// The replacements written into word/document.xml alone, as apply_edits
// writes them (ids after `largest_id`), and proved on the text: the edited
// part parses, reads as asked with every change accepted and as before with
// every change rejected, keeps each paragraph's properties and every byte
// outside the edit. No package is built, so this is what a preview of an
// edit shows; a package to save comes from apply_edits, which also proves
// the rebuilt archive.
DResult<TextEdit> edit_document_text(const DocxPackage& package, const ParsedDocument& document,
                                     const std::vector<Replacement>& replacements,
                                     const EditContext& context,
                                     std::optional<uint64_t> largest_id);

// The parser's states around the paragraphs `replacements` name, read in
// one pass over the document as loaded: what edit_paragraph_text reads from.
using ParagraphStates = std::map<uint64_t, std::pair<ParserState, ParserState>>;
ParagraphStates paragraph_states_for(const DocxPackage& package, const ParsedDocument& document,
                                     const std::vector<Replacement>& replacements);

// edit_document_text for one replacement, as a preview shows it: the same
// text and the same refusals, proved by reading the edited paragraph alone
// from the state in `states` where that can decide (the whole text is read
// otherwise), and the model holds the edited paragraph and its changes
// only, every other paragraph empty.
DResult<TextEdit> edit_paragraph_text(const DocxPackage& package, const ParsedDocument& document,
                                      const Replacement& replacement, const EditContext& context,
                                      std::optional<uint64_t> largest_id,
                                      const ParagraphStates& states);

struct DecidableChanges {
  std::map<uint64_t, Verdict> verdicts;  // change index to verdict
  std::vector<WordOnlyChange> left_for_word;
};

DResult<DecidableChanges> select_decidable_changes(const ParsedDocument& document,
                                                   const std::vector<Decision>& decisions);

struct DecideOutcome {
  std::string package;
  std::vector<DecidedChange> decided;
  std::vector<WordOnlyChange> left_for_word;
};

DResult<DecideOutcome> decide_changes(const std::string& package,
                                      const std::vector<Decision>& decisions);

}  // namespace qm::docx
