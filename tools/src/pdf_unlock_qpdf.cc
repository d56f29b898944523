/*
 * Decrypts a PDF held in memory with qpdf and writes it back to memory without encryption, turning
 * each exception into a result value. `out` is assigned only after the whole write has succeeded.
 */
#include "pdf_unlock_qpdf.h"

#include <qpdf/Constants.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>

namespace qm::tools {

PdfUnlock unlock_pdf_with_empty_password(const std::string& bytes, std::string& out) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // qpdf reads from this buffer in place, so `bytes` must outlive `pdf`, which it does as the
    // caller's argument.
    pdf.processMemoryFile("document.pdf", bytes.data(), bytes.size(), "");
    if (!pdf.isEncrypted()) return PdfUnlock::not_encrypted;
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setPreserveEncryption(false);
    // Streams keep their filters: only the encryption comes off.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setObjectStreamMode(qpdf_o_preserve);
    // A fixed file ID makes the same input give the same output bytes.
    writer.setStaticID(true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    out.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    return PdfUnlock::unlocked;
  } catch (const QPDFExc& e) {
    return e.getErrorCode() == qpdf_e_password ? PdfUnlock::needs_password : PdfUnlock::unreadable;
  } catch (const std::exception&) {
    return PdfUnlock::unreadable;
  } catch (...) {
    return PdfUnlock::unreadable;
  }
}

}  // namespace qm::tools
