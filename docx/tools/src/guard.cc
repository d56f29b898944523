/*
 * Adapts a shared wasm file guard to the DocxGuard interface, so callers can check document bytes
 * without knowing the engine, and words two refusals: one for a document being opened, one for an
 * edited result.
 */
#include "docx_tools/guard.h"

namespace qm::docx_tools {
namespace {

class FileGuardDocx final : public DocxGuard {
 public:
  explicit FileGuardDocx(std::shared_ptr<wasm::FileGuard> guard) : guard_(std::move(guard)) {}
  Result<void, std::string> check_docx(std::string_view bytes) const override {
    auto checked = guard_->check_document(fileguard::DocKind::docx, bytes);
    // The caller receives just the error's sentence; anything else the error carries ends here.
    if (!checked.ok()) return Err(checked.error().sentence);
    return {};
  }

 private:
  std::shared_ptr<wasm::FileGuard> guard_;
};

}  // namespace

std::shared_ptr<const DocxGuard> docx_file_guard(std::shared_ptr<wasm::FileGuard> guard) {
  return std::make_shared<FileGuardDocx>(std::move(guard));
}

std::string guard_refusal_message(std::string_view reason) {
  return "the file guard refused this document: " + std::string(reason);
}

std::string edited_guard_failure_message(std::string_view reason) {
  return "the edited file failed the file guard, so it was not saved: " + std::string(reason);
}

}  // namespace qm::docx_tools
