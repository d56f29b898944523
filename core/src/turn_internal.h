// The phases of drive_turn, shared between its source files.
#pragma once

#include <variant>
#include <vector>

#include "core/execute.h"
#include "core/turn.h"

namespace qm::core::detail {

struct GoOn {};
// Settling and the batch either let the turn go on, end it with an outcome,
// or fail (a sink failure).
using PhaseResult = Result<std::variant<GoOn, TurnOutcome>, SinkError>;

PhaseResult settle_open_item(const TurnContext& context, const TurnServices& services,
                             const CancellationToken& stop);

PhaseResult run_batch(const std::vector<PendingCall>& calls, const TurnContext& context,
                      const TurnServices& services, const CancellationToken& stop,
                      uint32_t current_step);

ToolContext tool_context(const TurnContext& context, const std::string& call_id,
                         const std::string& tool_name, std::optional<Json> resolved = std::nullopt);

}  // namespace qm::core::detail
