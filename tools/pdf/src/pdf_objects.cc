// The PDF objects through qpdf: four standard fonts in WinAnsi, one shared
// resource dictionary, a content stream and a page per laid-out page, the
// catalog and the information dictionary; written to memory with object
// streams (so a compressed cross-reference stream and PDF 1.5), every
// stream deflated, and an /ID derived from the content so one input gives
// one byte string.
#include "pdf_parts.h"

#include <zlib.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <stdexcept>

namespace qm::pdf_module {
namespace {

QPDFObjectHandle type1_font_dict(const std::string& base_font) {
  QPDFObjectHandle font = QPDFObjectHandle::newDictionary();
  font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
  font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
  font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + base_font));
  font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
  return font;
}

QPDFObjectHandle media_box() {
  QPDFObjectHandle box = QPDFObjectHandle::newArray();
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(QPDFObjectHandle::newReal(595.0, 1));
  box.appendItem(QPDFObjectHandle::newReal(842.0, 1));
  return box;
}

// The content streams are deflated here, by one zlib stream reset between
// pages, rather than by the writer: it sets up a fresh deflate state
// (about 256 KiB) for every stream, and allocating and freeing that once a
// page made the heap grow and shrink once a page.
class PageDeflater {
 public:
  PageDeflater() {
    if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK)
      throw std::runtime_error("the content streams could not be compressed");
  }
  ~PageDeflater() { deflateEnd(&z_); }
  PageDeflater(const PageDeflater&) = delete;
  PageDeflater& operator=(const PageDeflater&) = delete;

  std::string deflate_page(const std::string& text) {
    if (deflateReset(&z_) != Z_OK)
      throw std::runtime_error("the content streams could not be compressed");
    std::string out(deflateBound(&z_, static_cast<uLong>(text.size())), '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    z_.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z_.avail_out = static_cast<uInt>(out.size());
    if (::deflate(&z_, Z_FINISH) != Z_STREAM_END)
      throw std::runtime_error("a content stream could not be compressed");
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace

std::string write_pdf_objects(const std::vector<std::string>& page_contents,
                              const std::string* title) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.emptyPDF();

  QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
  const char* base_fonts[] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique",
                              "Helvetica-BoldOblique"};
  for (int i = 0; i < 4; ++i)
    fonts.replaceKey("/F" + std::to_string(i + 1),
                     pdf.makeIndirectObject(type1_font_dict(base_fonts[i])));
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  resources = pdf.makeIndirectObject(resources);

  QPDFPageDocumentHelper pages(pdf);
  PageDeflater deflater;
  for (const std::string& text : page_contents) {
    QPDFObjectHandle contents = QPDFObjectHandle::newStream(&pdf);
    contents.replaceStreamData(deflater.deflate_page(text),
                               QPDFObjectHandle::newName("/FlateDecode"),
                               QPDFObjectHandle::newNull());
    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/MediaBox", media_box());
    page.replaceKey("/Contents", contents);
    pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }
  pdf.getRoot().replaceKey("/PageLayout", QPDFObjectHandle::newName("/OneColumn"));

  QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
  info.replaceKey("/Creator", QPDFObjectHandle::newString("Quenmoor"));
  info.replaceKey("/Producer", QPDFObjectHandle::newString("Quenmoor local PDF engine"));
  // A text string of the document's own: windows-1252 bytes would show the
  // wrong characters for dashes and curly quotes in a viewer's properties.
  if (title) info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(*title));
  pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.setCompressStreams(true);
  // The content streams come deflated already; they are written as given.
  writer.setDecodeLevel(qpdf_dl_none);
  writer.setDeterministicID(true);
  writer.setMinimumPDFVersion("1.4");
  writer.write();
  const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace qm::pdf_module
