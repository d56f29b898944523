// Opening a PDF encrypted with an empty user password, as every viewer does
// without asking: qpdf decrypts it and writes the same objects unencrypted,
// within the file guard reader's bounds (tools/src/pdf_unlock_qpdf.h).
#include "pdf_parts.h"

#include <qpdf/Constants.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <exception>
#include <set>
#include <stdexcept>

namespace qm::pdf_module {
namespace {

// Counts what a decode writes and stops it past the budget.
class Budget final : public Pipeline {
 public:
  explicit Budget(size_t left) : Pipeline("budget", nullptr), left_(left) {}
  void write(unsigned char const*, size_t len) override {
    if (len > left_) {
      over_ = true;
      throw std::length_error("an object stream decodes past the budget");
    }
    left_ -= len;
  }
  void finish() override {}
  size_t left() const { return left_; }
  bool over() const { return over_; }

 private:
  size_t left_;
  bool over_ = false;
};

}  // namespace

Unlock unlock_with_empty_password(const std::string& bytes, std::string& out, size_t max_objects,
                                  size_t max_decoded) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("document.pdf", bytes.data(), bytes.size(), "");
    if (!pdf.isEncrypted()) return Unlock::not_encrypted;
    // Opening read the cross-reference table and the encryption
    // dictionary only; every object is read later, when it is written.
    const auto table = pdf.getXRefTable();
    if (table.size() > max_objects) return Unlock::too_many_objects;
    std::set<int> object_streams;
    for (const auto& [id, entry] : table)
      if (entry.getType() == 2) object_streams.insert(entry.getObjStreamNumber());
    size_t left = max_decoded;
    for (int number : object_streams) {
      QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
      if (!stream.isStream()) continue;
      Budget budget(left);
      bool decoded = false;
      try {
        decoded = stream.pipeStreamData(&budget, 0, qpdf_dl_generalized, true);
      } catch (const std::length_error&) {
      }
      if (budget.over()) return Unlock::streams_too_large;
      if (!decoded) return Unlock::unreadable;
      left = budget.left();
    }
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setPreserveEncryption(false);
    // Streams keep their filters: only the encryption comes off.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setObjectStreamMode(qpdf_o_preserve);
    writer.setStaticID(true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    out.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    return Unlock::unlocked;
  } catch (const QPDFExc& e) {
    return e.getErrorCode() == qpdf_e_password ? Unlock::needs_password : Unlock::unreadable;
  } catch (const std::exception&) {
    return Unlock::unreadable;
  } catch (...) {
    return Unlock::unreadable;
  }
}

}  // namespace qm::pdf_module
