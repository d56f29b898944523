#include "core/execute.h"

#include <mutex>

#include "base/log.h"
#include "core/fitting.h"
#include "core/outcomes.h"

namespace qm::core {
namespace {

constexpr const char* kTarget = "tolvane_core::execute";

// Who gets to decide whether the tool starts: the worker, right before it
// calls the tool, or the waiter, once Stop won. Whichever comes first holds;
// so a call that Stop overtook before it started never starts, and the
// waiter knows it did not.
class StartGate {
 public:
  // The worker's side: true when the tool may start now.
  bool open(const CancellationToken& stop) {
    std::lock_guard lock(mutex_);
    if (closed_ || stop.cancelled()) {
      closed_ = true;
      return false;
    }
    started_ = true;
    return true;
  }
  // The waiter's side: true when the tool had not started (it never will now).
  bool close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return !started_;
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
};

enum class CallEnd { completed, stopped_before_start, stopped_while_running, closing_before_start };
struct CallOutcome {
  CallEnd end = CallEnd::completed;
  Result<ToolOutput, ToolError> result = Err(ToolError{});  // only when completed
};

// Runs the call on one of the runtime's blocking workers and waits for it or
// for Stop, Stop first. When Stop wins, the call's token is cancelled and its
// late completion is dropped; the worker stays with the call until it
// returns, so the runtime's stop joins it and nothing outlives the process's
// teardown. Without a runtime the call runs on this thread and Stop is seen
// when it returns (Stop still wins the tie).
CallOutcome call_raced(Runtime* runtime, const std::shared_ptr<Tool>& tool, ToolContext context,
                       Json args, const CancellationToken& stop) {
  if (stop.cancelled()) return {CallEnd::stopped_before_start};
  auto gate = std::make_shared<StartGate>();
  auto body =
      [gate, tool, context = std::move(context), args = std::move(args), stop](
          const CancellationToken& token) mutable -> std::optional<Result<ToolOutput, ToolError>> {
    // The last look at Stop before the action: the call may have waited for
    // a free worker.
    if (!gate->open(stop)) return std::nullopt;
    return tool->call(std::move(context), std::move(args), token);
  };
  auto step = runtime ? runtime->run_blocking(std::move(body), stop)
                      : runtime_detail::call_step(body, stop);
  if (stop.cancelled()) {
    return {gate->close() ? CallEnd::stopped_before_start : CallEnd::stopped_while_running};
  }
  if (step.is_cancelled()) {
    // The runtime stopped (the process is closing) before a worker took the
    // job; a job it had started answers its own value instead.
    return {gate->close() ? CallEnd::closing_before_start : CallEnd::stopped_while_running};
  }
  if (step.is_panicked())
    return {CallEnd::completed, Err("the tool failed unexpectedly: " + step.panic_text())};
  if (!step.value()) return {CallEnd::stopped_before_start};
  return {CallEnd::completed, std::move(*step.value())};
}

Result<void, SinkError> append_result(EventSink& sink, const Uuid& session,
                                      events::ToolResult result) {
  auto r = sink.append(session, std::move(result));
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

}  // namespace

Json not_executed_content(std::string_view reason) {
  return Json{{"not_executed", true}, {"reason", std::string(reason)}};
}
Json cancelled_content() {
  return Json{{"cancelled", true}, {"reason", "The user stopped this turn before the tool ran"}};
}
Json deferred_content() {
  return Json{{"deferred", true},
              {"reason",
               "Not executed: an earlier tool call in this batch is waiting on the user. Call this "
               "tool again "
               "after the pause resolves if it is still needed."}};
}

SinkError record_unsaved_outcome(EventSink& sink, const Uuid& session, const std::string& call_id,
                                 const Tool& tool, const SinkError& failure) {
  const std::string name = tool.spec().name;
  log::error(kTarget, "a call ran and its result could not be saved; its outcome is unknown",
             {{"session", session.text()},
              {"call", call_id},
              {"tool", name},
              {"error", sink.error_code(failure)}});
  const std::string hint = tool.retry_hint();
  Json content = unknown_outcome_result("this action ran, but Quenmoor could not save its result",
                                        "It will not run again by itself.", hint);
  std::string text = content["error"].get<std::string>();
  auto second = sink.append(session, events::ToolResult{call_id, false, std::move(content), {}});
  if (second.ok()) {
    log::warn(kTarget, "saved the unknown outcome on a second try",
              {{"session", session.text()}, {"call", call_id}, {"tool", name}});
  } else {
    log::error(kTarget, "the unknown outcome could not be saved either",
               {{"session", session.text()},
                {"call", call_id},
                {"tool", name},
                {"error", sink.error_code(second.error())}});
  }
  return SinkError{"outcome_unknown", std::move(text)};
}

Result<ExecuteOutcome, SinkError> execute_tool_call(const std::string& call_id, Json args,
                                                    const std::shared_ptr<Tool>& tool,
                                                    ToolContext context, EventSink& sink,
                                                    const CancellationToken& stop,
                                                    const Uuid& session, Runtime* runtime) {
  // Stop pressed while the hooks ran or the start was being saved (or while
  // the call waited for a worker): the tool has not started, so it never does.
  auto ran = call_raced(runtime, tool, std::move(context), std::move(args), stop);
  switch (ran.end) {
    case CallEnd::completed:
      break;
    case CallEnd::stopped_before_start:
    case CallEnd::closing_before_start: {
      Json content = ran.end == CallEnd::stopped_before_start
                         ? cancelled_content()
                         : not_executed_content(
                               "Not executed: Quenmoor was closing before this call ran. Call this "
                               "tool again if it is still needed.");
      auto stored =
          append_result(sink, session, events::ToolResult{call_id, false, std::move(content), {}});
      if (!stored.ok()) return Err(std::move(stored).error());
      return ExecuteOutcome(ExecStopped{});
    }
    case CallEnd::stopped_while_running: {
      auto stored = append_result(
          sink, session,
          events::ToolResult{call_id, false, stopped_action_note(tool->retry_hint()), {}});
      if (!stored.ok())
        return Err(record_unsaved_outcome(sink, session, call_id, *tool, stored.error()));
      return ExecuteOutcome(ExecStopped{});
    }
  }
  ToolOutput output;
  if (ran.result.ok())
    output = std::move(ran.result).value();
  else
    output = ToolOutput{{}, Json{{"error", ran.result.error()}}, false};
  if (auto deep = too_deep_for_log(output.content, "The result of this call is",
                                   "It was left out; ask for the data in a flatter form.")) {
    output = ToolOutput{{}, Json{{"error", *deep}}, false};
  }

  ToolOutput logged = clip_tool_result(output);
  auto stored = append_result(
      sink, session,
      events::ToolResult{call_id, logged.ok, std::move(logged.content), output.provenance});
  if (!stored.ok())
    return Err(record_unsaved_outcome(sink, session, call_id, *tool, stored.error()));
  return ExecuteOutcome(ExecCompleted{std::move(output)});
}

Result<RunOutcome, SinkError> run_tool_call(const std::string& call_id, Json args,
                                            const std::shared_ptr<Tool>& tool, ToolContext context,
                                            EventSink& sink, const CancellationToken& stop,
                                            const Uuid& session, Runtime* runtime) {
  auto executed = execute_tool_call(call_id, std::move(args), tool, std::move(context), sink, stop,
                                    session, runtime);
  if (!executed.ok()) return Err(std::move(executed).error());
  if (std::holds_alternative<ExecStopped>(*executed)) return RunOutcome::stopped;
  const auto& output = std::get<ExecCompleted>(*executed).output;
  QM_TRY_VOID(file_change_record(sink, session, tool->spec().name, output));
  return RunOutcome::completed;
}

std::shared_ptr<Tool> find_tool(const ToolList& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool->spec().name == name) return tool;
  }
  return nullptr;
}

bool execution_started_for(const std::vector<StoredEvent>& events, const std::string& call_id) {
  for (const auto& se : events) {
    const auto* started = std::get_if<events::ExecutionStarted>(&se.event);
    if (started && started->id == call_id) return true;
  }
  return false;
}

TurnResult end_turn_with_error(const Uuid& session, const TurnFailure& failure, EventSink& sink,
                               uint32_t steps) {
  auto error =
      sink.append(session, events::Error{failure.kind, failure.message, true, failure.request_id});
  if (!error.ok()) return Err(std::move(error).error());
  auto ended = sink.append(session, events::TurnEnded{failure.reason});
  if (!ended.ok()) return Err(std::move(ended).error());
  return TurnOutcome{failure.reason, steps};
}

TurnResult fail_pending_calls(const Uuid& session, const std::vector<PendingCall>& remaining,
                              const TurnFailure& failure, EventSink& sink, uint32_t steps) {
  for (const auto& call : remaining) {
    QM_TRY_VOID(append_failed_result(
        sink, session, call.id,
        not_executed_content("Not executed: the reply failed before this call ran. Call this tool "
                             "again if it is still needed.")));
  }
  return end_turn_with_error(session, failure, sink, steps);
}

Result<void, SinkError> defer_remaining_calls(const Uuid& session,
                                              const std::vector<PendingCall>& remaining,
                                              EventSink& sink) {
  for (const auto& call : remaining)
    QM_TRY_VOID(append_failed_result(sink, session, call.id, deferred_content()));
  return {};
}

TurnResult end_turn_context_overflow(const Uuid& session, const ModelError& overflow,
                                     EventSink& sink, uint32_t steps) {
  std::optional<std::string> request_id;
  if (const auto* marker = std::get_if<ContextOverflow>(&overflow.marker))
    request_id = marker->request_id;
  auto error = sink.append(
      session,
      events::Error{
          ErrorKind::context_overflow,
          "This chat is now longer than the model can take in at once, even with earlier tool "
          "results cleared. Start a new chat to carry on; this one stays as it is. (" +
              overflow.text() + ")",
          false, request_id});
  if (!error.ok()) return Err(std::move(error).error());
  auto ended = sink.append(session, events::TurnEnded{TurnEndReason::error});
  if (!ended.ok()) return Err(std::move(ended).error());
  return TurnOutcome{TurnEndReason::error, steps};
}

}  // namespace qm::core
