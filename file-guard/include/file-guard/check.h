// The file guard's whole-file check. check_file takes the kind a file claims
// (from its name) and its bytes, and accepts it with a Report or refuses it
// with one sentence. Pure: no disk access, no state, any thread.
#pragma once

#include <string_view>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"

namespace qm::fileguard {

Checked<Report> check_file(DocKind kind, std::string_view bytes);

}  // namespace qm::fileguard
