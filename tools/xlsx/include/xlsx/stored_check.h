// The last steps of an inspection, on the package the normalisation
// stored: its re-parse against the workbook the first parse gave, then the
// file guard. Pure; one thread per call.
#pragma once

#include <string_view>
#include <vector>

#include "xlsx/entry_reads.h"
#include "xlsx/reader.h"
#include "zip/zip_writer.h"

namespace qm::xlsx {

// Nothing, or "workbook failed to re-parse after normalisation" above the
// parse's refusal, or "workbook failed the file guard" above the guard's
// sentence and cause. `parsed` is parse_workbook's answer for the package
// `stored` was made from (see its `judged`).
XStatus check_stored_package(std::string_view stored, const Workbook& parsed);

// The same answer, for less work: the re-parse takes the contents `reads`
// (the first parse's) hold for the entries the normalisation stored as read
// (`kept`, see normalise_core_dates) instead of inflating them again
// (EntryReads::take_as_read). The guard checks every entry after it,
// inflating each but those `streams` (the normalisation's) shows stored as
// the very stream that content was deflated to, which it takes as held
// (fileguard::HeldEntry); should the re-parse or the guard refuse, the
// re-parse is made afresh from the stored bytes alone, and its refusal, if
// any, comes first. `scanned`, by entry, marks the contents of `reads` the
// file guard's part scan has passed already, fed the events of a walk the
// caller made of them (fileguard::DocumentScanner): the guard takes those
// it takes as held without walking them again.
XStatus check_stored_package(std::string_view stored, const Workbook& parsed,
                             const EntryReads& reads, const std::vector<bool>& kept,
                             const zip::DeflatedStreams* streams = nullptr,
                             const std::vector<bool>* scanned = nullptr);

}  // namespace qm::xlsx
