// Decisions run before replacements, whatever their order in the list, so
// that a quote is read against the text the decisions leave.
#include <algorithm>

#include "docx/edit.h"
#include "docx/package.h"
#include "docx/parse.h"
#include "splice.h"

namespace qm::docx {
namespace {

// Order within each kind is kept; only the interleaving of the two kinds is lost.
void split(const std::vector<EditOperation>& operations, std::vector<Decision>& decisions,
           std::vector<Replacement>& replacements) {
  for (const auto& op : operations) {
    if (const auto* d = std::get_if<Decision>(&op)) {
      decisions.push_back(*d);
    } else {
      replacements.push_back(std::get<Replacement>(op));
    }
  }
}

}  // namespace

DResult<EditResult> apply_operations(std::string package,
                                     const std::vector<EditOperation>& operations,
                                     const EditContext& context) {
  // Checked here too, so that an empty list fails before the package is opened and parsed.
  if (operations.empty()) return fail("no operations given");
  auto opened = open_docx(std::move(package));
  if (!opened.ok()) return Err(std::move(opened).error());
  auto input = parse_document(opened->document_xml);
  if (!input.ok()) return Err(std::move(input).error());
  return apply_operations_to(*opened, *input, operations, context);
}

DResult<EditResult> apply_operations_to(const DocxPackage& package, const ParsedDocument& document,
                                        const std::vector<EditOperation>& operations,
                                        const EditContext& context) {
  std::vector<Decision> decisions;
  std::vector<Replacement> replacements;
  split(operations, decisions, replacements);
  // Past this point at least one list has entries, which the last branch below relies on when it
  // reads `decided` without a test.
  if (decisions.empty() && replacements.empty()) return fail("no operations given");

  EditResult result;
  // Notes a paragraph once, however many operations fall in it. The indices count in the input
  // document's paragraphs for decisions and replacements alike.
  auto touch = [&](uint64_t index) {
    if (std::find(result.touched_paragraphs.begin(), result.touched_paragraphs.end(), index) ==
        result.touched_paragraphs.end()) {
      result.touched_paragraphs.push_back(index);
    }
  };
  // The replacements read the package the decisions leave, as the decider
  // checked it: opened and parsed once, never read again.
  std::optional<CheckedEdit> decided;
  if (!decisions.empty()) {
    auto checked = decide_changes_in(package, document, decisions);
    if (!checked.ok()) return Err(std::move(checked).error());
    decided = std::move(*checked);
    result.decided = decided->decided;
    result.left_for_word = decided->left_for_word;
    for (const auto& d : result.decided) {
      // A decided change carries just its id here, so its paragraph is looked up among the input's
      // changes.
      for (const auto& c : document.changes) {
        if (c.id == d.id) {
          touch(c.paragraph);
          break;
        }
      }
    }
  }
  if (!replacements.empty()) {
    const DocxPackage& current = decided ? decided->package : package;
    // Taken from the package about to be edited, so after decisions it reflects what they left,
    // not the input.
    auto largest = largest_change_id(current);
    if (!largest.ok()) return Err(std::move(largest).error());
    auto written = apply_edits_to(current, decided ? decided->document : document, replacements,
                                  context, *largest);
    if (!written.ok()) return Err(std::move(written).error());
    // These bytes already hold the decisions, since the edits were applied on top of `current`.
    result.package = std::move(written->package.bytes);
    result.tracked_changes_written = written->tracked_changes_written;
    for (const auto& r : replacements) {
      for (uint64_t i = 0; i < document.paragraphs.size(); ++i) {
        if (document.paragraphs[i].id == r.paragraph) {
          touch(i);
          break;
        }
      }
    }
  } else {
    // With no replacements there must have been decisions, so their package is the result.
    result.package = std::move(decided->package.bytes);
  }
  // Decisions are noted before replacements, in list order: a decision in paragraph 7 and a
  // replacement in 2 arrive as 7, 2 and leave as 2, 7.
  std::sort(result.touched_paragraphs.begin(), result.touched_paragraphs.end());
  return result;
}

}  // namespace qm::docx
