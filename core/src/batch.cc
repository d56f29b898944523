// The tool calls of one reply, one after another: each gets its result and
// the batch goes on, or it stops the turn on a card, a question or Stop.
#include "core/cards.h"
#include "core/hook_chain.h"
#include "core/outcomes.h"
#include "core/tool_arguments.h"
#include "turn_internal.h"

namespace qm::core::detail {
namespace {

// Gives every call from `from` to the end a failed, cancelled result, so that none of them is left
// in the log without one. When `from` equals calls.size() the loop does not run and nothing is
// written; an append that fails ends the walk with the sink's error.
Result<void, SinkError> cancel_from(const std::vector<PendingCall>& calls, size_t from,
                                    const Uuid& session, EventSink& sink) {
  for (size_t i = from; i < calls.size(); ++i) {
    QM_TRY_VOID(append_failed_result(sink, session, calls[i].id, cancelled_content()));
  }
  return {};
}

// turn_ended has to be the last event of the turn, so the callers record the remaining calls
// first. A failed append returns the sink's error in place of an outcome.
PhaseResult end(EventSink& sink, const Uuid& session, TurnEndReason reason, uint32_t steps) {
  auto r = sink.append(session, events::TurnEnded{reason});
  if (!r.ok()) return Err(std::move(r).error());
  return std::variant<GoOn, TurnOutcome>(TurnOutcome{reason, steps});
}

}  // namespace

// The context holds its own copies, so it stays valid when a tool is abandoned and runs on after
// the turn. `approval` is left unset: a caller that runs an approved call has to fill it in
// itself.
ToolContext tool_context(const TurnContext& context, const std::string& call_id,
                         const std::string& tool_name, std::optional<Json> resolved) {
  return ToolContext{context.scope, call_id, tool_name, context.session_id, std::move(resolved)};
}

// Each rejection becomes that call's failed result and the loop continues, while a sink failure
// returns at once. A card, a question or Stop passes the later calls to defer_remaining_calls or
// cancel_from before turn_ended is written. GoOn is returned only when the loop runs through,
// which includes an empty batch.
PhaseResult run_batch(const std::vector<PendingCall>& calls, const TurnContext& context,
                      const TurnServices& services, const CancellationToken& stop,
                      uint32_t current_step) {
  EventSink& sink = *services.sink;
  const Uuid& session = context.session_id;
  for (size_t i = 0; i < calls.size(); ++i) {
    const PendingCall& call = calls[i];
    // Call i has not started yet, so it is cancelled together with those after it.
    if (stop.cancelled()) {
      QM_TRY_VOID(cancel_from(calls, i, session, sink));
      return end(sink, session, TurnEndReason::cancelled, current_step);
    }
    // Tested before the lookup, so a refused call reports its own reason even when its name is
    // unknown.
    if (call.refused) {
      QM_TRY_VOID(append_error_result(sink, session, call.id, *call.refused));
      continue;
    }
    auto tool = find_tool(services.tools, call.name);
    if (!tool) {
      QM_TRY_VOID(append_error_result(sink, session, call.id, "unknown tool"));
      continue;
    }
    // Runs ahead of the hooks, so arguments that do not fit the schema never reach a policy or
    // raise a card.
    if (auto invalid = check_tool_arguments(*tool, call.args)) {
      QM_TRY_VOID(append_error_result(sink, session, call.id, *invalid));
      continue;
    }
    HookContext hook_context{
        context.scope.root, context.scope.setting, call.id, call.name, call.args, session};
    auto hooks = run_hooks(std::move(hook_context), services.hooks, sink);
    if (!hooks.ok()) return Err(std::move(hooks).error());
    HookOutcome outcome = std::move(hooks).value();
    // From here on `args` replaces call.args: the hooks may have rewritten it, and the card and
    // the run must see the same values.
    Json args = std::move(outcome.args);
    if (auto deep = too_deep_for_log(
            args, "The arguments of this call, as a policy hook rewrote them, are")) {
      QM_TRY_VOID(append_error_result(sink, session, call.id, *deep));
      continue;
    }
    if (outcome.denial) {
      QM_TRY_VOID(append_failed_result(sink, session, call.id,
                                       Json{{"denied", true},
                                            {"how_to_escalate", "Ask the user for approval"},
                                            {"policy", *outcome.denial}}));
      continue;
    }
    ToolContext ctx = tool_context(context, call.id, call.name);
    std::vector<std::string> reasons = std::move(outcome.approvals);
    // The tool is asked only when no hook wanted approval, so a card carries either the hooks'
    // reasons or this one.
    if (reasons.empty() && tool->overwrites(ctx, args))
      reasons.push_back("This action always needs your approval");
    if (!reasons.empty()) {
      // Not raced against Stop: a card only asks, so a preparation that
      // finished raises it and the turn ends on it; one that gave up at
      // Stop fails, and the next call's check ends the turn cancelled.
      auto prepared = tool->prepare(ctx, args, stop);
      if (!prepared.ok()) {
        QM_TRY_VOID(append_error_result(sink, session, call.id, prepared.error()));
        continue;
      }
      std::optional<Json> resolved = std::move(prepared).value();
      if (resolved) {
        if (auto deep = too_deep_for_log(*resolved, "What the tool prepared for this call is")) {
          QM_TRY_VOID(append_error_result(sink, session, call.id, *deep));
          continue;
        }
      }
      events::ApprovalRequested card;
      card.id = call.id;
      card.kind = call.name;
      // Summary, preview and justification read `args`, and the summary also `resolved`, so they
      // are built before both are moved into the card.
      card.summary = build_approval_card(call.name, args, resolved);
      card.preview = approval_preview(args);
      card.justification = approval_justification(args);
      card.reasons = std::move(reasons);
      card.resolved = std::move(resolved);
      card.tainted = session_tainted(services.hooks, session, call.id);
      card.args = std::move(args);
      auto appended = sink.append(session, std::move(card));
      if (!appended.ok()) return Err(std::move(appended).error());
      // With four calls and a card on i = 1, this defers calls 2 and 3. On the last call begin() +
      // i + 1 is end() and the vector is empty.
      QM_TRY_VOID(defer_remaining_calls(
          session, std::vector<PendingCall>(calls.begin() + i + 1, calls.end()), sink));
      return end(sink, session, TurnEndReason::awaiting_approval, current_step);
    }
    // Reached only when no approval is needed. The question itself is logged as an event and the
    // tool's call() is not run from here.
    if (call.name == "ask_user") {
      auto card = question_card(args);
      if (!card.ok()) {
        QM_TRY_VOID(append_error_result(sink, session, call.id, card.error()));
        continue;
      }
      auto appended = sink.append(
          session, events::QuestionAsked{call.id, std::move(card).value(),
                                         session_tainted(services.hooks, session, call.id)});
      if (!appended.ok()) return Err(std::move(appended).error());
      QM_TRY_VOID(defer_remaining_calls(
          session, std::vector<PendingCall>(calls.begin() + i + 1, calls.end()), sink));
      return end(sink, session, TurnEndReason::awaiting_user, current_step);
    }
    auto ran = run_tool_call(call.id, std::move(args), tool, std::move(ctx), sink, stop, session,
                             services.runtime);
    if (!ran.ok()) return Err(std::move(ran).error());
    if (*ran == RunOutcome::stopped) {
      // Starts at i + 1, unlike the check at the top of the loop, because call i has already been
      // through run_tool_call.
      QM_TRY_VOID(cancel_from(calls, i + 1, session, sink));
      return end(sink, session, TurnEndReason::cancelled, current_step);
    }
  }
  return std::variant<GoOn, TurnOutcome>(GoOn{});
}

}  // namespace qm::core::detail
