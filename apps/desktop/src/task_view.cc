/*
 * Builds the view of a task by copying its JSON and adding next_run, project_title and last_run
 * from the source. A missing slot, title or run gets a default; a failed read of the newest run
 * fails the whole view.
 */
#include "desktop/task_view.h"

#include "base/time_text.h"

namespace qm::desktop {

Result<Json, std::string> task_view(TaskViewSource& source, const Json& task, core::Timestamp now) {
  Json view = task.is_object() ? task : Json::object();
  const bool enabled = view.value("enabled", false) == true;
  const Json schedule = view.value("schedule", Json());
  // Set first so that the key is present, as null, for a task that is off or has no next slot.
  view["next_run"] = nullptr;
  if (enabled && schedule.is_object()) {
    if (auto slot = source.next_slot(schedule, now)) view["next_run"] = format_rfc3339_z(*slot);
  }
  const std::string root = view.value("project_root", std::string());
  view["project_title"] = source.project_title(root).value_or("Untitled project");
  auto run = source.newest_run(view.value("task_id", std::string()));
  if (!run.ok()) return Err(std::move(run).error());
  view["last_run"] = run->has_value() ? **run : Json();
  return view;
}

}  // namespace qm::desktop
