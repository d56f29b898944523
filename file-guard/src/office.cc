#include "file-guard/office.h"

#include <algorithm>
#include <map>
#include <set>

#include "file-guard/office_scan.h"
#include "file-guard/ooxml.h"
#include "file-guard/text.h"

namespace qm::fileguard {
namespace {

// A part's bytes, read in place where they can be: the main part is often
// most of the document. `utf8` says whether the part scan's walk has
// checked these very bytes already.
Checked<EntryBytes> read_part(const OoxmlPackage& package, std::string_view name, bool& found,
                              Utf8& utf8) {
  const ZipEntry* entry = lookup_entry(package.zip, name);
  utf8 = Utf8::unchecked;
  // The scan expanded the main part already; its bytes are the same.
  if (entry && package.main_part_bytes && ascii_iequal(entry->name, package.main_part)) {
    found = true;
    utf8 = Utf8::checked;
    return EntryBytes::in_place(package.main_part_bytes->view());
  }
  if (auto kept = entry ? package.kept_for_preview.find(entry) : package.kept_for_preview.end();
      kept != package.kept_for_preview.end()) {
    found = true;
    utf8 = Utf8::checked;
    return EntryBytes::in_place(kept->second.view());
  }
  found = entry != nullptr;
  if (!entry) return EntryBytes();
  return read_entry(package.zip, *entry);
}

#define FG_ASSIGN(var, expr)                                           \
  auto var##_result = (expr);                                          \
  if (!var##_result.ok()) return Err(std::move(var##_result).error()); \
  auto& var = *var##_result

CheckStatus preview_docx(const OoxmlPackage& package, std::string& preview) {
  bool found = false;
  Utf8 utf8;
  FG_ASSIGN(main, read_part(package, package.main_part, found, utf8));
  bool in_text = false;
  return scan_text_xml(main.view(), in_text, preview, utf8);
}

// Where a workbook's preview reads: the sheet ids its main part lists, the
// main part's relationships, the first sheet's part name ("" when the first
// id names no relationship) and the shared strings' relationship.
struct WorkbookPreviewParts {
  std::vector<std::string> ids;
  std::map<std::string, Relationship> rels;
  std::string first_sheet;
  const Relationship* shared = nullptr;  // into rels
};

CheckStatus locate_preview_parts(const OoxmlPackage& package, std::string_view workbook,
                                 WorkbookPreviewParts& out) {
  FG_TRY(scan_sheet_ids_xml(workbook, out.ids));
  FG_ASSIGN(rels, relationships_of(package, package.main_part));
  out.rels = std::move(rels);
  if (out.ids.empty() || out.rels.empty()) return {};
  auto first = out.rels.find(out.ids[0]);
  if (first == out.rels.end()) return {};
  out.first_sheet = resolve_part_name(package.main_part, first->second.target);
  for (const auto& [id, r] : out.rels) {
    if (r.kind == "sharedstrings") {
      out.shared = &r;
      break;
    }
  }
  return {};
}

// Parts the workbook preview will read, marked before the scan so that the
// scan keeps them as it expands them instead of the preview expanding its
// largest parts (the first sheet, the shared strings) a second time. Only
// a hint: it refuses nothing, and it reads the main part and its
// relationships only when both are small, since the scan has not charged
// them to the budget yet.
void mark_workbook_preview_parts(OoxmlPackage& package) {
  constexpr uint64_t kSmallPart = 1 << 20;
  const ZipEntry* main = lookup_entry(package.zip, package.main_part);
  const ZipEntry* rels = lookup_entry(package.zip, relationships_part_name(package.main_part));
  if (!main || !rels || main->expanded_size > kSmallPart || rels->expanded_size > kSmallPart)
    return;
  auto workbook = read_entry(package.zip, *main);
  if (!workbook.ok()) return;
  WorkbookPreviewParts parts;
  if (!locate_preview_parts(package, workbook->view(), parts).ok()) return;
  if (const ZipEntry* sheet = lookup_entry(package.zip, parts.first_sheet))
    package.keep_for_preview.insert(sheet);
  if (parts.shared) {
    if (const ZipEntry* shared =
            lookup_entry(package.zip, resolve_part_name(package.main_part, parts.shared->target)))
      package.keep_for_preview.insert(shared);
  }
}

CheckStatus preview_xlsx(const OoxmlPackage& package, Report& report, std::string& preview) {
  bool found = false;
  Utf8 utf8;
  FG_ASSIGN(workbook, read_part(package, package.main_part, found, utf8));
  WorkbookPreviewParts parts;
  FG_TRY(locate_preview_parts(package, workbook.view(), parts));
  report.sheets = static_cast<uint32_t>(parts.ids.size());
  if (parts.first_sheet.empty()) return {};
  FG_ASSIGN(sheet_bytes, read_part(package, parts.first_sheet, found, utf8));
  if (!found) return {};
  SheetScan sheet;
  FG_TRY(scan_sheet_cells_xml(sheet_bytes.view(), sheet, utf8));
  std::set<uint64_t> wanted;
  for (const auto& row : sheet.rows) {
    for (const SheetCell& cell : row) {
      if (const auto* index = std::get_if<uint64_t>(&cell.value)) wanted.insert(*index);
    }
  }
  SharedStringsScan strings;
  if (!wanted.empty()) {
    const Relationship* shared = parts.shared;
    if (shared) {
      FG_ASSIGN(
          shared_bytes,
          read_part(package, resolve_part_name(package.main_part, shared->target), found, utf8));
      if (found) {
        strings.wanted.assign(wanted.begin(), wanted.end());
        strings.last_wanted = strings.wanted.back();
        FG_TRY(scan_shared_strings_xml(shared_bytes.view(), strings, utf8));
      }
    }
  }
  for (const auto& row : sheet.rows) {
    if (row.empty()) continue;
    if (preview.size() >= kMaxPreviewBytes) break;
    if (!preview.empty()) preview += " / ";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) preview += " | ";
      if (const auto* text = std::get_if<std::string>(&row[i].value)) {
        preview += *text;
      } else if (auto it = strings.found.find(std::get<uint64_t>(row[i].value));
                 it != strings.found.end()) {
        preview += it->second;
      }
    }
  }
  return {};
}

CheckStatus preview_pptx(const OoxmlPackage& package, Report& report, std::string& preview) {
  bool found = false;
  Utf8 utf8;
  FG_ASSIGN(presentation, read_part(package, package.main_part, found, utf8));
  std::vector<std::string> ids;
  FG_TRY(scan_slide_ids_xml(presentation.view(), ids));
  report.slides = static_cast<uint32_t>(ids.size());
  FG_ASSIGN(rels, relationships_of(package, package.main_part));
  for (const std::string& id : ids) {
    if (preview.size() >= kMaxPreviewBytes) break;
    auto rel = rels.find(id);
    if (rel == rels.end()) continue;
    FG_ASSIGN(slide, read_part(package, resolve_part_name(package.main_part, rel->second.target),
                               found, utf8));
    if (!found) continue;
    bool in_text = false;
    FG_TRY(scan_text_xml(slide.view(), in_text, preview, utf8));
    preview += "\n";
  }
  return {};
}

}  // namespace

CheckStatus check_office_document(DocKind kind, std::string_view bytes, Report& report,
                                  const HeldEntries* held) {
  auto checked = check_ooxml_package(bytes, held);
  if (!checked.ok()) return Err(std::move(checked).error());
  std::string expected = expected_description(kind);
  if (std::holds_alternative<NotAnOfficePackage>(*checked)) {
    return refuse("the file is named as " + expected + " but its contents are a ZIP archive");
  }
  OoxmlPackage& package = std::get<OoxmlPackage>(*checked);
  if (const auto* label = std::get_if<std::string>(&package.outcome)) {
    return refuse("the file is named as " + expected + " but its contents are " + *label);
  }
  DocKind found = std::get<DocKind>(package.outcome);
  if (found != kind) {
    return refuse("the file is named as " + expected + " but its contents are " +
                  expected_description(found));
  }
  if (kind == DocKind::xlsx) mark_workbook_preview_parts(package);
  uint64_t budget = kOfficeExpansionBudget;
  FG_TRY(scan_ooxml_parts(package, false, budget));
  std::string preview;
  if (kind == DocKind::docx) {
    FG_TRY(preview_docx(package, preview));
  } else if (kind == DocKind::xlsx) {
    FG_TRY(preview_xlsx(package, report, preview));
  } else {
    FG_TRY(preview_pptx(package, report, preview));
  }
  report.text = clean_control_chars(preview, kMaxReportTextChars);
  return {};
}

}  // namespace qm::fileguard
