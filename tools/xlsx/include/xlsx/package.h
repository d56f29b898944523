// The workbook module's small shared operations on package bytes: the two
// ways of opening a package (the spreadsheet reader and the ZIP reader),
// the expansion budget checked before anything inflates, the quick macro
// test, and the clip of a script's output streams. Pure functions; any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xlsx/reader.h"
#include "zip/zip_archive.h"

namespace qm::xlsx {

inline constexpr uint64_t kMaxWorkbookEntries = 2000;
inline constexpr uint64_t kMaxDeclaredBytes = 104'857'600;

// The workbook opened by the spreadsheet reader after every sheet was read
// once: "workbook does not parse as xlsx" above the reader's error,
// "workbook has no sheets", or "sheet {name} does not parse" above the
// sheet's error.
XResult<Workbook> parse_workbook(std::string_view bytes);
// The same over entries read once for several steps (xlsx/entry_reads.h).
// With `judged`, a workbook parse_workbook gave for the package these
// entries were rebuilt from, a sheet that reads back exactly as judged read
// it is not walked again (Workbook::check_every_sheet): the same answer,
// for less work. With `tap`, the walks of the shared strings and of each
// sheet are shown to it as well (PartWalkTap).
XResult<Workbook> parse_workbook(EntryReads& reads, const Workbook* judged = nullptr,
                                 PartWalkTap* tap = nullptr);

// The archive over `bytes` (which must outlive it); "workbook has too many
// entries" past 2000, else the ZIP reader's error.
XResult<std::unique_ptr<zip::ZipReader>> open_workbook_archive(std::string_view bytes);

// Refuses an archive whose entries declare more than 100 MiB in all, so
// that no deflate bomb is ever inflated: "workbook expands beyond the
// safety limit"; an entry whose record cannot be read counts as over it.
// (Each read is further held to its entry's declared size.)
XStatus check_expansion_budget(const zip::ZipReader& archive);

// Refuses a package holding a macro project: any entry whose name, lowered,
// contains "vbaproject".
XStatus reject_vba_project(std::string_view bytes);

// At most 10,000 characters; longer texts end in "\n… (truncated)".
std::string clip_output_text(std::string_view text);

}  // namespace qm::xlsx
