// The Converse-stream request body of one model call. build_converse_request
// translates the engine's ModelRequest and repairs the conversation so that
// Bedrock accepts it whatever the chat log holds: roles mapped onto two
// alternating sides, neighbouring messages merged, trailing reasoning dropped,
// every tool use paired with exactly one result, notes at either end, and
// prompt-cache checkpoints. Pure functions without state; thread-safe.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/model_types.h"

namespace qm::bedrock {

// The body as a JSON object (members sorted at every depth, as Json keeps
// them). Never fails; the same request and flags give the same bytes once
// written with to_json_text.
Json build_converse_request(const core::ModelRequest& request, bool prompt_caching,
                            bool adaptive_thinking);

// One tool of the request as a Converse tool-spec object.
Json tool_spec_to_converse(const core::ToolSpec& spec);

// The result sentence of the interrupted-call result, given to every tool use
// whose result never came.
inline constexpr std::string_view kInterruptedCallError =
    "This tool call never ran: the turn was interrupted before it executed. Call the tool "
    "again if it is still needed.";

}  // namespace qm::bedrock
