#include "docx_tools/guard.h"

#include "file-guard/check.h"

namespace qm::docx_tools {
namespace {

class NativeDocxGuard final : public DocxGuard {
 public:
  Result<void, std::string> check_docx(std::string_view bytes) const override {
    auto checked = fileguard::check_file(fileguard::DocKind::docx, bytes);
    if (!checked.ok()) return Err(checked.error().sentence);
    return {};
  }
};

}  // namespace

std::shared_ptr<const DocxGuard> native_docx_guard() { return std::make_shared<NativeDocxGuard>(); }

std::string guard_refusal_message(std::string_view reason) {
  return "the file guard refused this document: " + std::string(reason);
}

std::string edited_guard_failure_message(std::string_view reason) {
  return "the edited file failed the file guard, so it was not saved: " + std::string(reason);
}

}  // namespace qm::docx_tools
