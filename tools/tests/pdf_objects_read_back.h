// The written PDF's objects as the PDF tests look at them, read by qpdf.
// qpdf's headers do not compile as C++20 under clang with this standard
// library (a vector of a class still incomplete where it is declared), so the
// reader is built as C++17 and this interface keeps to what both share.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qm::tools::pdf_read_back {

// One operand of a content-stream operator.
struct Operand {
  std::string name;  // a name object's text ("/F1"), else empty
  std::string text;  // a string object's bytes, else empty
  double number;     // a number's value, NaN for anything else
};

struct Operator {
  std::string op;
  std::vector<Operand> args;
};

struct Font {
  std::string base_font;
  std::string encoding;
};

struct PdfObjects {
  std::vector<std::vector<Operator>> pages;  // each page's operators in order
  std::map<std::string, std::string> info;   // the /Info dictionary, as UTF-8
  std::string page_layout;                   // the catalog's /PageLayout name
  std::vector<double> first_media_box;       // the first page's /MediaBox
  std::map<std::string, Font> first_fonts;   // the first page's fonts by key
};

// Throws qpdf's exceptions on a file it cannot read.
PdfObjects read_pdf_objects(const std::string& bytes);

}  // namespace qm::tools::pdf_read_back
