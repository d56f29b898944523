// How a dashboard refreshes, as its preview's refresh area shows it: where
// the dashboard is (its project and name from a file path), what it is set
// up to do, and its refresh task, read, saved or made on first use. Every
// write of a dashboard's task holds that dashboard's lock from the lookup
// of its task to the write, so that two saves, or a save beside a refresh
// started at once, never make two tasks. Blocking file and store work: run
// on a blocking worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/json.h"
#include "base/result.h"
#include "base/time_text.h"
#include "store/schedule.h"
#include "store/store.h"

namespace qm::desktop {

inline constexpr const char* kDashboardCantRefresh =
    "This dashboard can't refresh: it has no recipe or refresh instructions. Ask Quenmoor to add "
    "them.";

struct LocatedDashboard {
  std::string name;
  std::string root;  // canonical
  std::string project_id;
};

// "Not a dashboard", "Project folder is unavailable", or the project's own
// sentence when its settings don't read or name another project.
Result<LocatedDashboard, std::string> locate_dashboard(const std::string& root,
                                                       const std::string& path);

// {name, title, mode, recipe_error, data_as_of, task}.
Result<nlohmann::ordered_json, std::string> refresh_info(store::Store& store,
                                                         const std::string& root,
                                                         const std::string& path, Instant now,
                                                         const date::time_zone& zone);

// Creates the dashboard's task or rewrites it: enabled with `schedule`, or
// switched off keeping its last schedule when none is given.
Result<store::ScheduledTask, std::string> save_refresh_schedule(
    store::Store& store, const std::string& root, const std::string& path,
    const std::optional<store::Schedule>& schedule, Instant now);

// The dashboard's task, made switched off when it has none.
Result<store::ScheduledTask, std::string> refresh_task_or_create(store::Store& store,
                                                                 const std::string& root,
                                                                 const std::string& path,
                                                                 Instant now);

}  // namespace qm::desktop
