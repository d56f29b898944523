/*
 * Gives a run its time limit and a way to end it from outside. Copies of a stop object share one
 * state: a cancellation source, the first reason given and a sealed flag. The event sink reads
 * that state on each append. Once a reason is set, a cancelled ending is stored as an error with
 * that reason, and once the state is sealed, appends are refused.
 */
#include "desktop/scheduler/scheduler_limits.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;

bool is_cancelled_tool_result(const ev::ToolResult& r) {
  if (r.ok || !r.content.is_object()) return false;
  auto it = r.content.find("cancelled");
  return it != r.content.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// A limit of 0 counts as 1 minute. The minutes are widened to 64 bits before the multiplication,
// so a large value cannot wrap; 30 gives 1800 seconds.
TimeLimit time_limit(const store::RunLimits& limits) {
  const uint32_t minutes = limits.max_minutes == 0 ? 1 : limits.max_minutes;
  return {std::chrono::seconds(int64_t{minutes} * 60),
          "It ran past its " + std::to_string(minutes) + "-minute limit"};
}

RunStop::RunStop() : shared_(std::make_shared<Shared>()) {}

RunStop RunStop::around(const CancellationToken& outer) {
  RunStop stop;
  auto* shared = stop.shared_.get();
  // The callback takes a raw pointer because the link lives inside the shared state: an owning
  // pointer would form a cycle. This path sets no reason, so an outer cancel keeps its cancelled
  // ending.
  shared->link.emplace(outer, [shared] { shared->source.cancel(); });
  return stop;
}

void RunStop::stop(const std::string& reason) {
  {
    std::lock_guard lock(shared_->reason_mu);
    // The first reason stays. It is set before the cancel below, so code woken by the cancel
    // already finds it.
    if (!shared_->reason) shared_->reason = reason;
  }
  shared_->source.cancel();
}

std::optional<std::string> RunStop::reason() const {
  std::lock_guard lock(shared_->reason_mu);
  return shared_->reason;
}

void RunStop::seal() {
  // The exclusive lock waits for appends that hold the shared side, so none is halfway through
  // when this returns.
  std::unique_lock lock(shared_->seal_mu);
  shared_->sealed = true;
}

bool RunStop::sealed() const {
  std::shared_lock lock(shared_->seal_mu);
  return shared_->sealed;
}

Result<int64_t, core::SinkError> LimitedEventSink::append(const Uuid& session_id,
                                                          core::Event event) {
  // Held through the inner append, not just the test, or a seal could slip in between.
  std::shared_lock lock(stop_.shared_->seal_mu);
  if (stop_.shared_->sealed) return Err(core::SinkError{"run_sealed", kRunSealed});
  return append_filtered(session_id, std::move(event));
}

Result<int64_t, core::SinkError> LimitedEventSink::append_filtered(const Uuid& session_id,
                                                                   core::Event event) {
  const auto reason = stop_.reason();
  if (!reason) return inner_->append(session_id, std::move(event));
  if (auto* ended = std::get_if<ev::TurnEnded>(&event);
      ended && ended->reason == core::TurnEndReason::cancelled) {
    // One cancelled ending becomes two events, the error first; if that fails, no ending is
    // written.
    auto error = inner_->append(session_id,
                                ev::Error{core::ErrorKind::unknown, *reason, true, std::nullopt});
    if (!error.ok()) return error;
    return inner_->append(session_id, ev::TurnEnded{core::TurnEndReason::error});
  }
  if (auto* result = std::get_if<ev::ToolResult>(&event);
      result && is_cancelled_tool_result(*result)) {
    nlohmann::json content = nlohmann::json::object();
    content["cancelled"] = true;
    content["reason"] = kTimeLimitToolReason;
    result->content = std::move(content);
  }
  return inner_->append(session_id, std::move(event));
}

}  // namespace qm::desktop
