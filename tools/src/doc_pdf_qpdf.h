// One of the two translation units that include qpdf (the other unlocks
// PDFs, pdf_unlock_qpdf.h). Its headers do not compile
// as C++20 under clang with this standard library (a vector of a class
// still incomplete where it is declared), so that unit is built as C++17
// and this interface keeps to what both standards share.
#pragma once

#include <string>
#include <vector>

namespace qm::tools {

// The finished file of these page content streams (in page order) and an
// optional document title (UTF-8). Throws qpdf's exceptions.
std::string write_pdf_objects(const std::vector<std::string>& page_contents,
                              const std::string* title);

}  // namespace qm::tools
