// Decisions run before replacements, whatever their order in the list, so
// that a quote is read against the text the decisions leave.
#include <algorithm>

#include "docx/edit.h"
#include "docx/package.h"
#include "docx/parse.h"
#include "splice.h"

namespace qm::docx {

DResult<EditResult> apply_operations(std::string package,
                                     const std::vector<EditOperation>& operations,
                                     const EditContext& context) {
  std::vector<Decision> decisions;
  std::vector<Replacement> replacements;
  for (const auto& op : operations) {
    if (const auto* d = std::get_if<Decision>(&op)) {
      decisions.push_back(*d);
    } else {
      replacements.push_back(std::get<Replacement>(op));
    }
  }
  if (decisions.empty() && replacements.empty()) return fail("no operations given");
  auto opened = open_docx(package);
  if (!opened.ok()) return Err(std::move(opened).error());
  auto input = parse_document(opened->document_xml);
  if (!input.ok()) return Err(std::move(input).error());

  EditResult result;
  auto touch = [&](uint64_t index) {
    if (std::find(result.touched_paragraphs.begin(), result.touched_paragraphs.end(), index) ==
        result.touched_paragraphs.end()) {
      result.touched_paragraphs.push_back(index);
    }
  };
  std::string current = std::move(package);
  if (!decisions.empty()) {
    auto decided = decide_changes(current, decisions);
    if (!decided.ok()) return Err(std::move(decided).error());
    current = std::move(decided->package);
    result.decided = std::move(decided->decided);
    result.left_for_word = std::move(decided->left_for_word);
    for (const auto& d : result.decided) {
      for (const auto& c : input->changes) {
        if (c.id == d.id) {
          touch(c.paragraph);
          break;
        }
      }
    }
  }
  if (!replacements.empty()) {
    // Without decisions the package is the one just parsed: no second reading.
    auto written = decisions.empty() ? apply_edits_to(*opened, *input, replacements, context)
                                     : apply_edits(current, replacements, context);
    if (!written.ok()) return Err(std::move(written).error());
    current = std::move(written->package);
    result.tracked_changes_written = written->tracked_changes_written;
    for (const auto& r : replacements) {
      for (uint64_t i = 0; i < input->paragraphs.size(); ++i) {
        if (input->paragraphs[i].id == r.paragraph) {
          touch(i);
          break;
        }
      }
    }
  }
  std::sort(result.touched_paragraphs.begin(), result.touched_paragraphs.end());
  result.package = std::move(current);
  return result;
}

}  // namespace qm::docx
