// The checker's answers as JSON text: the verdict a check writes to its
// standard output. Both builds write them with this one writer, so the
// guest and the native check answer byte for byte alike.
#pragma once

#include <string>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"

namespace qm::fileguard {

// {"accepted":{...report...}} or {"refused":"sentence"}.
std::string write_document_verdict(const Checked<Report>& verdict);

// A JSON string literal of `text` (which must be UTF-8).
std::string json_string(std::string_view text);

}  // namespace qm::fileguard
