// A PDF's page text through poppler, which lays text out far better than
// the file guard's own short extract (tools/src/read_pdf_checker.cc).
#include <poppler-document.h>
#include <poppler-page.h>

#include <cstdint>
#include <memory>

#include "pdf_parts.h"

namespace qm::pdf_module {

struct TextDocument {
  std::unique_ptr<poppler::document> poppler;
};

TextDocument* open_text(const char* data, size_t size, int pages) {
  if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
  try {
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(data, static_cast<int>(size)));
    if (!document || document->is_locked() || document->pages() != pages) return nullptr;
    return new TextDocument{std::move(document)};
  } catch (...) {
    return nullptr;
  }
}

bool page_text(TextDocument* document, int index, std::string& out) {
  try {
    std::unique_ptr<poppler::page> page(document->poppler->create_page(index));
    if (!page) return false;
    // Reading order, as pdftotext gives it by default: the physical layout
    // would run the columns of a page into each other, a line of each in
    // turn.
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    out.assign(utf8.begin(), utf8.end());
    return true;
  } catch (...) {
    return false;
  }
}

void close_text(TextDocument* document) { delete document; }

}  // namespace qm::pdf_module
