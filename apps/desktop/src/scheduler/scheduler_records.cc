/*
 * Turns the events of a run's chat into the run's record: status, reason, summary text and token
 * totals. A summary is worked out first without the record lock, then written under it, after the
 * stored status is checked so that a finished run is not overwritten. A blocked run is not
 * finished and can be set going again from its chat. The remaining functions close a chat with an
 * error, restore a run's link to its chat and tell whether a failure came from the network.
 */
#include "desktop/scheduler/scheduler_records.h"

#include "desktop/scheduler/dashboard_refresh.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
using store::RunStatus;
using store::StoreError;

// Blocked is left out along with queued and running, because a blocked run can still go on and be
// given another outcome.
bool is_final(RunStatus s) {
  return s == RunStatus::done || s == RunStatus::nothing_new || s == RunStatus::partial ||
         s == RunStatus::failed || s == RunStatus::skipped;
}

// Searches from the end, so the latest error wins over earlier ones the run got past.
std::string last_error_message(const std::vector<core::StoredEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* e = std::get_if<ev::Error>(&it->event))
      return truncate_with_ellipsis(e->message, kReasonChars);
  }
  return "The run failed";
}

// A text end means failure with that text as the reason. Otherwise the turn's end reason decides,
// and values without a case of their own fail with the chat's last error.
void set_outcome(store::TaskRun& run, const RunEnd& end,
                 const std::vector<core::StoredEvent>& events) {
  if (const auto* text = std::get_if<std::string>(&end)) {
    run.status = RunStatus::failed;
    run.reason = truncate_with_ellipsis(*text, kReasonChars);
    return;
  }
  // Clears what an earlier block left, or a run that completes after an approval would still say
  // it is waiting.
  run.reason.reset();
  switch (std::get<core::TurnEndReason>(end)) {
    case core::TurnEndReason::complete:
      run.status = RunStatus::done;
      return;
    case core::TurnEndReason::awaiting_approval:
      run.status = RunStatus::blocked;
      run.reason = "Waiting for your approval in its chat";
      return;
    case core::TurnEndReason::awaiting_user:
      run.status = RunStatus::blocked;
      run.reason = "Asked you a question in its chat";
      return;
    case core::TurnEndReason::limit:
      run.status = RunStatus::partial;
      run.reason = "Reached its step limit";
      return;
    case core::TurnEndReason::cancelled:
      run.status = RunStatus::failed;
      run.reason = "Stopped";
      return;
    default:
      run.status = RunStatus::failed;
      run.reason = last_error_message(events);
      return;
  }
}

}  // namespace

// One mutex for the whole process, created on first use. It makes a read of a run's status and the
// write that depends on it a single step. It is not recursive, so a holder must not call
// store_run_summary or mark_run_going.
std::mutex& run_record_lock() {
  static std::mutex lock;
  return lock;
}

// Works on its own copy of the run and writes nothing. An unreadable chat gives a failed run that
// keeps its earlier summary and token counts.
store::TaskRun summarise_run_chat(store::Store& store, store::TaskRun run, const Uuid& chat,
                                  const RunEnd& end, Instant ended_at) {
  run.ended_at = ended_at;
  auto events = store.events_from(chat, 0);
  if (!events.ok()) {
    run.status = RunStatus::failed;
    run.reason = truncate_with_ellipsis("Its chat couldn't be read: " + events.error().headline(),
                                        kReasonChars);
    return run;
  }
  // A chat without events is not worth a link from the record; close_run_chat_step sets the link
  // again if events turn up later.
  if (events->empty()) run.session_id.reset();
  set_outcome(run, end, *events);

  std::string collected;
  uint64_t tokens_in = 0, tokens_out = 0;
  for (const auto& stored : *events) {
    const auto& e = stored.event;
    if (const auto* text = std::get_if<ev::AssistantText>(&e)) {
      collected += text->text;
    } else if (std::holds_alternative<ev::UserMessage>(e) ||
               std::holds_alternative<ev::ToolCall>(e) ||
               std::holds_alternative<ev::ToolResult>(e)) {
      // Only text after the last user message, tool call or tool result survives. "Checking", a
      // tool call, its result, then "Two new items" gives "Two new items"; a chat that ends in a
      // tool result gives no summary.
      collected.clear();
    } else if (const auto* usage = std::get_if<ev::Usage>(&e)) {
      tokens_in += usage->input;
      tokens_out += usage->output;
    }
  }
  if (collected.empty()) {
    run.summary.reset();
  } else {
    run.summary = truncate_with_ellipsis(collected, kSummaryChars);
  }
  // Summed from the chat's first event, so these replace the stored totals; adding them would
  // count earlier turns twice.
  run.tokens_in = tokens_in;
  run.tokens_out = tokens_out;
  return run;
}

// An empty result means nothing was written, so the caller should not treat the run as newly
// ended. That happens when the run is gone, is already final, or is blocked and would only be
// blocked again. Blocked to done does get written.
Result<std::optional<RunEnd>, StoreError> store_run_summary(store::Store& store,
                                                            const store::TaskRun& run,
                                                            const RunEnd& end) {
  std::lock_guard lock(run_record_lock());
  auto stored = store.run(run.run_id);
  if (!stored.ok()) return Err(std::move(stored).error());
  if (!*stored) return std::optional<RunEnd>{};
  if (is_final((*stored)->status)) return std::optional<RunEnd>{};
  if ((*stored)->status == RunStatus::blocked && run.status == RunStatus::blocked)
    return std::optional<RunEnd>{};
  if (auto written = store.update_run(run); !written.ok()) return Err(std::move(written).error());
  return std::optional<RunEnd>(end);
}

Result<std::optional<RunEnd>, StoreError> finish_run_record(store::Store& store,
                                                            const store::TaskRun& run,
                                                            const Uuid& chat, const RunEnd& end,
                                                            Instant ended_at) {
  // The chat is read before store_run_summary takes the lock, which keeps a long chat from holding
  // up other record writes.
  return store_run_summary(store, summarise_run_chat(store, run, chat, end, ended_at), end);
}

// Finds the run by its chat. The result is empty when the chat belongs to no run or when nothing
// was written. The task inside a result can itself be empty if it was deleted while the run's
// record remained.
Result<std::optional<FinishedRun>, StoreError> finish_scheduled_run(store::Store& store,
                                                                    const Uuid& chat,
                                                                    const RunEnd& end,
                                                                    Instant ended_at) {
  auto run = store.session_run(chat.text());
  if (!run.ok()) return Err(std::move(run).error());
  if (!*run) return std::optional<FinishedRun>{};
  auto task = store.task((*run)->task_id);
  if (!task.ok()) return Err(std::move(task).error());
  // An agent refresh that went on in its chat after a card still counts
  // only when it updated its own dashboard.
  auto written = *task && (*task)->dashboard
                     ? agent_refresh_summary(store, **run, chat, end, std::nullopt,
                                             *(*task)->dashboard, ended_at)
                     : finish_run_record(store, **run, chat, end, ended_at);
  if (!written.ok()) return Err(std::move(written).error());
  if (!*written) return std::optional<FinishedRun>{};
  return std::optional<FinishedRun>(FinishedRun{std::move(*task), std::move(**written)});
}

// Sets a blocked run back to running when its chat goes on. A run already running is left alone
// but still returns its task; any other status gives an empty result, so a final run is not
// reopened.
Result<std::optional<store::ScheduledTask>, StoreError> mark_run_going(store::Store& store,
                                                                       const Uuid& chat) {
  std::lock_guard lock(run_record_lock());
  auto run = store.session_run(chat.text());
  if (!run.ok()) return Err(std::move(run).error());
  if (!*run) return std::optional<store::ScheduledTask>{};
  if ((*run)->status == RunStatus::blocked) {
    (*run)->status = RunStatus::running;
    (*run)->reason.reset();
    if (auto written = store.update_run(**run); !written.ok())
      return Err(std::move(written).error());
  } else if ((*run)->status != RunStatus::running) {
    return std::optional<store::ScheduledTask>{};
  }
  return store.task((*run)->task_id);
}

// Can be called again once it has succeeded: if the chat already ends with this same error and an
// error ending, nothing is added.
Result<void, StoreError> close_chat_with_error(store::Store& store, const Uuid& chat,
                                               const std::string& text) {
  auto events = store.events_from(chat, 0);
  if (!events.ok()) return Err(std::move(events).error());
  // A chat the run never wrote to stays empty: an error with nothing before
  // it would be a chat of its own.
  if (events->empty()) return {};
  if (events->size() >= 2) {
    // The pair must be the very last two events: with 5 events, indexes 3 and 4. The same error
    // earlier in the chat does not count.
    const auto* error = std::get_if<ev::Error>(&(*events)[events->size() - 2].event);
    const auto* ended = std::get_if<ev::TurnEnded>(&events->back().event);
    if (error != nullptr && ended != nullptr && error->message == text &&
        ended->reason == core::TurnEndReason::error)
      return {};
  }
  // Into the chat only while it exists: a chat deleted since is not made again.
  if (auto a = store.append_to_open_chat(
          chat, ev::Error{core::ErrorKind::unknown, text, true, std::nullopt});
      !a.ok())
    return Err(std::move(a).error());
  if (auto b = store.append_to_open_chat(chat, ev::TurnEnded{core::TurnEndReason::error}); !b.ok())
    return Err(std::move(b).error());
  return {};
}

// True only when the turn ended in an error, nothing came back from the model, and the last error
// is a network one. A network error followed by one of another kind gives false, and so does a
// chat that cannot be read.
bool chat_failed_offline(store::Store& store, const Uuid& chat, const RunEnd& end) {
  const auto* reason = std::get_if<core::TurnEndReason>(&end);
  if (reason == nullptr || *reason != core::TurnEndReason::error) return false;
  auto events = store.events_from(chat, 0);
  if (!events.ok()) return false;
  // The engine notes every request it prepares before sending it, so a
  // prepared request says nothing about whether the model was reached; only
  // what came back does.
  const ev::Error* last_error = nullptr;
  for (const auto& stored : *events) {
    const auto& e = stored.event;
    if (std::holds_alternative<ev::AssistantText>(e) || std::holds_alternative<ev::ToolCall>(e) ||
        std::holds_alternative<ev::Usage>(e))
      return false;
    if (const auto* error = std::get_if<ev::Error>(&e)) last_error = error;
  }
  return last_error != nullptr && last_error->kind == core::ErrorKind::network;
}

// Can be repeated after a failure partway: the chat is not closed twice, and the link is written
// only while it is missing. The event lock is held throughout, so the closing events and the link
// are written as one step for those who take that lock.
Result<std::optional<store::ScheduledTask>, std::string> close_run_chat_step(
    store::Store& store, const Uuid& chat, const std::string& run_id, const std::string& text,
    const RunStop& stop) {
  std::lock_guard lock(stop.event_lock());
  if (auto closed = close_chat_with_error(store, chat, text); !closed.ok())
    return Err(closed.error().headline());
  auto run = store.run(run_id);
  if (!run.ok()) return Err(run.error().headline());
  if (!*run) return std::optional<store::ScheduledTask>{};
  if (!(*run)->session_id) {
    auto events = store.events_from(chat, 0);
    if (!events.ok()) return Err(events.error().headline());
    // By now the chat may hold events although the run's record lost its link when the chat looked
    // empty. A chat that is still empty stays unlinked.
    if (!events->empty()) {
      (*run)->session_id = chat.text();
      if (auto written = store.update_run(**run); !written.ok())
        return Err(written.error().headline());
    }
  }
  auto task = store.task((*run)->task_id);
  if (!task.ok()) return Err(task.error().headline());
  return std::move(*task);
}

}  // namespace qm::desktop
