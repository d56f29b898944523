// The first phase of every turn: the newest approval card or question that
// still lacks a result is settled (run, refused, answered) or, when the user
// has not decided yet, ends the turn without appending anything.
#include <unordered_set>

#include "core/cards.h"
#include "core/outcomes.h"
#include "core/tool_arguments.h"
#include "turn_internal.h"

namespace qm::core::detail {
namespace {

PhaseResult go_on() { return std::variant<GoOn, TurnOutcome>(GoOn{}); }
// Zero steps, because this phase runs before the first model request. Nothing is appended here:
// where the turn has really ended, the caller appends TurnEnded first.
PhaseResult outcome(TurnEndReason reason) {
  return std::variant<GoOn, TurnOutcome>(TurnOutcome{reason, 0});
}

// Once a result is stored the turn goes on, even if that result reports a refusal or an error.
PhaseResult recorded(Result<void, SinkError> r) {
  if (!r.ok()) return Err(std::move(r).error());
  return go_on();
}

// With a decision found, works through the reasons not to run, each of which records a result for
// the card, and only then marks the start and runs the tool. The card passed in must not have a
// result yet.
PhaseResult settle_approval(const events::ApprovalRequested& card,
                            const std::vector<StoredEvent>& log, const TurnContext& context,
                            const TurnServices& services, const CancellationToken& stop) {
  EventSink& sink = *services.sink;
  const Uuid& session = context.session_id;
  const events::ApprovalResolved* decision = nullptr;
  // Searched from the end, so the latest decision wins if a card was resolved twice.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const auto* resolved = std::get_if<events::ApprovalResolved>(&it->event);
    if (resolved && resolved->id == card.id) {
      decision = resolved;
      break;
    }
  }
  if (!decision) return outcome(TurnEndReason::awaiting_approval);
  if (!decision->approved) {
    return recorded(append_failed_result(
        sink, session, card.id, Json{{"denied", true}, {"policy", "user denied approval"}}));
  }
  // A start without a result means an earlier run was cut off and may already have acted, so it is
  // recorded as interrupted and not repeated. This has to come before the checks below, whose
  // messages say that nothing ran.
  if (execution_started_for(log, card.id)) {
    auto tool = find_tool(services.tools, card.kind);
    std::string hint = tool ? tool->retry_hint() : std::string(kDefaultRetryHint);
    return recorded(record_interrupted_result(sink, session, card.id, hint));
  }
  if (!card.args) {
    return recorded(append_error_result(
        sink, session, card.id,
        "This approval was raised by an earlier version of Quenmoor and cannot run "
        "exactly as its card showed, so nothing ran. Ask again."));
  }
  auto tool = find_tool(services.tools, card.kind);
  if (!tool) {
    return recorded(
        append_error_result(sink, session, card.id,
                            "The approved tool " + card.kind +
                                " is no longer available, so nothing ran. Check the connection in "
                                "Settings, then ask again."));
  }
  Json args = *card.args;
  if (decision->choice) {
    auto narrowed = tool->leave_out(args, *decision->choice);
    if (!narrowed.ok())
      return recorded(append_error_result(sink, session, card.id, narrowed.error()));
    args = std::move(narrowed).value();
  }
  // Checked after the narrowing, so the arguments judged are the ones that run.
  if (auto invalid = check_tool_arguments(*tool, args)) {
    return recorded(append_error_result(sink, session, card.id, *invalid));
  }
  // Last exit before the start is logged. The result goes in ahead of TurnEnded, so the card is
  // closed and a later turn will not run it.
  if (stop.cancelled()) {
    auto r = append_failed_result(
        sink, session, card.id,
        Json{{"cancelled", true}, {"reason", "The user stopped this turn before the tool ran"}});
    if (!r.ok()) return Err(std::move(r).error());
    auto ended = sink.append(session, events::TurnEnded{TurnEndReason::cancelled});
    if (!ended.ok()) return Err(std::move(ended).error());
    return outcome(TurnEndReason::cancelled);
  }
  const std::string name = tool->spec().name;
  // Logged before the tool runs: if the process dies in between, the next turn finds the start
  // without a result and takes the interrupted path above. If this append fails, the tool does not
  // run.
  auto started = sink.append(session, events::ExecutionStarted{card.id});
  if (!started.ok()) return Err(std::move(started).error());
  ToolContext ctx = tool_context(context, card.id, name, card.resolved);
  ctx.approval = ApprovalRecord{card.id, name, card.resolved, decision->choice};
  auto ran = run_tool_call(card.id, std::move(args), tool, std::move(ctx), sink, stop, session,
                           services.runtime);
  if (!ran.ok()) return Err(std::move(ran).error());
  if (*ran == RunOutcome::stopped) {
    auto ended = sink.append(session, events::TurnEnded{TurnEndReason::cancelled});
    if (!ended.ok()) return Err(std::move(ended).error());
    return outcome(TurnEndReason::cancelled);
  }
  return go_on();
}

}  // namespace

// One pass gathers the ids that have a result; a second walks back from the newest event and
// settles the first card or question not among them. With card A lacking a result and a later card
// B that has one, B is skipped and A is settled.
PhaseResult settle_open_item(const TurnContext& context, const TurnServices& services,
                             const CancellationToken& stop) {
  auto read = services.sink->events_from(context.session_id, 0);
  if (!read.ok()) return Err(std::move(read).error());
  const auto& log = *read;
  std::unordered_set<std::string> results;
  for (const auto& se : log) {
    if (const auto* r = std::get_if<events::ToolResult>(&se.event)) results.insert(r->id);
  }
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (const auto* card = event_if<events::ApprovalRequested>(it->event)) {
      if (results.count(card->id)) continue;
      return settle_approval(*card, log, context, services, stop);
    }
    if (const auto* question = std::get_if<events::QuestionAsked>(&it->event)) {
      if (results.count(question->id)) continue;
      auto state = answer_for_question(log, question->id, question->card);
      if (std::holds_alternative<QuestionOpen>(state)) return outcome(TurnEndReason::awaiting_user);
      if (auto* answered = std::get_if<QuestionAnswered>(&state)) {
        auto r = services.sink->append(
            context.session_id,
            events::ToolResult{question->id, true, std::move(answered->content), {}});
        if (!r.ok()) return Err(std::move(r).error());
        return go_on();
      }
      // Only QuestionStale is left at this point; a further alternative in the variant would make
      // std::get throw.
      return recorded(append_failed_result(*services.sink, context.session_id, question->id,
                                           std::move(std::get<QuestionStale>(state).content)));
    }
  }
  return go_on();
}

}  // namespace qm::core::detail
