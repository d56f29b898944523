#include "wasm-exec/document_guard.h"

#include <filesystem>
#include <system_error>

namespace qm::wasm {

std::string resource_artifact_folder() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (executable.parent_path().parent_path() / "share" / "quenmoor" / "wasm-exec").string();
}

std::shared_ptr<FileGuard> document_guard() {
  // Made once even when the first checks arrive together; destroyed at
  // exit, which ends the checker's sidecar with the process.
  static const auto guard = std::make_shared<FileGuard>(resource_artifact_folder());
  return guard;
}

}  // namespace qm::wasm
