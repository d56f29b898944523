#include "xlsx/part_scan.h"

#include <optional>

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::xlsx {
namespace {

// Whether a raw attribute value differs from its normalised form: only a
// reference or a tab, line feed or carriage return changes it (or makes it
// unreadable). A byte loop, as in the file guard's walk.
bool needs_resolving(std::string_view raw) {
  for (char c : raw) {
    if (c == '&' || c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// Whether a tag's attribute text may hold an attribute judge_attribute
// judges: each of those names holds a "T", an "m" or a "k", and most tags
// (a sheet's rows and cells) have none of the three anywhere, so that their
// attributes need not be read one by one.
bool may_hold_judged_name(std::string_view attributes) {
  for (char c : attributes) {
    if (c == 'T' || c == 'm' || c == 'k') return true;
  }
  return false;
}

XStatus judge_element(std::string_view qualified) {
  const std::string_view element = fileguard::local_name(qualified);
  if (element == "ddeLink" || element == "oleLink" || element == "externalLink" ||
      element == "externalBook") {
    return fail("workbook contains external workbook references or DDE/OLE links");
  }
  if (element == "macrosheet")
    return fail("workbook contains a macro sheet; macros are never accepted");
  return {};
}

// One attribute by its qualified name and its value after XML's
// normalisation.
XStatus judge_attribute(std::string_view name, std::string_view normalised,
                        PartFindings& findings) {
  // Trimmed only for the attributes judged here: most are not.
  const std::string_view local = fileguard::local_name(name);
  auto trimmed = [normalised] { return unicode::trim_white_space(normalised); };
  if (local == "Type") {
    const std::string_view value = trimmed();
    const size_t slash = value.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? value : value.substr(slash + 1);
    if (ascii_iequals(last, "externalLinkPath") || ascii_iequals(last, "oleObject") ||
        ascii_iequals(last, "externalLink")) {
      return fail("workbook contains external workbook references or linked objects");
    }
  } else if (local == "macro" || local == "fmlaMacro") {
    if (!trimmed().empty()) {
      return fail("workbook assigns a macro to a shape or control; macros are never accepted");
    }
  } else if (local == "formula" || local == "textlink" || local == "fmlaLink" ||
             local == "fmlaTxbx" || local == "fmlaRange" || local == "fmlaGroup") {
    if (const std::string_view value = trimmed(); !value.empty())
      findings.formulas.emplace_back(value);
  } else if (local == "TargetMode") {
    if (!ascii_iequals(trimmed(), "Internal")) findings.external_target = true;
  }
  return {};
}

}  // namespace

XStatus scan_workbook_part(const fileguard::XmlToken& tag, PartFindings& findings) {
  if (auto element = judge_element(tag.name); !element) return element;
  // A value that does not read is refused even where no name is judged.
  if (!may_hold_judged_name(tag.content) && !needs_resolving(tag.content)) return {};
  std::string_view rest = tag.content, name, raw;
  std::optional<std::string> resolved;
  while (fileguard::next_xml_attribute(rest, name, raw)) {
    // Most values are their own normalised form and are read in place.
    std::string_view normalised = raw;
    if (needs_resolving(raw)) {
      resolved = fileguard::unescape_xml_attribute(raw);
      if (!resolved) {
        return fail("the attribute " + std::string(name) + " of <" + std::string(tag.name) +
                    "> holds an undeclared entity or a malformed reference");
      }
      normalised = *resolved;
    }
    if (auto judged = judge_attribute(name, normalised, findings); !judged) return judged;
  }
  return {};
}

XStatus scan_workbook_part(const fileguard::PartEvent& start, PartFindings& findings) {
  if (auto element = judge_element(start.name); !element) return element;
  if (start.attributes != nullptr) {
    for (const auto& a : *start.attributes) {
      if (auto judged = judge_attribute(a.name, a.value, findings); !judged) return judged;
    }
    return {};
  }
  // The walk left the tag's text as it is: every raw value is its own
  // normalised form.
  if (!may_hold_judged_name(start.attribute_text)) return {};
  std::string_view rest = start.attribute_text, name, raw;
  while (fileguard::next_xml_attribute(rest, name, raw)) {
    if (auto judged = judge_attribute(name, raw, findings); !judged) return judged;
  }
  return {};
}

}  // namespace qm::xlsx
