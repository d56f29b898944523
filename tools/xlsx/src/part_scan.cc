#include "xlsx/part_scan.h"

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::xlsx {

XStatus scan_workbook_part(const fileguard::XmlToken& tag, PartFindings& findings) {
  const std::string_view element = fileguard::local_name(tag.name);
  if (element == "ddeLink" || element == "oleLink" || element == "externalLink" ||
      element == "externalBook") {
    return docx::fail("workbook contains external workbook references or DDE/OLE links");
  }
  if (element == "macrosheet")
    return docx::fail("workbook contains a macro sheet; macros are never accepted");
  std::string_view rest = tag.content, name, raw;
  while (fileguard::next_xml_attribute(rest, name, raw)) {
    auto normalised = fileguard::unescape_xml_attribute(raw);
    if (!normalised) {
      return docx::fail("the attribute " + std::string(name) + " of <" + std::string(tag.name) +
                        "> holds an undeclared entity or a malformed reference");
    }
    const std::string_view value = unicode::trim_white_space(*normalised);
    const std::string_view local = fileguard::local_name(name);
    if (local == "Type") {
      const size_t slash = value.rfind('/');
      const std::string_view last =
          slash == std::string_view::npos ? value : value.substr(slash + 1);
      if (ascii_iequals(last, "externalLinkPath") || ascii_iequals(last, "oleObject") ||
          ascii_iequals(last, "externalLink")) {
        return docx::fail("workbook contains external workbook references or linked objects");
      }
    } else if (local == "macro" || local == "fmlaMacro") {
      if (!value.empty()) {
        return docx::fail(
            "workbook assigns a macro to a shape or control; macros are never accepted");
      }
    } else if (local == "formula" || local == "textlink" || local == "fmlaLink" ||
               local == "fmlaTxbx" || local == "fmlaRange" || local == "fmlaGroup") {
      if (!value.empty()) findings.formulas.emplace_back(value);
    } else if (local == "TargetMode") {
      if (!ascii_iequals(value, "Internal")) findings.external_target = true;
    }
  }
  return {};
}

}  // namespace qm::xlsx
