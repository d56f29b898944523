// What the log keeps of a model call and of a hook's answer: SHA-256 digests
// of the system prompt and the tool list, and hook decisions with rewrites
// reduced to change records. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/event.h"
#include "core/model_types.h"

namespace qm::core {

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The model_request_prepared event for a request's system text and tools.
Result<events::ModelRequestPrepared> request_digests(std::string_view system,
                                                     const std::vector<ToolSpec>& tools);

// Nothing for allow; deny and require_approval as they are; a rewrite as the
// change record from `input` to the rewritten value.
std::optional<HookDecision> recorded_decision(const HookDecision& answer, const Json& input);

}  // namespace qm::core
