// A Word package (.docx) held in memory: opening it behind fixed guards,
// reading its parts as text, and writing a new package in which some parts
// are replaced and every other entry is carried over with its compressed
// bytes. Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/error.h"
#include "zip/zip_archive.h"

namespace qm::docx {

inline constexpr uint64_t kMaxPackageEntries = 2000;
inline constexpr uint64_t kMaxPackageExpandedBytes = 209'715'200;
inline constexpr uint64_t kMaxPartBytes = 33'554'432;
inline constexpr uint64_t kPartReadLimit = kMaxPartBytes + 1;

struct DocxPackage {
  std::string bytes;                 // the whole .docx as given to open_docx
  std::vector<std::string> entries;  // every entry's name, central-directory order
  std::string document_xml;          // word/document.xml as stored, BOM included
};

// Opens a package: refuses compound files (encrypted or legacy .doc), bytes
// that are no ZIP archive, more than 2000 entries, damaged local headers,
// recorded sizes over 200 MiB in all, and a package without
// word/document.xml. Inflates only word/document.xml.
DResult<DocxPackage> open_docx(std::string bytes);

// One part of an opened archive as UTF-8 text; nothing when the archive has
// no entry of exactly that name. Parts over 32 MiB are refused unread.
DResult<std::optional<std::string>> read_entry_text(const zip::ZipReader& archive,
                                                    std::string_view name);
// Opens `bytes` anew and reads one part as read_entry_text does.
DResult<std::optional<std::string>> read_part_text(std::string_view bytes, std::string_view name);

// A new package: every entry of `package` in its order, the named parts
// holding the given bytes. Every name must be an entry of the package.
DResult<std::string> rewrite_package(const DocxPackage& package,
                                     const std::map<std::string, std::string>& replacements);

struct PackageEntry {
  std::string name;
  std::string content;  // at most kPartReadLimit bytes of it
  zip::ZipEntryInfo info;
};

// Every entry of a package in archive order with (at most kPartReadLimit
// bytes of) its content; the ZIP reader's error when any entry fails.
DResult<std::vector<PackageEntry>> list_package_entries(std::string_view bytes);

}  // namespace qm::docx
