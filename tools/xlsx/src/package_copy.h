// Copying a workbook package entry by entry into a new archive with the
// stored entry settings (docx/zip_writer.h): the one loop behind the
// normalisation and the re-packing of the sandbox's input workbooks. Pure;
// one thread per call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/zip_archive.h"
#include "xlsx/reader.h"

namespace qm::xlsx {

// What becomes of one file entry's content (the entry's decoded name and
// the content as read); an error ends the copy.
using EntryContent =
    std::function<XResult<std::string>(const std::string& name, std::string content)>;

// Every entry of `archive` in its order: a name that ends in "/" or "\" is
// added as a folder; any other entry must declare at most 100 MiB
// ("workbook entry expands beyond the safety limit"), is read whole (the
// ZIP reader refuses content longer than declared or failing its CRC-32)
// and added with what `content` makes of it. Nothing of an entry's stored
// form (comments, extra fields, permissions, method, time) is carried
// over. The new archive's bytes, or the first error.
//
// `read`, when given, holds contents already read from this same archive,
// by entry index (a file entry's content as the ZIP reader gave it, moved
// out here); an entry without one is read as above.
XResult<std::string> copy_package(const docx::ZipReader& archive, const EntryContent& content,
                                  std::vector<std::optional<std::string>>* read = nullptr);

}  // namespace qm::xlsx
