#include <string>

#include "file-guard/formula_rules.h"
#include "file-guard/office_scan.h"
#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "file-guard/zip.h"
#include "xml_walker.h"

namespace qm::fileguard {
namespace {

bool is_formula_element(std::string_view name) {
  return name == "f" || name == "formula" || name == "formula1" || name == "formula2" ||
         name == "definedName";
}

bool blank(std::string_view text) {
  size_t p = 0;
  while (p < text.size()) {
    if (!is_white_space(next_code_point(text, p))) return false;
  }
  return true;
}

// Whether an element may be one the scan looks at by name: "f", or seven
// bytes or more, as every other such name is. Most elements of a part (p,
// r, t, rPr, ...) are told apart by this one test.
bool may_be_named(std::string_view name) { return name.size() >= 7 || name == "f"; }

// Whether a start tag may hold an "action" attribute, by attribute_value's
// own quick tests: most tags are neither named nor hold attributes, and the
// scan then passes them by without a call.
bool document_may_hold_action(const PartEvent& e) {
  constexpr std::string_view kAction = "action";
  if (!e.attributes && e.attribute_text.size() < kAction.size() + 3) return false;
  return e.attribute_ends >> (static_cast<unsigned char>(kAction.back()) & 31) & 1;
}

CheckStatus on_start(const PartEvent& e, std::string_view name, DocumentScan& scan) {
  if (!may_be_named(name)) {
    // Only the action attribute below applies.
  } else if (is_formula_element(name)) {
    scan.formula_text = std::string();
  } else if (name == "fldChar") {
    auto type = attribute_value(e, "fldCharType");
    if (type == "begin") {
      if (!scan.fields.empty() && scan.fields.back().instruction_open &&
          blank(scan.fields.back().instruction)) {
        return refuse(
            "the document has a field whose name is built by another field, a way to hide DDE");
      }
      scan.fields.push_back(FieldFrame{});
    } else if (type == "separate") {
      if (!scan.fields.empty() && scan.fields.back().instruction_open) {
        FG_TRY(check_field_instruction(scan.fields.back().instruction));
        scan.fields.back().instruction_open = false;
      }
    } else if (type == "end") {
      if (!scan.fields.empty()) {
        FieldFrame frame = std::move(scan.fields.back());
        scan.fields.pop_back();
        if (frame.instruction_open) FG_TRY(check_field_instruction(frame.instruction));
      }
    }
  } else if (name == "instrText") {
    scan.in_instruction = true;
    if (scan.fields.empty() || !scan.fields.back().instruction_open)
      scan.fields.push_back(FieldFrame{});
  } else if (name == "fldSimple") {
    FG_TRY(check_field_instruction(attribute_value(e, "instr").value_or("")));
  } else if (name == "altChunk") {
    return refuse("the document contains an imported HTML, RTF or email chunk");
  } else if (name == "connectString") {
    return refuse("the document contains a database connection");
  } else if (name == "attachedTemplate") {
    return refuse("the document contains an attached template");
  }
  if (auto action = attribute_value(e, "action")) {
    std::string value = ascii_lower(trim_white_space(*action));
    for (std::string_view bad : {"ppaction://program", "ppaction://macro", "ppaction://ole"}) {
      if (value.rfind(bad, 0) == 0)
        return refuse("the presentation has an action that runs a program or macro");
    }
  }
  return {};
}

// The visitor's steps for what the scan follows, kept out of line: the
// visitor is inlined into the walk for every element and piece of text,
// nearly all of which it passes by, and stays small and cheap that way.
[[gnu::noinline]] Checked<bool> document_started(const PartEvent& e, std::string_view name,
                                                 DocumentScan& scan) {
  FG_TRY(on_start(e, name, scan));
  return true;
}

[[gnu::noinline]] Checked<bool> document_ended(std::string_view name, DocumentScan& scan) {
  if (is_formula_element(name)) {
    if (scan.formula_text) {
      std::string formula = std::move(*scan.formula_text);
      scan.formula_text.reset();
      FG_TRY(check_workbook_formulas(formula));
    }
  } else if (name == "instrText") {
    scan.in_instruction = false;
  }
  return true;
}

[[gnu::noinline]] void collect_document_text(std::string_view text, DocumentScan& scan) {
  if (scan.in_instruction && !scan.fields.empty()) scan.fields.back().instruction += text;
  if (scan.formula_text) *scan.formula_text += text;
}

// One event of the scan, as both the scan's own walk and a scanner fed
// another walk's events take it; inlined into the walk like the visitor.
[[gnu::always_inline]] inline Checked<bool> document_step(const PartEvent& e, DocumentScan& scan) {
  switch (e.type) {
    case PartEvent::Type::start: {
      const std::string_view name = e.local_name();
      if (may_be_named(name) || document_may_hold_action(e)) return document_started(e, name, scan);
      break;
    }
    case PartEvent::Type::end:
      // Nothing the scan follows ends in a short name but "f".
      if (may_be_named(e.name)) return document_ended(e.name, scan);
      break;
    case PartEvent::Type::text:
      if (scan.in_instruction || scan.formula_text) collect_document_text(e.text, scan);
      break;
  }
  return true;
}

}  // namespace

CheckStatus scan_document_xml(std::string_view part, DocumentScan& scan) {
  return walk_xml_events(part, [&](const PartEvent& e) { return document_step(e, scan); });
}

CheckStatus check_open_fields(const DocumentScan& scan) {
  for (const FieldFrame& frame : scan.fields) {
    if (frame.instruction_open) FG_TRY(check_field_instruction(frame.instruction));
  }
  return {};
}

void DocumentScanner::on(const PartEvent& e) {
  if (refused_) return;
  if (!document_step(e, scan_).ok()) refused_ = true;
}

bool DocumentScanner::passed() const { return !refused_ && check_open_fields(scan_).ok(); }

}  // namespace qm::fileguard
