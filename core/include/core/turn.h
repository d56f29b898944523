// The turn loop: drive_turn runs one turn of a chat from its event log to a
// turn_ended event, through the four engine interfaces (tools, hooks, the
// model provider and the event sink). Everything it learns or decides is
// appended to the log, one event at a time; it keeps no state between
// turns. Stop is a cancellation token, checked before every model call and
// tool call and raced against the model's reply and a running tool; Stop
// wins a tie. drive_turn blocks the calling thread for the turn's duration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/uuid.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/hook.h"
#include "core/images.h"
#include "core/model_provider.h"
#include "core/project_scope.h"
#include "core/tool.h"

namespace qm::core {

struct TurnContext {
  Uuid session_id;
  ProjectScope scope;
  std::string system_prompt;
};

struct TurnServices {
  ToolList tools;
  HookChain hooks;
  std::shared_ptr<ModelProvider> provider;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<ImageSource> image_source;  // absent: images cannot be shown
  uint32_t max_steps = 40;
  uint32_t max_output_tokens = 0;
  std::shared_ptr<MonotonicClock> clock;  // absent: the steady clock
  // Where tool calls and the image loading run; it must outlive the turn.
  // Absent: they run on the turn's own thread and Stop cannot cut a running
  // tool short.
  Runtime* runtime = nullptr;
};

struct TurnOutcome {
  TurnEndReason reason = TurnEndReason::complete;
  uint32_t steps = 0;
  bool operator==(const TurnOutcome&) const = default;
};

// A turn's failure is the sink's failure (or the unknown-outcome text when a
// result could not be saved); nothing more is appended after it.
using TurnResult = Result<TurnOutcome, SinkError>;

// Runs one turn. Every return with an outcome has appended turn_ended as the
// turn's last event, except when the newest approval or question of the log
// is still undecided (nothing is appended then).
TurnResult drive_turn(const TurnContext& context, const TurnServices& services,
                      const CancellationToken& stop);

// drive_turn with its edge guarded: an exception inside the turn is recorded
// as the error "Quenmoor hit an internal error." (kind unknown) and
// turn_ended {error}, unless the turn had already ended.
TurnResult drive_turn_caught(const TurnContext& context, const TurnServices& services,
                             const CancellationToken& stop);

}  // namespace qm::core
