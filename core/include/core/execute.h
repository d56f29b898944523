// Running one tool call that may run, so that it ends with exactly one
// tool_result in the log whatever happens (success, failure, Stop, a result
// the log refuses), and the small turn endings the loop and the batch share.
// Blocking: the tool runs on one of the runtime's blocking workers, raced
// against Stop; without a runtime it runs on the caller's thread and Stop is
// seen when it returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "core/event_sink.h"
#include "core/model_provider.h"
#include "core/tool.h"
#include "core/turn.h"

namespace qm::core {

struct ExecCompleted {
  ToolOutput output;  // unclipped
};
struct ExecStopped {};
using ExecuteOutcome = std::variant<ExecCompleted, ExecStopped>;

enum class RunOutcome { completed, stopped };

// A call of a reply as the loop received it.
struct PendingCall {
  std::string id;
  std::string name;
  Json args;
  // Why the call cannot run at all (its arguments could not be kept in the
  // log); the batch records it as the call's error result.
  std::optional<std::string> refused;
};

// What ends a turn with an error.
struct TurnFailure {
  std::string message;
  ErrorKind kind = ErrorKind::provider;
  TurnEndReason reason = TurnEndReason::error;
  std::optional<std::string> request_id;
};

Result<ExecuteOutcome, SinkError> execute_tool_call(const std::string& call_id, Json args,
                                                    const std::shared_ptr<Tool>& tool,
                                                    ToolContext context, EventSink& sink,
                                                    const CancellationToken& stop,
                                                    const Uuid& session, Runtime* runtime);
// execute_tool_call, then the file, memory and task-list events of the result.
Result<RunOutcome, SinkError> run_tool_call(const std::string& call_id, Json args,
                                            const std::shared_ptr<Tool>& tool, ToolContext context,
                                            EventSink& sink, const CancellationToken& stop,
                                            const Uuid& session, Runtime* runtime);
// After the first append of a result failed: logs it, tries once more to
// store the unknown outcome, and answers the failure that ends the turn.
SinkError record_unsaved_outcome(EventSink& sink, const Uuid& session, const std::string& call_id,
                                 const Tool& tool, const SinkError& failure);

std::shared_ptr<Tool> find_tool(const ToolList& tools, std::string_view name);
bool execution_started_for(const std::vector<StoredEvent>& events, const std::string& call_id);

TurnResult end_turn_with_error(const Uuid& session, const TurnFailure& failure, EventSink& sink,
                               uint32_t steps);
TurnResult fail_pending_calls(const Uuid& session, const std::vector<PendingCall>& remaining,
                              const TurnFailure& failure, EventSink& sink, uint32_t steps);
Result<void, SinkError> defer_remaining_calls(const Uuid& session,
                                              const std::vector<PendingCall>& remaining,
                                              EventSink& sink);
// `overflow` is the failed model call whose marker is a ContextOverflow.
TurnResult end_turn_context_overflow(const Uuid& session, const ModelError& overflow,
                                     EventSink& sink, uint32_t steps);

Json not_executed_content(std::string_view reason);
Json cancelled_content();
Json deferred_content();

}  // namespace qm::core
