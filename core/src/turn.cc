// drive_turn: settle what the log left open, then step after step build the
// request from the log, let the pre-model-call hooks judge it, fill in the
// images, stream the reply into events and run its tool calls.
#include "core/turn.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "core/digests.h"
#include "core/fitting.h"
#include "core/json_writer.h"
#include "core/outcomes.h"
#include "core/projection.h"
#include "turn_internal.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// Streamed text is gathered and logged in pieces at least this far apart, not once per chunk. The
// interval is tested only when text arrives; other events and the end of the reply flush the
// buffer without waiting for it.
constexpr auto kTextFlushInterval = 100ms;

// The outcome is reported only once the log has accepted TurnEnded, so the caller never hears of
// an end that was not stored.
TurnResult end_turn(EventSink& sink, const Uuid& session, TurnEndReason reason, uint32_t steps) {
  auto r = sink.append(session, events::TurnEnded{reason});
  if (!r.ok()) return Err(std::move(r).error());
  return TurnOutcome{reason, steps};
}

// Starts from a plain provider error and changes only what the marker tells. An AccountBlocked
// marker is the one case that changes the end reason; a ModelFailure changes the kind and keeps
// TurnEndReason::error. Context overflow does not get here, as model_failed handles it first.
TurnFailure classify(const ModelError& error) {
  TurnFailure failure{error.text(), ErrorKind::provider, TurnEndReason::error, std::nullopt};
  if (const auto* blocked = std::get_if<AccountBlocked>(&error.marker)) {
    failure.kind = ErrorKind::account;
    failure.reason = TurnEndReason::account_blocked;
    failure.request_id = blocked->request_id;
  } else if (const auto* model = std::get_if<ModelFailure>(&error.marker)) {
    failure.kind = model->kind;
    failure.request_id = model->request_id;
  }
  return failure;
}

// Drives one turn. The conversation itself is not kept here: each step reads it back through the
// sink, so whatever a step appends is what the next one builds on. Only the budgets and size
// estimates carry over in fields.
class Turn {
 public:
  // Context, services and stop token are held by reference and must outlive this object. The sink
  // must be set, as it is dereferenced here; a missing clock falls back to the steady clock.
  Turn(const TurnContext& context, const TurnServices& services, const CancellationToken& stop)
      : context_(context),
        services_(services),
        stop_(stop),
        sink_(*services.sink),
        session_(context.session_id),
        clock_(services.clock ? services.clock : steady_clock()) {}

  TurnResult run() {
    auto settled = detail::settle_open_item(context_, services_, stop_);
    if (!settled.ok()) return Err(std::move(settled).error());
    // Settling has already appended TurnEnded if the turn was cancelled, and an awaiting outcome
    // is meant to leave the log as it is, so nothing is added here.
    if (auto* outcome = std::get_if<TurnOutcome>(&*settled)) return *outcome;

    // The share of the context window that history cannot use: system prompt and tool specs.
    // Estimated once, since both come from the context and services given for the whole turn.
    fixed_tokens_ = estimate_tokens(context_.system_prompt) + tool_specs_tokens(specs());
    budget_ = services_.provider->context_window();
    image_budget_ = kImageBudget;

    uint32_t step = 1;
    bool wrapped = false;
    // With max_steps at 2, steps 1 and 2 run, then step is 3 and the turn ends with the limit
    // reason and a count of 2. With max_steps at 0, it ends before any request.
    while (true) {
      if (wrapped || step > services_.max_steps) {
        return end_turn(sink_, session_, TurnEndReason::limit, services_.max_steps);
      }
      const uint32_t current = step;
      ++step;
      // With max_steps at the largest uint32_t, step could never exceed it and would return to 0;
      // the flag ends the loop in that case.
      if (step == 0) wrapped = true;
      // This step has sent nothing yet, so it is not counted: a stop seen before step 3 reports 2.
      if (stop_.cancelled())
        return end_turn(sink_, session_, TurnEndReason::cancelled, current - 1);

      auto result = run_step(current);
      if (!result.ok()) return Err(std::move(result).error());
      if (*result) return **result;
    }
  }

 private:
  std::vector<ToolSpec> specs() const {
    std::vector<ToolSpec> out;
    out.reserve(services_.tools.size());
    for (const auto& tool : services_.tools) out.push_back(tool->spec());
    return out;
  }

  // Nothing: go on with the next step.
  using StepResult = Result<std::optional<TurnOutcome>, SinkError>;

  // Wraps an ending so that run() leaves its loop. An empty optional means the opposite, which is
  // why endings go through here.
  static StepResult done(TurnResult r) {
    if (!r.ok()) return Err(std::move(r).error());
    return std::optional<TurnOutcome>(*r);
  }

  // Prepares one request in a fixed order: fit the history, add the step note, let the hooks
  // judge, load images, log the digests, send. Each stage works on what the one before left, so
  // moving one changes what the hooks see or what the digests describe.
  StepResult run_step(uint32_t current) {
    auto events = fit_to_context(session_, sink_, fixed_tokens_, budget_);
    if (!events.ok()) return Err(std::move(events).error());

    ModelRequest request{context_.system_prompt, project_history(*events), specs(),
                         services_.max_output_tokens};
    // Taken before the step note and the hooks' rewrites, so it measures the request as built from
    // the log. model_failed passes it on when the model reports an overflow.
    fixed_request_size_ = estimate_request_tokens(request);
    step_budget_note(request, current, services_.max_steps);

    // The hooks see this JSON form and not the request itself, so the two have to be brought back
    // in line after each rewrite.
    Json value = to_json(request);
    for (const auto& entry : services_.hooks) {
      const auto& hook = entry.hook;
      HookContext hc{
          context_.scope.root, context_.scope.setting, std::nullopt, std::nullopt, value, session_};
      HookDecision answer = hook->evaluate(HookPoint::pre_model_call, hc);
      // Recorded before it is acted on, so a decision that ends the turn is in the log ahead of
      // that end.
      if (auto recorded = recorded_decision(answer, value)) {
        auto r = sink_.append(session_,
                              events::HookDecisionRecorded{HookPoint::pre_model_call, std::nullopt,
                                                           std::move(*recorded), std::nullopt});
        if (!r.ok()) return Err(std::move(r).error());
      }
      switch (answer.type) {
        case HookDecision::Type::allow:
          break;
        // Before a model call require_approval has the same effect as deny: no card is raised, and
        // the turn ends with the hook's reason as the error.
        case HookDecision::Type::deny:
        case HookDecision::Type::require_approval:
          return done(end_turn_with_error(session_,
                                          TurnFailure{answer.reason, ErrorKind::pre_model_policy,
                                                      TurnEndReason::error, std::nullopt},
                                          sink_, current));
        case HookDecision::Type::rewrite: {
          auto read = model_request_from_json(answer.value);
          if (!read.ok()) {
            return done(end_turn_with_error(
                session_,
                TurnFailure{
                    "A policy hook rewrote the model request into an invalid one: " + read.error(),
                    ErrorKind::pre_model_policy, TurnEndReason::error, std::nullopt},
                sink_, current));
          }
          // The JSON is made anew from the parsed request, so the next hook judges what would
          // really be sent and not the raw answer of this one.
          request = std::move(read).value();
          value = to_json(request);
          break;
        }
      }
    }

    // Done after the last hook, so that images are loaded for the request as the hooks left it.
    auto images = load_request_images(request, context_.scope, services_.image_source,
                                      image_budget_, services_.runtime);
    if (!images.ok()) {
      return done(end_turn_with_error(
          session_,
          TurnFailure{"The images for this request could not be loaded: " + images.error().text(),
                      ErrorKind::images, TurnEndReason::error, std::nullopt},
          sink_, current));
    }
    // Kept for model_failed, which needs to know how much this request used when it shrinks the
    // image budget.
    images_used_ = *images;

    // Taken from the final request, so the digests describe the system prompt and tools after any
    // rewrite.
    auto digests = request_digests(request.system, request.tools);
    if (!digests.ok()) return Err(SinkError{"request_digests", digests.error()});
    if (auto r = sink_.append(session_, std::move(digests).value()); !r.ok())
      return Err(std::move(r).error());

    return read_reply(std::move(request), current);
  }

  // Closes the log in order: text received so far, a cancelled result for each call already
  // recorded, then TurnEnded. Without those results the calls would stay open after the turn is
  // over.
  StepResult stopped_in_reply(std::string& buffer, const std::vector<PendingCall>& calls,
                              uint32_t current) {
    QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
    for (const auto& call : calls)
      QM_TRY_VOID(append_failed_result(sink_, session_, call.id, cancelled_content()));
    return done(end_turn(sink_, session_, TurnEndReason::cancelled, current));
  }

  // Logs the reply as it streams in and gathers its tool calls, which run only after ReplyEnd. A
  // reply that breaks off halfway therefore runs none of them.
  StepResult read_reply(ModelRequest request, uint32_t current) {
    // Stop pressed while the hooks ran or the images loaded: nothing is sent.
    if (stop_.cancelled())
      return done(end_turn(sink_, session_, TurnEndReason::cancelled, current - 1));
    const Instant start = clock_->now();
    std::unique_ptr<ReplyStream> stream = services_.provider->stream(std::move(request), stop_);
    // From here on the request has gone to the provider, so a stop counts this step, unlike the
    // check above.
    if (stop_.cancelled())
      return done(end_turn(sink_, session_, TurnEndReason::cancelled, current));

    std::string buffer;
    Instant last_flush = start;
    std::vector<PendingCall> calls;
    std::optional<uint64_t> latency;
    // Folds a run of redacted pieces into one event. Text or a tool call ends the run, reasoning
    // and usage do not: redacted, redacted, text, redacted gives two AssistantThinking events.
    bool redacted = false;
    while (true) {
      if (stop_.cancelled()) return stopped_in_reply(buffer, calls, current);
      ReplyItem item =
          stream ? stream->next(stop_)
                 : ReplyItem(ModelError{"the model provider could not open a reply", {}, {}});
      // Tested again because the stop may have come while next() was waiting; the item just
      // received is then dropped.
      if (stop_.cancelled() || std::holds_alternative<ReplyStopped>(item)) {
        stream.reset();
        return stopped_in_reply(buffer, calls, current);
      }
      if (std::holds_alternative<ReplyEnd>(item)) {
        // The stream is released before the tools run, so the reply is not held open for as long
        // as they take.
        stream.reset();
        QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
        if (calls.empty()) return done(end_turn(sink_, session_, TurnEndReason::complete, current));
        auto batch = detail::run_batch(calls, context_, services_, stop_, current);
        if (!batch.ok()) return Err(std::move(batch).error());
        if (auto* outcome = std::get_if<TurnOutcome>(&*batch))
          return std::optional<TurnOutcome>(*outcome);
        // The batch has finished without ending the turn, so the next step sends the model a
        // history that includes it.
        return std::optional<TurnOutcome>();
      }
      if (auto* error = std::get_if<ModelError>(&item)) {
        stream.reset();
        return model_failed(*error, buffer, calls, current);
      }
      ReplyEvent& event = std::get<ReplyEvent>(item);
      // Set by the first event of whatever kind, which is why the usage branch can read it without
      // a test.
      if (!latency) latency = elapsed_millis(*clock_, start);
      if (auto* text = std::get_if<reply::Text>(&event)) {
        buffer += text->text;
        redacted = false;
        Instant now = clock_->now();
        // If the request started at 0 ms and text arrives at 250, 300 and 360 ms, the first piece
        // is logged at once, and the other two go out together at 360, which is 110 ms after the
        // last flush.
        if (now - last_flush >= kTextFlushInterval) {
          QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
          last_flush = now;
        }
      } else if (std::holds_alternative<reply::RedactedThinking>(event)) {
        if (!redacted) {
          // Flushed first, so that the log keeps the text ahead of the event that followed it in
          // the reply. The branches for reasoning and tool calls do the same.
          QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
          auto r = sink_.append(session_, events::AssistantThinking{true, std::nullopt});
          if (!r.ok()) return Err(std::move(r).error());
          redacted = true;
        }
      } else if (auto* reasoning = std::get_if<reply::Reasoning>(&event)) {
        QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
        if (too_deep_for_log(reasoning->payload, "The reasoning payload is", "")) {
          log::warn("tolvane_core::turn", "dropped a reasoning payload nested too deeply to keep",
                    {{"session", session_.text()}});
          continue;
        }
        auto r = sink_.append(session_, events::AssistantReasoning{std::move(reasoning->payload)});
        if (!r.ok()) return Err(std::move(r).error());
      } else if (auto* call = std::get_if<reply::ToolCall>(&event)) {
        QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
        redacted = false;
        // Arguments the log could not read back are kept as an empty
        // object; the call's error result says why it did not run.
        auto refused = too_deep_for_log(call->args, "The arguments of this call are");
        if (refused) call->args = Json::object();
        // The event copies the fields because they are moved into the PendingCall below. That
        // happens only after the append succeeds, so each gathered call has its ToolCall in the
        // log.
        auto r = sink_.append(session_, events::ToolCall{call->id, call->name, call->args});
        if (!r.ok()) return Err(std::move(r).error());
        calls.push_back(PendingCall{std::move(call->id), std::move(call->name),
                                    std::move(call->args), std::move(refused)});
      } else if (auto* usage = std::get_if<reply::Usage>(&event)) {
        auto r = sink_.append(
            session_, events::Usage{usage->input, usage->output, usage->cache_read,
                                    usage->cache_write, *latency, elapsed_millis(*clock_, start)});
        if (!r.ok()) return Err(std::move(r).error());
      }
    }
  }

  // An overflow is answered by making room and trying again; any other error ends the turn. Text
  // already received is kept in both cases.
  StepResult model_failed(const ModelError& error, std::string& buffer,
                          const std::vector<PendingCall>& calls, uint32_t current) {
    QM_TRY_VOID(append_assistant_text(sink_, session_, buffer));
    if (std::holds_alternative<ContextOverflow>(error.marker)) {
      for (const auto& call : calls) {
        QM_TRY_VOID(append_failed_result(
            sink_, session_, call.id,
            not_executed_content(
                "Not executed: the conversation was too long for the model, so this reply was "
                "dropped. Call this tool again if it is still needed.")));
      }
      // History is refitted first; only if that clears nothing is the image budget shrunk, and
      // only if that fails too does the turn end. A retry is an ordinary next step, so it counts
      // towards max_steps and the attempts cannot go on forever.
      auto cleared =
          refit_after_overflow(session_, sink_, fixed_tokens_, budget_, fixed_request_size_);
      if (!cleared.ok()) return Err(std::move(cleared).error());
      if (*cleared) return std::optional<TurnOutcome>();
      if (shrink_budget(image_budget_, images_used_)) return std::optional<TurnOutcome>();
      return done(end_turn_context_overflow(session_, error, sink_, current));
    }
    return done(fail_pending_calls(session_, calls, classify(error), sink_, current));
  }

  const TurnContext& context_;
  const TurnServices& services_;
  const CancellationToken& stop_;
  EventSink& sink_;
  const Uuid& session_;
  std::shared_ptr<MonotonicClock> clock_;
  uint64_t fixed_tokens_ = 0;
  uint64_t budget_ = 0;
  uint64_t fixed_request_size_ = 0;
  // Lives across steps, so a budget shrunk after an overflow stays shrunk for the rest of the
  // turn.
  uint64_t image_budget_ = kImageBudget;
  uint64_t images_used_ = 0;
};

// Watches what the turn appends so that the edge guard can close what an
// exception left open and never appends after turn_ended: the calls that
// were recorded (or started) without a result, the reason turn_ended gave,
// and the model requests made.
class EndWatchingSink final : public EventSink {
 public:
  explicit EndWatchingSink(std::shared_ptr<EventSink> inner) : inner_(std::move(inner)) {}
  // Notes what the event means before it is moved away, but updates the state only after the inner
  // sink has accepted it. A refused append therefore opens or closes nothing.
  Result<int64_t, SinkError> append(const Uuid& session, Event event) override {
    std::optional<TurnEndReason> ends;
    if (const auto* ended = std::get_if<events::TurnEnded>(&event)) ends = ended->reason;
    std::optional<std::pair<std::string, std::string>> opens;
    std::optional<std::string> closes;
    if (const auto* call = std::get_if<events::ToolCall>(&event))
      opens.emplace(call->id, call->name);
    if (const auto* started = std::get_if<events::ExecutionStarted>(&event))
      opens.emplace(started->id, "");
    if (const auto* result = std::get_if<events::ToolResult>(&event)) closes = result->id;
    const bool request = std::holds_alternative<events::ModelRequestPrepared>(event);
    std::optional<Result<int64_t, SinkError>> appended;
    // Called without holding the mutex, which guards only the notes kept here.
    try {
      appended.emplace(inner_->append(session, std::move(event)));
    } catch (...) {
      // The sink may have stored it before it threw; the log will tell.
      if (ends) {
        std::lock_guard lock(mutex_);
        end_uncertain_ = true;
      }
      throw;
    }
    auto r = std::move(*appended);
    if (!r.ok()) return r;
    std::lock_guard lock(mutex_);
    if (ends) ended_ = ends;
    if (request) ++requests_;
    if (opens) {
      // A ToolCall followed by its ExecutionStarted stays one entry and keeps the tool name. A
      // start alone, as when an approval from an earlier turn is run, is entered with an empty
      // name.
      auto known = std::find_if(open_.begin(), open_.end(),
                                [&](const auto& o) { return o.first == opens->first; });
      if (known == open_.end()) open_.push_back(std::move(*opens));
    }
    if (closes) std::erase_if(open_, [&](const auto& o) { return o.first == *closes; });
    return r;
  }
  Result<std::vector<StoredEvent>, SinkError> events_from(const Uuid& session,
                                                          int64_t first) override {
    return inner_->events_from(session, first);
  }
  Result<std::vector<SessionSummary>, SinkError> sessions(const Uuid& project) override {
    return inner_->sessions(project);
  }
  std::string error_code(const SinkError& error) const override {
    return inner_->error_code(error);
  }

  // The reason of the turn_ended this turn appended, if any.
  std::optional<TurnEndReason> ended(const Uuid& session) {
    {
      // The notes settle the matter unless an append of TurnEnded threw. Only then is the log
      // read, after the lock has been released.
      std::lock_guard lock(mutex_);
      if (ended_ || !end_uncertain_) return ended_;
    }
    auto read = inner_->events_from(session, 0);
    if (!read.ok() || read->empty()) return std::nullopt;
    // Only the newest event is looked at, as a TurnEnded further back can belong to an earlier
    // turn.
    if (const auto* last = std::get_if<events::TurnEnded>(&read->back().event)) return last->reason;
    return std::nullopt;
  }
  uint32_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Call id and tool name (empty when only the start was seen), oldest first.
  std::vector<std::pair<std::string, std::string>> open_calls() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::shared_ptr<EventSink> inner_;
  // Mutable, so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::optional<TurnEndReason> ended_;
  bool end_uncertain_ = false;
  uint32_t requests_ = 0;
  std::vector<std::pair<std::string, std::string>> open_;
};

}  // namespace

TurnResult drive_turn(const TurnContext& context, const TurnServices& services,
                      const CancellationToken& stop) {
  return Turn(context, services, stop).run();
}

// Runs the turn through a watching sink. If an exception escapes, the notes in that sink tell what
// to close, since the Turn object and its step counter are gone by then.
TurnResult drive_turn_caught(const TurnContext& context, const TurnServices& services,
                             const CancellationToken& stop) {
  auto watching = std::make_shared<EndWatchingSink>(services.sink);
  // A copy, so that only the sink is swapped and the caller's services stay as they were.
  TurnServices guarded = services;
  guarded.sink = watching;
  try {
    return drive_turn(context, guarded, stop);
  } catch (...) {
    // The exception's text is never told: it can hold the chat's own words.
  }
  log::error("tolvane_core::turn", "the turn engine failed unexpectedly",
             {{"session", context.session_id.text()}});
  // Model requests stand in for the lost step count.
  const uint32_t steps = watching->requests();
  // Closing up can throw as well, so it has a guard of its own that turns an exception into a
  // SinkError.
  try {
    // If the turn had already logged its end, that reason is returned and nothing more is
    // appended.
    if (auto reason = watching->ended(context.session_id)) return TurnOutcome{*reason, steps};
    // Whether a call that was recorded had started is not known here, so its
    // outcome is unknown; it is never run again without the user.
    for (const auto& [id, name] : watching->open_calls()) {
      auto tool = name.empty() ? nullptr : find_tool(services.tools, name);
      std::string hint = tool ? tool->retry_hint() : std::string(kDefaultRetryHint);
      // Open calls get their results before the turn's end is written, so none is left without
      // one. These appends go straight to the original sink; the list being walked is a copy.
      auto closed = append_failed_result(
          *services.sink, context.session_id, id,
          unknown_outcome_result("Quenmoor hit an internal error while handling this call, before "
                                 "its result was saved",
                                 "It will not run again by itself.", hint));
      if (!closed.ok()) return Err(std::move(closed).error());
    }
    return end_turn_with_error(context.session_id,
                               TurnFailure{"Quenmoor hit an internal error.", ErrorKind::unknown,
                                           TurnEndReason::error, std::nullopt},
                               *services.sink, steps);
  } catch (const std::exception& e) {
    return Err(
        SinkError{"internal", std::string("the turn's end could not be recorded: ") + e.what()});
  } catch (...) {
    return Err(SinkError{"internal", "the turn's end could not be recorded"});
  }
}

}  // namespace qm::core
