#include "package_copy.h"

#include "docx/zip_writer.h"
#include "xlsx/package.h"

namespace qm::xlsx {

XResult<std::string> copy_package(const docx::ZipReader& archive, const EntryContent& content,
                                  std::vector<std::optional<std::string>>* read) {
  docx::ZipWriter out;  // every entry at 1980-01-01 00:00:00
  for (uint64_t i = 0; i < archive.count(); ++i) {
    auto info = archive.entry(i);
    if (!info) return docx::fail(info.error());
    const std::string& name = info->name;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
      if (auto added = out.add_folder(name); !added) return docx::fail(added.error());
      continue;
    }
    if (info->size > kMaxDeclaredBytes)
      return docx::fail("workbook entry expands beyond the safety limit");
    std::string data;
    if (read != nullptr && i < read->size() && (*read)[i]) {
      data = std::move(*(*read)[i]);
    } else {
      auto fresh = archive.read(i, info->size + 1);
      if (!fresh) return docx::fail(fresh.error());
      data = std::move(*fresh);
    }
    auto made = content(name, std::move(data));
    if (!made) return Err(std::move(made).error());
    if (auto added = out.add_file(name, std::move(*made)); !added) return docx::fail(added.error());
  }
  auto finished = out.finish();
  if (!finished) return docx::fail(finished.error());
  return std::move(*finished);
}

}  // namespace qm::xlsx
