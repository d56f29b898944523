// The end of a task run, kept consistent between its chat and its TaskRun
// row: the outcome, reason, summary and token counts read from the chat
// (summarise_run_chat), written unless the row already has a final outcome
// (store_run_summary), the end of a run the user started in a chat
// (finish_scheduled_run), a blocked run put back to running when its chat
// goes on (mark_run_going), and the closing of a run's chat with an error
// (close_chat_with_error). The read-modify-write of run rows is serialised by
// one process-wide lock (run_record_lock).
//
// Every function here blocks on the store: run them on a blocking worker.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/uuid.h"
#include "desktop/scheduler/scheduler.h"
#include "store/store.h"

namespace qm::desktop {

inline constexpr size_t kReasonChars = 300;
inline constexpr size_t kSummaryChars = 600;
inline constexpr const char* kNetworkRetryReason =
    "The network failed; it tries once more when it is back";

std::mutex& run_record_lock();

// `run` completed in memory from its chat: ended_at, status, reason,
// summary (the reply after the last tool step) and the token sums.
store::TaskRun summarise_run_chat(store::Store& store, store::TaskRun run, const Uuid& chat,
                                  const RunEnd& end, Instant ended_at);

// Writes `run` unless the stored row is final already (or blocked again
// while blocked); the end to tell the user when it wrote, else none.
Result<std::optional<RunEnd>, store::StoreError> store_run_summary(store::Store& store,
                                                                   const store::TaskRun& run,
                                                                   const RunEnd& end);
Result<std::optional<RunEnd>, store::StoreError> finish_run_record(store::Store& store,
                                                                   const store::TaskRun& run,
                                                                   const Uuid& chat,
                                                                   const RunEnd& end,
                                                                   Instant ended_at);

struct FinishedRun {
  std::optional<store::ScheduledTask> task;
  RunEnd end;
};
// The end of the chat's run recorded; none when the chat has no run or the
// run already had its outcome.
Result<std::optional<FinishedRun>, store::StoreError> finish_scheduled_run(store::Store& store,
                                                                           const Uuid& chat,
                                                                           const RunEnd& end,
                                                                           Instant ended_at);

// The chat's run back to running when it was blocked; its task when the run
// is (now) running, else none.
Result<std::optional<store::ScheduledTask>, store::StoreError> mark_run_going(store::Store& store,
                                                                              const Uuid& chat);

// Appends error {text} and turn_ended {error}, unless the chat has no events
// or already ends with exactly those two.
Result<void, store::StoreError> close_chat_with_error(store::Store& store, const Uuid& chat,
                                                      const std::string& text);

// Whether the turn ended in a network error before the model answered
// anything (no assistant_text, tool_call or usage in the chat).
bool chat_failed_offline(store::Store& store, const Uuid& chat, const RunEnd& end);

// The run's task for closing: the run given the chat when it had none and
// the chat has events. Takes the run's event lock for the whole step.
Result<std::optional<store::ScheduledTask>, std::string> close_run_chat_step(
    store::Store& store, const Uuid& chat, const std::string& run_id, const std::string& text,
    const RunStop& stop);

}  // namespace qm::desktop
