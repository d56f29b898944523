// Saved tasks as the user makes and starts them: the TaskInput the interface
// sends (an object, or its nine fields as an array), its checks and the task
// it becomes (save_task_input), and the check and run record with which the
// user starts a task in a new chat (check_task_start).
//
// Everything here blocks on the store or the project folder: run it on a
// blocking worker.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "store/store.h"
#include "store/tasks.h"

namespace qm::desktop {

inline constexpr size_t kMaxTaskNameChars = 100;
inline constexpr size_t kMaxTaskPromptChars = 8000;

// The interface's value (object or nine-element array) as a TaskInput.
Result<store::TaskInput, std::string> task_input_from_json(const Json& value);

struct ValidTaskText {
  std::string name;
  std::string prompt;
};
// The trimmed name and prompt, or the first refusal.
Result<ValidTaskText, std::string> validate_task_input(const store::TaskInput& input);

// What every new task starts with besides its own fields: a fresh id, no
// grants, the run limits of 40 steps and 30 minutes, no state, and `now`
// as its start and creation.
void start_new_task(store::ScheduledTask& task, Instant now);

// Checks the project, the texts and the schedule, then stores the new or
// changed task; the task as stored, or the sentence that refused it.
Result<store::ScheduledTask, std::string> save_task_input(store::Store& store,
                                                          const store::TaskInput& input,
                                                          Instant now);

struct TaskStart {
  store::ScheduledTask task;
  store::TaskRun run;
  std::optional<Instant> last_success;
};
// A run of the task that the user starts in the new chat `session`.
Result<TaskStart, std::string> check_task_start(store::Store& store, const std::string& task_id,
                                                const std::string& project_id, const Uuid& session,
                                                Instant now);

}  // namespace qm::desktop
