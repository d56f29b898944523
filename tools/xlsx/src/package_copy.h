// Copying a workbook package entry by entry into a new archive with the
// stored entry settings (zip/zip_writer.h): the one loop behind the
// normalisation and the re-packing of the sandbox's input workbooks. Pure;
// one thread per call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/reader.h"
#include "zip/zip_archive.h"
#include "zip/zip_writer.h"

namespace qm::xlsx {

class EntryReads;

// What becomes of one file entry's content (the entry's decoded name and
// the content as read): new content, nothing to keep the content as read,
// or an error that ends the copy.
using EntryContent = std::function<XResult<std::optional<std::string>>(const std::string& name,
                                                                       std::string_view content)>;

// Every entry of `archive` in its order: a name that ends in "/" or "\" is
// added as a folder; any other entry must declare at most 100 MiB
// ("workbook entry expands beyond the safety limit"), is read whole (the
// ZIP reader refuses content longer than declared or failing its CRC-32)
// and added with what `content` makes of it. Nothing of an entry's stored
// form (comments, extra fields, permissions, method, time) is carried
// over. The new archive's bytes, or the first error.
//
// `reads`, when given, are the reads of this same archive's bytes (opened
// the same way, so with the same entries): each entry is read through them,
// so an entry another step has read already is not inflated again, and the
// contents stay there for the steps after the copy.
//
// `kept`, when given, ends up with one flag an entry: whether the entry is a
// file whose content was stored as read (`content` made nothing of it).
// `streams`, when given, gets the raw Deflate stream each file was stored as.
XResult<std::string> copy_package(const zip::ZipReader& archive, const EntryContent& content,
                                  EntryReads* reads = nullptr, std::vector<bool>* kept = nullptr,
                                  zip::DeflatedStreams* streams = nullptr);

}  // namespace qm::xlsx
