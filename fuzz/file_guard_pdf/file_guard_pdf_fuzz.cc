// PDFs come from outside: the object reader, the safety walk, the image rule
// and the page text must never crash or loop on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::fileguard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = check_pdf(bytes, 1 << 22);
  if (doc.ok()) {
    (void)check_pdf_images(**doc);
    if (pdf_page_count(**doc) == 0 || pdf_page_count(**doc) > kMaxPdfPages) __builtin_trap();
    for (size_t page = 0; page < 3 && page < pdf_page_count(**doc); ++page)
      (void)pdf_page_text(**doc, page);
  }
  return 0;
}
