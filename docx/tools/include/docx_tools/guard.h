// The file guard as the Word tools use it: whether it accepts bytes as a
// Word document, and the reason when it does not. The tools never look at
// the guard's report beyond that. One guard serves the whole process;
// implementations are shared and safe to call from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wasm-exec/file_guard.h"

namespace qm::docx_tools {

class DocxGuard {
 public:
  virtual ~DocxGuard() = default;
  // Nothing when the guard accepts `bytes` as a Word document; otherwise
  // the guard's reason, one sentence. Blocks (the guard runs a guest): call
  // it from a blocking worker.
  virtual Result<void, std::string> check_docx(std::string_view bytes) const = 0;
};

// The sandboxed file guard's check of a Word document (the process's one
// guard is wasm::document_guard()).
std::shared_ptr<const DocxGuard> docx_file_guard(std::shared_ptr<wasm::FileGuard> guard);

// "the file guard refused this document: " + reason.
std::string guard_refusal_message(std::string_view reason);
// "the edited file failed the file guard, so it was not saved: " + reason.
std::string edited_guard_failure_message(std::string_view reason);

}  // namespace qm::docx_tools
