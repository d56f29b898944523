/*
 * Parses a PDF held in memory with qpdf and copies the parts the tests compare into plain structs,
 * so no qpdf object outlives the call. Each page's content stream runs through a callback that
 * groups operands with their operator; the document information, the layout and the first page's
 * box and fonts are then read from the dictionaries.
 */
#include "pdf_objects_read_back.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <limits>

namespace qm::tools::pdf_read_back {
namespace {

Operand operand_of(QPDFObjectHandle obj) {
  // NaN equals nothing, itself included, so an operand that is not a number cannot pass for an
  // expected value.
  Operand out{{}, {}, std::numeric_limits<double>::quiet_NaN()};
  if (obj.isName()) out.name = obj.getName();
  if (obj.isString()) out.text = obj.getStringValue();
  if (obj.isNumber()) out.number = obj.getNumericValue();
  return out;
}

class Collect : public QPDFObjectHandle::ParserCallbacks {
 public:
  std::vector<Operator> ops;
  // In a content stream the operands precede their operator, so they wait in pending_ until it
  // arrives: "/F1 12 Tf" becomes Tf with the arguments /F1 and 12.
  void handleObject(QPDFObjectHandle obj) override {
    if (obj.isOperator()) {
      ops.push_back({obj.getOperatorValue(), std::move(pending_)});
      pending_.clear();
    } else {
      pending_.push_back(operand_of(obj));
    }
  }
  void handleEOF() override {}

 private:
  std::vector<Operand> pending_;
};

std::string name_or_empty(QPDFObjectHandle obj) {
  return obj.isName() ? obj.getName() : std::string();
}

}  // namespace

PdfObjects read_pdf_objects(const std::string& bytes) {
  PdfObjects out;
  QPDF pdf;
  // qpdf reads from this buffer without copying it, so bytes must stay alive as long as pdf does.
  pdf.processMemoryFile("created.pdf", bytes.data(), bytes.size());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  for (QPDFPageObjectHelper& page : pages) {
    Collect collect;
    page.parseContents(&collect);
    out.pages.push_back(std::move(collect.ops));
  }
  QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
  if (info.isDictionary()) {
    for (const std::string& key : info.getKeys()) {
      QPDFObjectHandle value = info.getKey(key);
      // A value that is not a string keeps its key, with empty text.
      out.info[key] = value.isString() ? value.getUTF8Value() : std::string();
    }
  }
  out.page_layout = name_or_empty(pdf.getRoot().getKey("/PageLayout"));
  if (!pages.empty()) {
    QPDFObjectHandle page = pages.front().getObjectHandle();
    QPDFObjectHandle box = page.getKey("/MediaBox");
    // Without an array the result stays empty. An item that is not a number is stored as NaN, so
    // the others keep their positions.
    for (int i = 0; box.isArray() && i < box.getArrayNItems(); ++i) {
      QPDFObjectHandle item = box.getArrayItem(i);
      out.first_media_box.push_back(item.isNumber() ? item.getNumericValue()
                                                    : std::numeric_limits<double>::quiet_NaN());
    }
    QPDFObjectHandle fonts = page.getKey("/Resources").getKey("/Font");
    if (fonts.isDictionary()) {
      for (const std::string& key : fonts.getKeys()) {
        QPDFObjectHandle font = fonts.getKey(key);
        out.first_fonts[key] = {name_or_empty(font.getKey("/BaseFont")),
                                name_or_empty(font.getKey("/Encoding"))};
      }
    }
  }
  return out;
}

}  // namespace qm::tools::pdf_read_back
