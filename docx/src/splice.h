// What the engine's writers share: building an edited word/document.xml
// from its rewrites, the edit writer over a parsed package, and the two
// halves of the self-check (the text, then the rebuilt archive).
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

// An edited package that passed the self-check, opened, with its model
// and what the writer that made it reports.
struct CheckedEdit {
  DocxPackage package;
  ParsedDocument document;
  uint64_t tracked_changes_written = 0;       // edits
  std::vector<DecidedChange> decided;         // decisions
  std::vector<WordOnlyChange> left_for_word;  // decisions
};

// A word/document.xml a writer built, with the answer of the self-check's
// text checks on it (prove_document_text with the same original, views and
// rewrites as the package check that takes it).
struct ProvenText {
  std::string_view xml;
  DResult<ParsedDocument> answer;
};

// The self-check's checks of word/document.xml's text: it parses, keeps
// the paragraph count, reads as `accepted` and `rejected`, keeps each
// paragraph's properties and every byte outside `rewrites`.
DResult<ParsedDocument> prove_document_text(std::string_view original_xml,
                                            const ParsedDocument& original_document,
                                            std::string_view edited_xml,
                                            const std::vector<std::string>& accepted,
                                            const std::vector<std::string>& rejected,
                                            const std::vector<Rewrite>& rewrites);

// Each paragraph's text with every change rejected, as parsed.
std::vector<std::string> rejected_texts(const ParsedDocument& document);

// self_check_edit, answering the opened result as well. With `proven`, the
// text checks are not run again on a word/document.xml that is exactly the
// proven text: its answer (taken) stands for them, in the same place in
// the order of checks. The archive is always opened and compared.
DResult<CheckedEdit> check_edited_package(const DocxPackage& original,
                                          const ParsedDocument& original_document,
                                          std::string edited,
                                          const std::vector<std::string>& accepted,
                                          const std::vector<std::string>& rejected,
                                          const std::vector<Rewrite>& rewrites, ProvenText* proven);

// apply_edits over a package already opened and parsed; `largest_id` is
// largest_change_id of that package. Answers the checked result.
DResult<CheckedEdit> apply_edits_to(const DocxPackage& package, const ParsedDocument& document,
                                    const std::vector<Replacement>& replacements,
                                    const EditContext& context, std::optional<uint64_t> largest_id);

// decide_changes over a package already opened and parsed.
DResult<CheckedEdit> decide_changes_in(const DocxPackage& package, const ParsedDocument& document,
                                       const std::vector<Decision>& decisions);

}  // namespace qm::docx
