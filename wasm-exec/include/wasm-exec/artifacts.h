// The sandbox's pinned files: each lies in the application's "wasm-exec"
// resource folder and is used only after its SHA-256 digest matched the one
// built into the program. Pure data and one reading function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::wasm {

struct SandboxArtifact {
  std::string file_name;
  std::string version;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::string origin;  // a note only; no check reads it
};

// The file checker module, built from file-guard/ by this build; its digest
// is taken from the module the build made.
extern const SandboxArtifact FILE_GUARD_ARTIFACT;

// The Python runtime's manifest in its pinned order (python_artifacts.pins):
// pyodide's five files (npm pyodide 314.0.7, Python 3.14.2), then openpyxl
// 3.0.9 and et_xmlfile 1.0.1 packed from Debian's packages. The order
// matters to `runtime_key`.
const std::vector<SandboxArtifact>& python_artifacts();

// One row of the manifest by its file name; none for a name it doesn't hold.
const SandboxArtifact* python_artifact(std::string_view file_name);

// Largest artifact read: the interpreter module and its archives are tens
// of MiB.
inline constexpr std::uint64_t kMaxArtifactBytes = 256ull * 1024 * 1024;

// The file's bytes when its digest is the pinned one, else "missing sandbox
// artifact {path}: {cause}" or "sandbox artifact {file_name} failed its
// checksum (expected {pinned}, found {computed}); refusing to run". Callers
// use these bytes and never read the file a second time.
Result<std::string> verify_artifact(const std::string& folder, const SandboxArtifact& artifact);

}  // namespace qm::wasm
