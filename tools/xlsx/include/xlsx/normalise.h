// The stored form of a workbook that passed inspection: the archive rebuilt
// entry by entry with one set of entry settings (Deflate at level 6, the
// time 1980-01-01 00:00:00), the document properties' creation and
// modification dates set to 2000-01-01T00:00:00Z, and every chart axis's
// position made to agree with the chart's bar direction. Only the two
// kinds of part are looked at; every other entry is copied as read. Pure;
// the one compiled pattern is shared read-only by every thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/reader.h"
#include "zip/zip_writer.h"

namespace qm::xlsx {

// The normalised package, or the first error; nothing half-built survives.
XResult<std::string> normalise_core_dates(std::string_view bytes);
// The same, reading the entries through `reads` of the same bytes: an entry
// a caller has read already is not inflated again, and every content stays
// in `reads` for the caller's steps after this one.
// `kept`, when given, gets a flag an entry: whether it is a file stored with
// its content as read; `streams`, the raw Deflate stream each file was
// stored as.
XResult<std::string> normalise_core_dates(std::string_view bytes, EntryReads& reads,
                                          std::vector<bool>* kept = nullptr,
                                          zip::DeflatedStreams* streams = nullptr);

// The modification time every stored entry carries: 1980-01-01 00:00:00,
// the earliest a ZIP entry can hold (local time, as the format stores it).
std::time_t stored_entry_time();

// One chart part (stored name `name`) with its axis positions corrected;
// the content unchanged, byte for byte, when nothing needed correcting.
XResult<std::string> normalise_chart_axes(std::string_view name, std::string content);

}  // namespace qm::xlsx
