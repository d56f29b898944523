// Saved tasks and the record of their runs (tables `scheduled_tasks` and
// `task_runs`): the values the scheduler, the task commands and the turn
// runner exchange with the store, their JSON forms for the interface, the
// row readers and the operations on the two tables, and the reading of a
// task as the interface sends it (TaskInput). The operations run on the caller's connection with
// the store lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time_text.h"
#include "store/connection.h"
#include "store/due_slots.h"
#include "store/schedule.h"
#include "store/store_error.h"

namespace qm::store {

enum class RunStatus : uint8_t {
  queued,
  running,
  done,
  nothing_new,
  partial,
  blocked,
  failed,
  skipped
};
std::string_view run_status_text(RunStatus status);
std::optional<RunStatus> run_status_from_text(std::string_view text);

struct ScheduledTask {
  std::string task_id;
  std::string project_id;
  std::string project_root;
  std::optional<std::string> dashboard;  // set: a dashboard refresh task; none: a prompt task
  std::string name;
  std::string prompt;
  std::optional<Schedule> schedule;  // none: runs only when started by hand
  bool enabled = true;
  bool shared = false;
  CatchUp catch_up;
  Json grants = Json::object();
  RunLimits limits;
  Json state;
  Instant active_since;  // no slot at or before it is ever due
  Instant created_at;
  Instant updated_at;

  std::string_view kind() const { return dashboard ? "dashboard_refresh" : "prompt"; }
  // The schedule the scheduler follows: none while the task is switched off.
  std::optional<Schedule> active_schedule() const { return enabled ? schedule : std::nullopt; }
  bool operator==(const ScheduledTask&) const = default;
};

struct TaskRun {
  std::string run_id;
  std::string task_id;
  RunOrigin origin = RunOrigin::manual;
  Instant scheduled_for;  // the slot; for a manual run, when it was started
  std::optional<Instant> started_at;
  std::optional<Instant> ended_at;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  RunStatus status = RunStatus::queued;
  std::optional<std::string> reason;
  std::optional<std::string> summary;
  uint64_t tokens_in = 0;
  uint64_t tokens_out = 0;
  bool operator==(const TaskRun&) const = default;
};

// What the interface sends when the user saves a task.
struct TaskInput {
  std::optional<std::string> task_id;
  std::string project_root;
  std::string project_id;
  std::string name;
  std::string prompt;
  std::optional<Schedule> schedule;
  bool enabled = false;
  bool shared = false;
  std::optional<CatchUp> catch_up;
  bool operator==(const TaskInput&) const = default;
};

// Reads a TaskInput from a JSON object; the error names the first problem.
Result<TaskInput, std::string> read_task_input(const Json& object);

// The JSON forms for the interface (instants with Z and a fraction only
// when there is one; "dashboard" only for refresh tasks).
std::string task_json(const ScheduledTask& task);
std::string run_json(const TaskRun& run);

// The due-slot decision for a task (see due_slots.h).
DueSlots due_slots(const ScheduledTask& task, std::optional<Instant> last_automatic_slot,
                   Instant now, Instant started_at, const date::time_zone& zone);

// The operations on the two tables. A task row that does not read is left
// out of `tasks` with a warning; for one task it fails the call.
Result<void, StoreError> save_task(Connection& db, const ScheduledTask& task);
Result<std::vector<ScheduledTask>, StoreError> tasks(Connection& db);
Result<std::optional<ScheduledTask>, StoreError> task(Connection& db, std::string_view task_id);
Result<std::optional<ScheduledTask>, StoreError> dashboard_task(Connection& db,
                                                                std::string_view project_id,
                                                                std::string_view dashboard);
// Deletes the task's runs and then the task in one transaction; whether a
// task row existed.
Result<bool, StoreError> delete_task(Connection& db, std::string_view task_id);
// False when the task already has a run that is not manual for that slot,
// or a run with that id.
Result<bool, StoreError> insert_run(Connection& db, const TaskRun& run);
Result<void, StoreError> update_run(Connection& db, const TaskRun& run);
// update_run in one statement that changes the row only while it is still
// queued, so a start and a stop that race decide by the row itself; whether
// the row was queued (and is now written).
Result<bool, StoreError> update_queued_run(Connection& db, const TaskRun& run);
Result<std::optional<TaskRun>, StoreError> run(Connection& db, std::string_view run_id);
Result<std::vector<TaskRun>, StoreError> task_runs(Connection& db, std::string_view task_id,
                                                   int64_t count);
Result<std::optional<TaskRun>, StoreError> session_run(Connection& db, std::string_view session_id);
Result<std::optional<TaskRun>, StoreError> last_successful_run(Connection& db,
                                                               std::string_view task_id);
Result<bool, StoreError> has_active_run(Connection& db, std::string_view task_id);
Result<std::vector<std::string>, StoreError> queued_runs(Connection& db);
Result<std::optional<Instant>, StoreError> last_automatic_slot(Connection& db,
                                                               std::string_view task_id);
// Running runs become failed, queued ones skipped, both ended at `now`;
// the number of runs changed.
Result<int64_t, StoreError> close_interrupted_runs(Connection& db, Instant now);

// How many times this process has called one of the operations above that
// write (save_task, delete_task, insert_run, update_run, update_queued_run,
// close_interrupted_runs), on any database, each counted once it is over,
// whether it wrote or failed. Nothing else writes the two tables, so a
// reader that takes the count before it looks and finds it unchanged later
// knows the tasks and runs it found are still as they were.
uint64_t task_writes();

}  // namespace qm::store
