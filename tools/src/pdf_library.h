// The PDF module (pdf_module/calls.h), opened the first time a PDF is read
// or written: its bytes are carried in this program, written once to a
// sealed in-memory file and loaded from there, so the program needs no
// file of its own beside it and finds the module wherever it runs.
#pragma once

#include "pdf_module/calls.h"

namespace qm::tools {

// The module's calls, opened at the first call; nothing when it could not
// be opened (then every later call answers nothing too). Safe from any
// thread.
const pdf_module::Calls* pdf_calls();

}  // namespace qm::tools
