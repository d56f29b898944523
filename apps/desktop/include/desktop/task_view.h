// The task view: a saved scheduled task as the interface shows it, with the
// title of its project, the time it will next run and its newest run. The
// task's own fields stay at the top level of the view.
//
// Pure over its source; callers run it on a blocking worker.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/event.h"

namespace qm::desktop {

// What the view reads beside the task.
class TaskViewSource {
 public:
  virtual ~TaskViewSource() = default;
  // The task's newest run as stored, or none when it never ran.
  virtual Result<std::optional<Json>, std::string> newest_run(const std::string& task_id) = 0;
  // The schedule's first slot after `now` (local time rules), or none.
  virtual std::optional<core::Timestamp> next_slot(const Json& schedule, core::Timestamp now) = 0;
  // The title in the project's configuration, or none when it can't be read.
  virtual std::optional<std::string> project_title(const std::string& project_root) = 0;
};

// {...task, "project_title", "next_run", "last_run"}; only the run read can fail.
Result<Json, std::string> task_view(TaskViewSource& source, const Json& task, core::Timestamp now);

}  // namespace qm::desktop
