/*
 * Ties each sandbox binary to a SHA-256 digest compiled into the program. A caller picks a row, by
 * file name for the Python ones, and passes it with a folder to verify_artifact, which returns the
 * file's contents only if the digest matches.
 */
#include "wasm-exec/artifacts.h"

#include "base/file_ops.h"
#include "core/digests.h"

namespace qm::wasm {
namespace {
#include "file_guard_digest.inc"
}  // namespace

const SandboxArtifact FILE_GUARD_ARTIFACT{
    "file-guard.wasm", "0.12.0", std::string(kFileGuardSha256),
    "built from file-guard/ with clang-16 --target=wasm32-wasi"};

const std::vector<SandboxArtifact>& python_artifacts() {
  static const std::vector<SandboxArtifact> rows = {
#include "python_artifacts.inc"
  };
  return rows;
}

// Null for an unlisted name; otherwise the pointer stays valid until exit, since the table is a
// function-local static.
const SandboxArtifact* python_artifact(std::string_view file_name) {
  for (const auto& row : python_artifacts())
    if (row.file_name == file_name) return &row;
  return nullptr;
}

Result<std::string> verify_artifact(const std::string& folder, const SandboxArtifact& artifact) {
  const std::string path = folder + "/" + artifact.file_name;
  auto bytes = file_ops().read_regular(path, kMaxArtifactBytes);
  if (!bytes.ok()) return Err("missing sandbox artifact " + path + ": " + bytes.error().message());
  // Hashes the very bytes returned below, so a file replaced on disk after the read can't swap in
  // unchecked contents.
  const std::string found = core::sha256_hex(*bytes);
  if (found != artifact.sha256)
    return Err("sandbox artifact " + artifact.file_name + " failed its checksum (expected " +
               artifact.sha256 + ", found " + found + "); refusing to run");
  return std::move(*bytes);
}

}  // namespace qm::wasm
