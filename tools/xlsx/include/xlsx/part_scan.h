// The rules for one tag of a workbook's XML part: the elements and
// attributes through which a workbook could link to other workbooks, hold
// DDE or OLE links or attach macros are refused; formula attributes are
// handed over for the formula rules; relationships that leave the package
// are noted. Pure; touches only the findings of the part being walked.
#pragma once

#include <string>
#include <vector>

#include "file-guard/xml.h"
#include "xlsx/reader.h"

namespace qm::xlsx {

// What the walk of one part collects for the checks after it.
struct PartFindings {
  std::vector<std::string> formulas;  // in the order met
  bool external_target = false;       // a TargetMode other than Internal
};

// Scans one start or empty-element tag from the project's XML tokenizer.
// Names are compared by local name, exactly; attribute values after XML's
// normalisation, trimmed. Nothing, or the first refusal, or the XML
// reader's error for a value it cannot read.
XStatus scan_workbook_part(const fileguard::XmlToken& tag, PartFindings& findings);
// The same for a start event of the file guard's part walk, which has
// refused any value it cannot read already.
XStatus scan_workbook_part(const fileguard::PartEvent& start, PartFindings& findings);

}  // namespace qm::xlsx
