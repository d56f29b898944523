// The process's one file guard. Word documents, mail attachments and images
// from outside all go through it, so the checker module is verified and
// compiled once per process, on the first check. It reads the module from
// the application's "wasm-exec" resource folder: `share/quenmoor/wasm-exec`
// in the parent of the folder that holds the running executable, the same
// in the build tree and in an install. Safe from any thread; its checks
// block (call them from blocking workers).
#pragma once

#include <memory>
#include <string>

#include "wasm-exec/file_guard.h"

namespace qm::wasm {

// The shared guard, made on first use and kept for the life of the process.
std::shared_ptr<FileGuard> document_guard();

// `share/quenmoor/wasm-exec` beside the running executable's folder, or the
// empty text when the executable's path cannot be read (every check then
// fails with the missing-artifact sentence).
std::string resource_artifact_folder();

}  // namespace qm::wasm
