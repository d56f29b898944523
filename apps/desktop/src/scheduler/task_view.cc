/*
 * Builds the JSON shown for one task: its stored fields plus the project title, the next slot and
 * the latest run.
 */
#include "desktop/scheduler/task_view.h"

#include "desktop/notifications/notification_center.h"
#include "desktop/projects/projects.h"

namespace qm::desktop {

Result<nlohmann::ordered_json, store::StoreError> task_view(store::Store& store,
                                                            const store::ScheduledTask& task,
                                                            Instant now,
                                                            const date::time_zone& zone) {
  auto runs = store.task_runs(task.task_id, 1);
  if (!runs.ok()) return Err(std::move(runs).error());
  nlohmann::ordered_json view = nlohmann::ordered_json::parse(store::task_json(task));
  view["project_title"] = project_title_or_default(task.project_root);
  // Stays null for a paused task, one without a schedule, or a schedule with no later slot, so the
  // key is present in each case.
  view["next_run"] = nullptr;
  if (task.enabled && task.schedule) {
    if (auto slot = task.schedule->next_after(now, zone))
      view["next_run"] = format_rfc3339_z(*slot);
  }
  // Only one run was asked for above; a task that has not run yet gets null.
  view["last_run"] = runs->empty() ? nlohmann::ordered_json()
                                   : nlohmann::ordered_json::parse(store::run_json(runs->front()));
  return view;
}

}  // namespace qm::desktop
