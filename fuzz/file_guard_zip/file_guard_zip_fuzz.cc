// Office files come from mail and from users: the ZIP audit, every entry's
// expansion and the whole Office check must never crash on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/office.h"
#include "file-guard/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto zip = qm::fileguard::audit_zip(bytes);
  if (zip.ok()) {
    for (const auto& entry : zip->entries) {
      auto content = qm::fileguard::read_entry(*zip, entry);
      if (content.ok() && content->view().size() != entry.expanded_size) __builtin_trap();
    }
  }
  qm::fileguard::Report report;
  (void)qm::fileguard::check_office_document(qm::fileguard::DocKind::docx, bytes, report);
  return 0;
}
