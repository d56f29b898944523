// The PDF objects written through qpdf, in the PDF module
// (tools/pdf/src/pdf_objects.cc, opened at the first call: pdf_library.h).
#pragma once

#include <string>
#include <vector>

namespace qm::tools {

// The finished file of these page content streams (in page order) and an
// optional document title (UTF-8). Throws std::runtime_error when qpdf
// refused or the module could not be loaded.
std::string write_pdf_objects(const std::vector<std::string>& page_contents,
                              const std::string* title);

}  // namespace qm::tools
