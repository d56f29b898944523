// The scheduler's command bodies (the task commands, the update hold, the
// app notices) and the two small rules they are made of.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/diagnostics/notices.h"
#include "desktop/state/store_cell.h"
#include "store/notices.h"

namespace qm::desktop {

class Scheduler;

void install_scheduler_commands(Dispatcher& dispatcher);
// The dashboard preview's three refresh commands.
void install_dashboard_refresh_commands(Dispatcher& dispatcher);

// The count of runs `scheduled_task_runs` lists: 20 without `limit`, else
// the limit kept within 1 and 100.
int64_t task_run_count(const Json& limit);

}  // namespace qm::desktop
