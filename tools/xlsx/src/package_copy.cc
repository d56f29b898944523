/*
 * Streams one archive's entries into a ZipWriter, with the entry index tying together the archive,
 * the shared reads and the kept flags. The output exists only once finish has run after the last
 * entry.
 */
#include "package_copy.h"

#include "xlsx/entry_reads.h"
#include "xlsx/package.h"
#include "zip/zip_writer.h"

namespace qm::xlsx {

XResult<std::string> copy_package(const zip::ZipReader& archive, const EntryContent& content,
                                  EntryReads* reads, std::vector<bool>* kept,
                                  zip::DeflatedStreams* streams) {
  zip::ZipWriter out;  // every entry at 1980-01-01 00:00:00
  // Folders and replaced files keep this false.
  if (kept != nullptr) kept->assign(archive.count(), false);
  for (uint64_t i = 0; i < archive.count(); ++i) {
    auto info = archive.entry(i);
    if (!info) return fail(info.error());
    const std::string& name = info->name;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      if (auto added = out.add_folder(name); !added) return fail(added.error());
      continue;
    }
    // Tested before reading, so an oversized entry is never inflated, and the + 1 below cannot
    // overflow.
    if (info->size > kMaxDeclaredBytes)
      return fail("workbook entry expands beyond the safety limit");
    // Holds the content for this round when no shared reads are given; `read` and `data` may point
    // into it until add_file returns.
    std::optional<Result<std::string, std::string>> own;
    if (reads == nullptr) own.emplace(archive.read(i, info->size + 1));
    const Result<std::string, std::string>& read = reads != nullptr ? reads->read(i) : *own;
    if (!read) return fail(read.error());
    auto made = content(name, *read);
    if (!made) return Err(std::move(made).error());
    // A replacement that is an empty string still replaces the content; only an empty optional
    // keeps it.
    const std::string_view data = *made ? std::string_view(**made) : std::string_view(*read);
    if (kept != nullptr && !*made) (*kept)[i] = true;
    if (auto added = out.add_file(name, data); !added) return fail(added.error());
  }
  auto finished = out.finish(streams);
  if (!finished) return fail(finished.error());
  return std::move(*finished);
}

}  // namespace qm::xlsx
