// The failure values of a model call. A failure is a core::ModelError: its
// text, its causes and at most one marker the engine looks for — a
// ModelFailure (kind, router request id, a sentence for the user), a
// ContextOverflow (the request did not fit the model) or an AccountBlocked.
// Both ModelFailure and ContextOverflow print as their sentence alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model_provider.h"

namespace qm::bedrock {

using core::ContextOverflow;
using core::ErrorKind;
using core::ModelError;
using core::ModelFailure;

ModelError model_failure(ErrorKind kind, std::string detail,
                         std::optional<std::string> request_id = std::nullopt);
ModelError context_overflow(std::string message,
                            std::optional<std::string> request_id = std::nullopt);
// A failure without a marker of its own.
ModelError plain_failure(std::string text);

// The text when it has at most 500 characters, else its first 500 and "…".
std::string clip_detail(std::string_view text);
// Whether a provider message says the request was larger than the model's
// context.
bool is_context_overflow(std::string_view text);
// The failure with the reply's request id: a ModelFailure or ContextOverflow
// takes the id (none when the reply had none); any other failure becomes a
// server_error ModelFailure whose detail is its text with its causes.
ModelError stamp_request_id(ModelError failure, const std::optional<std::string>& request_id);

}  // namespace qm::bedrock
