// Opening a PDF that is encrypted with an empty user password, as every
// viewer does without asking: qpdf decrypts it and writes the same objects
// unencrypted, so that the file guard's check walks what the viewer shows.
// qpdf runs in the PDF module (tools/pdf/src/pdf_unlock.cc, opened at the
// first call: pdf_library.h); its answers are the module's (pdf_module::Unlock).
#pragma once

#include <cstddef>
#include <string>

namespace qm::tools {

enum class PdfUnlock : int {
  not_encrypted,      // qpdf opened the file and found no encryption
  unlocked,           // encrypted with an empty user password: `out` holds it decrypted
  needs_password,     // the empty password does not open it
  unreadable,         // qpdf could not read it (the file guard says why), or was not loaded
  too_many_objects,   // more objects than the file guard's reader allows
  streams_too_large,  // object streams that expand further than it allows
};

// Never throws. `out` is written only for `unlocked`; the stream data is
// decrypted but not decoded, so it stays about the input's size. Before
// qpdf reads any object, the file is held to the file guard reader's
// bounds: at most `max_objects` objects in its cross-reference table, and
// its object streams (which qpdf must decode to read the objects in them)
// decoding to at most `max_decoded` bytes in all, each decode cut off at
// the bound, so a hostile file costs no more here than in the guard.
PdfUnlock unlock_pdf_with_empty_password(const std::string& bytes, std::string& out,
                                         size_t max_objects, size_t max_decoded);

}  // namespace qm::tools
