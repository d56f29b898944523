// A PDF's page text through poppler, which lays text out far better than
// the file guard's own short extract (tools/src/read_pdf_checker.cc).
#include <poppler-document.h>
#include <poppler-page.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pdf_parts.h"

namespace qm::pdf_module {

struct TextDocument {
  std::unique_ptr<poppler::document> poppler;
};

namespace {

// The host closes its documents when it likes, its kept ones among the
// last statics its exit destroys. Poppler's process-wide state (the
// GlobalParams every document counts on, freed again by the last
// document's close) is destroyed at exit before them: this module is
// loaded after the host started, so its libraries' statics go before the
// host's. This module's own statics go before its libraries', so the mark
// below is set first, and a document closed after it is let go without
// poppler: the process is ending. The flag, the lock and the list are
// trivially destroyed, and so still there for a close that comes after.
std::atomic<bool> g_exiting{false};
struct ExitMark {
  ~ExitMark() { g_exiting.store(true); }
} g_exit_mark;

// The documents let go at exit, held here so that a leak check at the
// process's end sees them held, as they are, on purpose.
std::mutex g_left_mu;
std::vector<poppler::document*>* g_left_at_exit = nullptr;

void let_go_at_exit(std::unique_ptr<poppler::document> document) {
  poppler::document* held = document.release();
  std::lock_guard lock(g_left_mu);
  try {
    if (g_left_at_exit == nullptr) g_left_at_exit = new std::vector<poppler::document*>;
    g_left_at_exit->push_back(held);
  } catch (...) {
    // Out of memory as the process ends: the document stays unfreed all the same.
  }
}

}  // namespace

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

void close_text(TextDocument* document) {
  if (g_exiting.load()) let_go_at_exit(std::move(document->poppler));
  delete document;
}

}  // namespace qm::pdf_module
