// Opening a PDF that is encrypted with an empty user password, as every
// viewer does without asking: qpdf decrypts it and writes the same objects
// unencrypted, so that the file guard's check walks what the viewer shows.
// The second translation unit that includes qpdf (see doc_pdf_qpdf.h for
// why it is built as C++17); this interface keeps to what both standards
// share.
#pragma once

#include <string>

namespace qm::tools {

enum class PdfUnlock {
  not_encrypted,   // qpdf opened the file and found no encryption
  unlocked,        // encrypted with an empty user password: `out` holds it decrypted
  needs_password,  // the empty password does not open it
  unreadable,      // qpdf could not read it (the file guard says why)
};

// Never throws. `out` is written only for `unlocked`; the stream data is
// decrypted but not decoded, so it stays about the input's size.
PdfUnlock unlock_pdf_with_empty_password(const std::string& bytes, std::string& out);

}  // namespace qm::tools
