// What the Word tools' tests share: a temporary project holding packages
// made by the engine's fixture, the context a call runs in, the real file
// guard (the checker module of this build, run as a guest) and a guard that
// refuses on demand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/tool.h"
#include "docx_fixture.h"
#include "docx_tools/guard.h"
#include "test_dir.h"

namespace qm::docx_tools::testing {

using docx::testing::package_with;
using tools::testing::read_all;
using tools::testing::TestDir;

inline core::ToolContext project_context(const TestDir& dir, const std::string& tool,
                                         std::vector<core::LinkedFolder> linked = {}) {
  core::ToolContext ctx;
  ctx.scope.root = dir.path();
  ctx.scope.linked_folders = std::move(linked);
  ctx.tool_name = tool;
  ctx.call_id = "call-1";
  return ctx;
}

// One paragraph of plain text.
inline std::string para(const std::string& text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// The sandboxed file guard over this build's checker module, one for the
// test process so the module is compiled once.
inline std::shared_ptr<const DocxGuard> file_guard() {
  static const auto guard =
      docx_file_guard(std::make_shared<wasm::FileGuard>(std::string(QM_SHARE_DIR) + "/wasm-exec"));
  return guard;
}

// A guard that accepts everything, for what runs behind the guard.
class AcceptingGuard final : public DocxGuard {
 public:
  Result<void, std::string> check_docx(std::string_view) const override { return {}; }
};

// A guard that refuses everything with one sentence.
class RefusingGuard final : public DocxGuard {
 public:
  explicit RefusingGuard(std::string reason) : reason_(std::move(reason)) {}
  Result<void, std::string> check_docx(std::string_view) const override { return Err(reason_); }

 private:
  std::string reason_;
};

}  // namespace qm::docx_tools::testing
