/*
 * Opens a .docx from its bytes, reads its parts as checked text and writes changed parts back.
 * Opening checks the entry count and the total expanded size before it reads the main document,
 * then keeps the bytes and entry names beside that text. Later reads and rewrites work from those
 * kept bytes. Part text goes through one shared reader, which applies the size limit and the UTF-8
 * check.
 */
#include "docx/package.h"

#include <limits>

#include "file-guard/unicode.h"

namespace qm::docx {

DResult<DocxPackage> open_docx(std::string bytes) {
  if (bytes.size() >= 4 && bytes.compare(0, 4, "\xD0\xCF\x11\xE0") == 0) {
    return fail("the file is password-protected (or an old .doc), so it cannot be read");
  }
  // libzip takes no bytes at all for a new, empty archive.
  if (bytes.empty()) return fail_with_cause("not a .docx (zip) file", "the file is empty");
  // The central directory alone first: the entry count is settled before
  // any local header is read.
  {
    auto directory = zip::ZipReader::open(bytes, false);
    if (!directory.ok()) return fail_with_cause("not a .docx (zip) file", directory.error());
    if ((*directory)->count() > kMaxPackageEntries) return fail("the .docx has too many entries");
  }
  auto archive = zip::ZipReader::open(bytes, true);
  if (!archive.ok()) return fail(archive.error());
  DocxPackage package;
  const uint64_t n = (*archive)->count();
  package.entries.reserve(n);
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    auto info = (*archive)->entry(i);
    if (!info.ok()) return fail(info.error());
    // The sum stops at the largest value instead of wrapping; otherwise a huge size followed by a
    // small one could come out under the limit.
    total = info->size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + info->size;
    package.entries.push_back(std::move(info->name));
  }
  // Judged from the sizes the entries declare, before any content is read.
  if (total > kMaxPackageExpandedBytes) return fail("the .docx expands beyond the safety limit");
  auto document = read_entry_text(**archive, "word/document.xml");
  if (!document.ok()) return Err(std::move(document).error());
  if (!*document) return fail("the .docx has no word/document.xml");
  package.document_xml = std::move(**document);
  // The reader was opened over `bytes`, so it is let go before they are moved.
  archive->reset();
  package.bytes = std::move(bytes);
  return package;
}

// An absent entry is a success holding nothing, apart from a failure to read one. The caller
// decides whether the part is required.
DResult<std::optional<std::string>> read_entry_text(const zip::ZipReader& archive,
                                                    std::string_view name) {
  auto index = archive.find(name);
  if (!index) return std::optional<std::string>();
  auto info = archive.entry(*index);
  if (!info.ok()) return fail(info.error());
  // The declared size is tested first; the read below has its own limit as well.
  if (info->size > kMaxPartBytes) return fail(std::string(name) + " is too large");
  auto text = archive.read(*index, kPartReadLimit);
  if (!text.ok()) return fail_with_cause(std::string(name) + " is not UTF-8 text", text.error());
  if (!fileguard::is_valid_utf8(*text)) {
    return fail_with_cause(std::string(name) + " is not UTF-8 text",
                           "its bytes are not valid UTF-8");
  }
  return std::optional<std::string>(std::move(*text));
}

DResult<std::optional<std::string>> read_part_text(std::string_view bytes, std::string_view name) {
  auto archive = zip::ZipReader::open(bytes, false);
  if (!archive.ok()) return fail_with_cause("not a .docx (zip) file", archive.error());
  return read_entry_text(**archive, name);
}

DResult<std::string> rewrite_package(const DocxPackage& package,
                                     const std::map<std::string, std::string>& replacements) {
  // Replacements can change existing parts but not add any: one unknown name fails the call before
  // anything is written.
  for (const auto& [name, _] : replacements) {
    bool known = false;
    for (const auto& entry : package.entries) known = known || entry == name;
    if (!known) return fail(name + " is not in the package");
  }
  // Holds views into the strings of `replacements`, which outlive the rewrite.
  std::map<uint64_t, std::string_view> by_index;
  {
    auto archive = zip::ZipReader::open(package.bytes, true);
    if (!archive.ok()) return fail(archive.error());
    for (const auto& [name, data] : replacements) {
      // The package's entries were read from these bytes, so each is found.
      if (auto index = (*archive)->find(name)) by_index.emplace(*index, data);
    }
  }
  auto written = zip::rewrite_zip(package.bytes, by_index);
  if (!written.ok()) return fail(written.error());
  return std::move(*written);
}

// Reads every entry's content, not just its name, and one failing entry fails the whole list.
DResult<std::vector<PackageEntry>> list_package_entries(std::string_view bytes) {
  auto archive = zip::ZipReader::open(bytes, false);
  if (!archive.ok()) return fail(archive.error());
  std::vector<PackageEntry> out;
  const uint64_t n = (*archive)->count();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto info = (*archive)->entry(i);
    if (!info.ok()) return fail(info.error());
    auto content = (*archive)->read(i, kPartReadLimit);
    if (!content.ok()) return fail(content.error());
    // Braces evaluate from left to right, so the name is taken before `info` is moved from.
    out.push_back(PackageEntry{info->name, std::move(*content), std::move(*info)});
  }
  return out;
}

}  // namespace qm::docx
