// The Office package policy. check_ooxml_package decides whether a ZIP is an
// Office package and of which kind; scan_ooxml_parts decides whether every
// part is of a kind the guard accepts and can check. The policy is a
// whitelist, and all the bytes a check expands count against one budget.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"
#include "file-guard/xml.h"
#include "file-guard/zip.h"

namespace qm::fileguard {

inline constexpr uint64_t kOfficeExpansionBudget = 536'870'912;

struct OoxmlPackage {
  AuditedZip zip;
  ContentTypes content_types;
  std::string main_part;
  // The main kind (docx, xlsx or pptx), or the label of a refused main type.
  std::variant<DocKind, std::string> outcome;
  // The main part as the part scan expanded it, so that the preview does not
  // expand the largest part a second time. Filled by scan_ooxml_parts.
  mutable std::optional<EntryBytes> main_part_bytes;
  // Further XML parts the preview will read (a workbook's first sheet and
  // its shared strings), to be kept as the scan expands them, and the parts
  // the scan kept, by entry. The scan still expands and checks each one.
  std::set<const ZipEntry*> keep_for_preview;
  mutable std::map<const ZipEntry*, EntryBytes> kept_for_preview;
};

// The archive is sound but has no Office package structure.
struct NotAnOfficePackage {};

using PackageCheck = std::variant<OoxmlPackage, NotAnOfficePackage>;

// `held`, when given, are contents the caller holds for entries of `bytes`
// (see read_entry); the package's own embedded documents are read as ever.
Checked<PackageCheck> check_ooxml_package(std::string_view bytes,
                                          const HeldEntries* held = nullptr);

CheckStatus scan_ooxml_parts(const OoxmlPackage& package, bool embedded, uint64_t& budget);

std::optional<std::string> declared_content_type(const ContentTypes& types, std::string_view part);

enum class PartKind { embedded_docx, embedded_xlsx, embedded_pptx, xml, binary };
Checked<PartKind> classify_part_type(std::string_view content_type);

std::string resolve_part_name(std::string_view holder, std::string_view target);

// "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels".
std::string relationships_part_name(std::string_view part);

Checked<std::map<std::string, Relationship>> relationships_of(const OoxmlPackage& package,
                                                              std::string_view part);

}  // namespace qm::fileguard
