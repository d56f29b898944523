// A .docx is outside bytes: opening it, listing it and reading its parts
// must never crash or read past the limits, whatever the archive claims.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docx/package.h"
#include "docx/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::docx;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)list_package_entries(bytes);
  (void)read_part_text(bytes, "word/styles.xml");
  auto package = open_docx(bytes);
  if (!package.ok()) return 0;
  if (package->entries.size() > kMaxPackageEntries || package->document_xml.size() > kMaxPartBytes)
    __builtin_trap();
  (void)parse_document(package->document_xml);
  auto same = rewrite_package(*package, {{"word/document.xml", package->document_xml}});
  if (same.ok()) {
    auto again = open_docx(*same);
    if (!again.ok() || again->entries != package->entries ||
        again->document_xml != package->document_xml) {
      __builtin_trap();
    }
  }
  return 0;
}
