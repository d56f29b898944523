// The module's parts, each over one library; module.cc puts them in the
// table it exports.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pdf_module/calls.h"

namespace qm::pdf_module {

// Throws qpdf's exceptions.
std::string write_pdf_objects(const std::vector<std::string>& page_contents,
                              const std::string* title);

Unlock unlock_with_empty_password(const std::string& bytes, std::string& out, size_t max_objects,
                                  size_t max_decoded);

TextDocument* open_text(const char* data, size_t size, int pages);
bool page_text(TextDocument* document, int index, std::string& out);
void close_text(TextDocument* document);

}  // namespace qm::pdf_module
