// The PDF readers and writer over poppler and qpdf, built as a module of
// their own that the tool host opens the first time a PDF is read or
// written (tools/src/pdf_library.cc): those libraries and what they bring
// (NSS, gnutls, the image codecs) cost a megabyte or more each in a
// process that has not touched a PDF yet. The module's one exported
// function answers this table. qpdf's headers compile only as C++17 under
// clang with this standard library, so the module is C++17 and this
// header keeps to what both standards share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qm::pdf_module {

// Raised whenever a call's meaning or the table's layout changes: the
// loader refuses a module that answers another.
inline constexpr int kCallsVersion = 1;

// What unlock_pdf_with_empty_password answers (tools/src/pdf_unlock_qpdf.h).
enum class Unlock : int {
  not_encrypted,
  unlocked,
  needs_password,
  unreadable,
  too_many_objects,
  streams_too_large,
};

// A document poppler opened for its page text; only the module knows it.
struct TextDocument;

struct Calls {
  int version;
  // The finished file of these page content streams (in page order) and
  // an optional title. False with `error` set when qpdf refused.
  bool (*write_objects)(const std::vector<std::string>& page_contents, const std::string* title,
                        std::string& out, std::string& error);
  // As unlock_pdf_with_empty_password. Never throws.
  Unlock (*unlock)(const std::string& bytes, std::string& out, size_t max_objects,
                   size_t max_decoded);
  // Opens `size` bytes at `data`, which stay valid and unchanged until
  // close_text. Nothing when poppler cannot open them, they are locked, or
  // poppler counts other than `pages` pages. Never throws.
  TextDocument* (*open_text)(const char* data, size_t size, int pages);
  // The page's text in reading order as UTF-8 bytes (unchecked). False
  // when poppler has no such page. One call at a time per document.
  bool (*page_text)(TextDocument* document, int index, std::string& out);
  void (*close_text)(TextDocument* document);
};

}  // namespace qm::pdf_module

// The module's one exported symbol.
extern "C" const qm::pdf_module::Calls* qm_pdf_module_calls();
