// The inspection's walk of one XML part of a workbook: the structure rules
// (one root, nothing but white space outside it, no DTD, only the
// predefined entities in formula text), every tag through the part scan
// (xlsx/part_scan.h), and the text of formula elements collected through
// nested elements, references and CDATA. Two ways to the same judgement:
// the walk over the tokenizer's tokens, for any part; and the judge fed the
// events of the file guard's part walk, for a part the spreadsheet reader
// walks anyway (the shared strings and the sheets, most of a package), so
// that such a part is
// walked once for both. Pure; one judge per part and thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file-guard/xml.h"
#include "xlsx/part_scan.h"
#include "xlsx/reader.h"

namespace qm::xlsx {

// Nothing, or the first refusal of the part's bytes as written (a byte
// order mark first is skipped); the findings of the tags before it.
XStatus walk_workbook_part(std::string_view text, PartFindings& findings);

class PartEventJudge {
 public:
  // Every event of one walk of fileguard::walk_xml_part, in order.
  void on(const fileguard::PartEvent& e);

  // After a walk of `text` that passed in full: what walk_workbook_part
  // answers for `text`, with its findings. Nothing for a text whose
  // answer the events cannot tell: the part walk takes any Unicode white
  // space outside the root, the tokens' walk XML's four characters only,
  // and events hide that text; so only a text whose prolog holds XML white
  // space alone and that ends with the root's end tag is judged here.
  std::optional<XStatus> outcome(std::string_view text);
  PartFindings& findings() { return findings_; }

 private:
  void capture_end();

  size_t depth_ = 0, nested_ = 0;
  bool root_seen_ = false;
  std::string root_;  // the root's qualified name
  std::optional<std::string> capture_;
  std::optional<XStatus> refusal_;  // the first, ending the judgement
  PartFindings findings_;
};

}  // namespace qm::xlsx
