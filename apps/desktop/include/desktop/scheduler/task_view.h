// The task view: a saved scheduled task as the interface shows it, with the
// title of its project, the time it will next run and its newest run. The
// task's own members stay at the top level of the view, in the store's order.
//
// Reads the store and the project folder; callers run it on a blocking worker.
#pragma once

#include <date/tz.h>

#include "base/json.h"
#include "base/result.h"
#include "base/time_text.h"
#include "store/store.h"
#include "store/tasks.h"

namespace qm::desktop {

// {...task, "project_title", "next_run", "last_run"}. `next_run` is the
// schedule's first slot after `now` in `zone`, null for a disabled task or a
// schedule without one; `project_title` is "Untitled project" when the
// project file cannot be read. Only reading the newest run can fail.
Result<nlohmann::ordered_json, store::StoreError> task_view(store::Store& store,
                                                            const store::ScheduledTask& task,
                                                            Instant now,
                                                            const date::time_zone& zone);

}  // namespace qm::desktop
