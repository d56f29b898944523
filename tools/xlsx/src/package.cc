/*
 * Opens workbooks and applies the limits and refusals that hold for a whole package. Both
 * parse_workbook overloads differ only in how the workbook is opened, then share one check that it
 * has sheets and that each of them reads. The archive functions work on the ZIP entries alone,
 * without parsing any sheet, and clip_output_text is a separate helper for bounding text.
 */
#include "xlsx/package.h"

#include "base/unicode.h"
#include "file-guard/zip.h"
#include "xlsx/entry_reads.h"

namespace qm::xlsx {

namespace {

XResult<Workbook> every_sheet_read(XResult<Workbook> book, const Workbook* judged,
                                   PartWalkTap* tap) {
  if (!book) return fail_with_cause("workbook does not parse as xlsx", std::move(book).error());
  if (book->sheet_names().empty()) return fail("workbook has no sheets");
  // Only whether each sheet reads matters here, not its cells.
  if (auto checked = book->check_every_sheet(judged, tap); !checked) {
    // The failure carries the sheet's index, which is turned into its name for the message.
    auto failure = std::move(checked).error();
    return fail_with_cause("sheet " + book->sheet_names()[failure.index] + " does not parse",
                           std::move(failure.error));
  }
  return std::move(*book);
}

}  // namespace

XResult<Workbook> parse_workbook(std::string_view bytes) {
  return every_sheet_read(Workbook::open(bytes), nullptr, nullptr);
}

// The same `tap` goes to the opening and to the sheet check.
XResult<Workbook> parse_workbook(EntryReads& reads, const Workbook* judged, PartWalkTap* tap) {
  return every_sheet_read(Workbook::open(reads, tap), judged, tap);
}

XResult<std::unique_ptr<zip::ZipReader>> open_workbook_archive(std::string_view bytes) {
  auto archive = zip::ZipReader::open(bytes, true);
  if (!archive) return fail(archive.error());
  if ((*archive)->count() > kMaxWorkbookEntries) return fail("workbook has too many entries");
  return std::move(*archive);
}

XStatus check_expansion_budget(const zip::ZipReader& archive) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < archive.count(); ++i) {
    // An entry that cannot be read counts as more than the whole budget.
    auto info = archive.entry(i);
    const uint64_t size = info ? info->size : kMaxDeclaredBytes + 1;
    // Comparing with what is left of the budget avoids overflow, as `total` never passes the
    // limit. With 60 MiB counted of 100, an entry of 50 is refused because 50 > 40.
    if (size > kMaxDeclaredBytes - total) return fail("workbook expands beyond the safety limit");
    total += size;
  }
  return {};
}

XStatus reject_vba_project(std::string_view bytes) {
  auto archive = open_workbook_archive(bytes);
  if (!archive) return Err(std::move(archive).error());
  for (uint64_t i = 0; i < (*archive)->count(); ++i) {
    auto info = (*archive)->entry(i);
    // An entry whose name cannot be read is refused, not skipped.
    if (!info) return fail(info.error());
    if (fileguard::ascii_lower(info->name).find("vbaproject") != std::string::npos) {
      return fail("workbook contains a macro project (vbaProject.bin); macros are never accepted");
    }
  }
  return {};
}

// The limit counts characters, not bytes, so no character is cut in half. Exactly 10,000 pass
// unchanged; a longer text ends up at 10,014 with the marker.
std::string clip_output_text(std::string_view text) {
  if (unicode::count_chars(text) <= 10'000) return std::string(text);
  return std::string(text.substr(0, unicode::offset_of_char(text, 10'000))) +
         "\n\xE2\x80\xA6 (truncated)";
}

}  // namespace qm::xlsx
