// The store steps of the scheduler loop and of a run's start: which slots
// of the enabled tasks have come due (check_schedule, recording missed ones
// as skipped runs and due ones as queued runs), and the start of one queued
// run (start_queued_run), decided by the run's row itself so that a stop
// racing the start either wins before it or finds the run going.
//
// Both block on the store: run them on a blocking worker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <date/tz.h>

#include "base/result.h"
#include "base/time_text.h"
#include "store/store.h"

namespace qm::desktop {

inline constexpr const char* kPreviousRunGoing = "The previous run was still going";

struct ScheduleCheck {
  std::vector<std::string> queued;  // run ids, in the order of the tasks
  bool changed = false;             // a run row was inserted
  size_t enabled = 0;               // the enabled tasks looked at
};
Result<ScheduleCheck, store::StoreError> check_schedule(store::Store& store, Instant now,
                                                        Instant opened_at,
                                                        const date::time_zone& zone);

struct StartedRun {
  store::TaskRun run;
  store::ScheduledTask task;
  std::optional<Instant> last_success;
};
// The run marked running with a new chat, or none when it is not to be
// driven (gone, no longer queued, or its task deleted or paused: then it is
// skipped with the reason).
Result<std::optional<StartedRun>, store::StoreError> start_queued_run(store::Store& store,
                                                                      const std::string& run_id,
                                                                      Instant now);

// A queued run marked skipped, "Stopped before it started", in one
// statement that changes only a row still queued; any other run is left as
// it is. Answers the run's task (none without a run or a task).
Result<std::optional<store::ScheduledTask>, store::StoreError> stop_queued_run(
    store::Store& store, const std::string& run_id, Instant now);

}  // namespace qm::desktop
