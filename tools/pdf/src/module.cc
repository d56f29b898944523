// The table the module exports; nothing else in it is visible outside.
#include <exception>

#include "pdf_parts.h"

namespace qm::pdf_module {
namespace {

// Exceptions stop here, so the host gets false and a message rather than a C++ exception coming
// out of the module. `out` is assigned only once the whole document has been built.
bool write_objects(const std::vector<std::string>& page_contents, const std::string* title,
                   std::string& out, std::string& error) {
  try {
    out = write_pdf_objects(page_contents, title);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "the PDF could not be written";
  }
  return false;
}

// Filled by position: the order has to follow the fields of Calls.
const Calls kCalls = {kCallsVersion, write_objects, unlock_with_empty_password,
                      open_text,     page_text,     close_text};

}  // namespace
}  // namespace qm::pdf_module

extern "C" __attribute__((visibility("default"))) const qm::pdf_module::Calls*
qm_pdf_module_calls() {
  return &qm::pdf_module::kCalls;
}
