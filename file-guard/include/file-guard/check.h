// The file guard's whole-file check. check_file takes the kind a file claims
// (from its name) and its bytes, and accepts it with a Report or refuses it
// with one sentence. Pure: no disk access, no state, any thread.
#pragma once

#include <string_view>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"
#include "file-guard/zip.h"

namespace qm::fileguard {

Checked<Report> check_file(DocKind kind, std::string_view bytes);

// The same check of an Office file its caller has just written from
// contents it still holds (HeldEntry, file-guard/zip.h): an entry stored as
// exactly the stream of its held content, under that content's size and
// CRC-32, is read as that content instead of being inflated, the caller
// vouching that the stream inflates to it. Every other entry, and every
// check, is check_file's.
Checked<Report> check_file(DocKind kind, std::string_view bytes, const HeldEntries& held);

}  // namespace qm::fileguard
