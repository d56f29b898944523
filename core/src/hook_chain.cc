/*
 * Runs a chain of hooks before a tool call and folds their answers into one outcome. The hooks
 * share one context in chain order, so a payload rewritten by one hook is what the following ones
 * evaluate. The outcome carries the final arguments, the distinct approval reasons and, if a hook
 * refused, its reason.
 */
#include "core/hook_chain.h"

#include <algorithm>

#include "core/digests.h"

namespace qm::core {

std::vector<std::string> hook_type_names(const HookChain& chain) {
  std::vector<std::string> names;
  names.reserve(chain.size());
  for (const auto& entry : chain) names.push_back(entry.type_name);
  return names;
}

const NamedHook* find_hook(const HookChain& chain, std::string_view type_name) {
  for (const auto& entry : chain) {
    if (entry.type_name == type_name) return &entry;
  }
  return nullptr;
}

Result<HookOutcome, SinkError> run_hooks(HookContext context, const HookChain& chain,
                                         EventSink& sink) {
  HookOutcome outcome;
  for (const auto& entry : chain) {
    const auto& hook = entry.hook;
    HookDecision answer = hook->evaluate(HookPoint::pre_tool_call, context);
    // Recording comes before the switch because the switch moves the reason or value out of
    // `answer`. A failed append ends the run with the sink's error, before this answer takes
    // effect.
    if (auto recorded = recorded_decision(answer, context.payload)) {
      auto appended = sink.append(context.session_id, events::HookDecisionRecorded{
                                                          HookPoint::pre_tool_call, context.tool_id,
                                                          std::move(*recorded), std::nullopt});
      if (!appended.ok()) return Err(std::move(appended).error());
    }
    switch (answer.type) {
      case HookDecision::Type::allow:
        break;
      case HookDecision::Type::deny:
        // Later hooks don't run after a denial; approvals gathered so far stay in the outcome.
        outcome.denial = std::move(answer.reason);
        outcome.args = std::move(context.payload);
        return outcome;
      case HookDecision::Type::require_approval:
        if (std::find(outcome.approvals.begin(), outcome.approvals.end(), answer.reason) ==
            outcome.approvals.end()) {
          outcome.approvals.push_back(std::move(answer.reason));
        }
        break;
      case HookDecision::Type::rewrite:
        context.payload = std::move(answer.value);
        break;
    }
  }
  outcome.args = std::move(context.payload);
  return outcome;
}

}  // namespace qm::core
