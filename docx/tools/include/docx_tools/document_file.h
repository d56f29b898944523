// Reading a Word document from the disk for the Word tools and the save
// path: the size limit before any byte is read, then the file guard before
// anything opens the bytes. Blocks on the file system and the guard; any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "docx/error.h"
#include "docx_tools/guard.h"
#include "tools/error.h"

namespace qm::docx_tools {

inline constexpr uint64_t kMaxDocxFileBytes = 20'971'520;

// The bytes of the regular file at `path` (absolute) once the guard has
// accepted them as a Word document. "the file can't be read" (the system's
// error as the cause), "the document is larger than the file guard's limit"
// for more than 20 MiB (by the size the file system reports, and again by
// what a read finds should the file grow), or the guard's refusal.
docx::DResult<std::string> check_docx_size(const DocxGuard& guard, const std::string& path);

// A tool host error as an engine error: its message above its cause.
docx::Error engine_error(const tools::Error& error);

}  // namespace qm::docx_tools
