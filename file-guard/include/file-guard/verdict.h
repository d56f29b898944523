// The checker's answers as JSON text: the verdict a check writes to its
// standard output. Both builds write them with this one writer, so the
// guest and the native check answer byte for byte alike.
#pragma once

#include <string>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"

namespace qm::fileguard {

// {"accepted":{...report...}}, or the refusal as write_refusal writes it.
std::string write_document_verdict(const Checked<Report>& verdict);

// {"refused":"sentence"} for a verdict on the file, {"failed":"sentence"}
// when the check could not be made: the tag carries the refusal's kind
// across to the host, which reads it back as the same kind.
std::string write_refusal(const Refusal& refusal);

// A JSON string literal of `text` (which must be UTF-8).
std::string json_string(std::string_view text);

}  // namespace qm::fileguard
