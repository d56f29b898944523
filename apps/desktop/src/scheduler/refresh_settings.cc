/*
 * Connects a dashboard with the scheduled task that refreshes it: finds the dashboard from a path,
 * describes its refresh setup, and creates or changes its task. Both writing functions go through
 * `with_dashboard_task`, which looks up the task and writes it under one lock, so a dashboard
 * isn't given two tasks by two calls at once. `refresh_info` only reads and takes no such lock.
 */
#include "desktop/scheduler/refresh_settings.h"

#include <filesystem>

#include "base/uuid.h"
#include "desktop/projects/projects.h"
#include "desktop/scheduler/scheduler_tasks.h"
#include "desktop/scheduler/task_view.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/state.h"
#include "tools/dashboard/template.h"
#include "tools/project_config.h"

namespace qm::desktop {
namespace {

namespace dash = tools::dashboard;

constexpr size_t kTitleChars = 90;

struct Setup {
  std::string mode = "none";
  std::optional<std::string> recipe_error;
};

// Agent mode without instructions counts as "none", by the same test with which
// `run_dashboard_refresh` refuses to run. The two must stay in step, or a schedule could be saved
// for a dashboard whose runs then fail.
Setup setup_of(const dash::DashboardState& state) {
  Setup out;
  if (!state.refresh) return out;
  if (state.refresh->mode == tools::RefreshMode::agent && !state.refresh->instructions) return out;
  out.mode = state.refresh->mode == tools::RefreshMode::recipe ? "recipe" : "agent";
  out.recipe_error = state.refresh->recipe_error;
  return out;
}

// The first `n` characters, with nothing added after a cut.
std::string first_chars(const std::string& text, size_t n) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are taken along with its first
  // byte and not counted. For "aéb" and n = 2 the cut falls after 3 bytes, and "é" stays whole.
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

// An unreadable dashboard or a page without a title falls back to the name, so a caller always has
// something to show.
std::string title_of(const std::string& root, const std::string& name) {
  auto files = dash::load_dashboard_files(root, name);
  if (!files.ok()) return name;
  return dash::extract_page_title(files->html).value_or(name);
}

// The write itself; the caller holds the dashboard's lock.
Result<store::ScheduledTask, std::string> save_locked(
    store::Store& store, const LocatedDashboard& located,
    const std::optional<store::ScheduledTask>& existing,
    const std::optional<store::Schedule>& schedule, Instant now) {
  auto project = read_uuid(located.project_id);
  if (!project.ok()) return Err(project.error());
  auto state = dash::load_dashboard_state(store, *project, located.name);
  if (!state.ok()) return Err(state.error().full_text());
  const Setup setup = setup_of(*state);
  if (setup.mode != "none" && schedule) {
    if (auto refused = schedule->validate()) return Err(*refused);
  }
  // One case is let through without a usable setup: an existing task saved with no schedule. This
  // way a task can still be switched off after its dashboard lost its recipe or instructions.
  if (setup.mode == "none" && (!existing || schedule))
    return Err(std::string(kDashboardCantRefresh));

  // Times are cut to whole seconds, so 12:00:05.9 is stored as 12:00:05.
  now = std::chrono::floor<std::chrono::seconds>(now);
  const std::string name =
      "Refresh " + first_chars(title_of(located.root, located.name), kTitleChars);
  store::ScheduledTask task;
  if (!existing) {
    start_new_task(task, now);
    task.project_id = located.project_id;
    task.dashboard = located.name;
    task.prompt = "Refresh the data of the dashboard in dashboards/" + located.name +
                  "/ from its sources, with update_dashboard_data.";
    // A task needs a schedule even when none was chosen, so it gets daily at 07:00; `enabled`
    // stays false below, so this is a placeholder and not an active time.
    task.schedule =
        schedule ? *schedule : store::Schedule{store::Daily{*store::ClockTime::make(7, 0)}};
    task.shared = false;
  } else {
    task = *existing;
    // Saving an enabled task's own schedule again leaves `active_since` alone. A different
    // schedule, or the same one on a task that was switched off, starts it afresh from `now`.
    // Without a schedule the old one is kept and the task is only disabled.
    const bool same = schedule && existing->schedule == schedule && existing->enabled;
    if (schedule) task.schedule = *schedule;
    if (schedule && !same) task.active_since = now;
  }
  // Root and name are renewed on every save, so a moved project folder or a changed page title
  // reaches the existing task too.
  task.project_root = located.root;
  task.name = name;
  task.enabled = schedule.has_value();
  task.updated_at = now;
  if (auto saved = store.save_task(task); !saved.ok()) return Err(saved.error().headline());
  return task;
}

// No task for the dashboard is an empty value, not an error.
Result<std::optional<store::ScheduledTask>, std::string> task_of(store::Store& store,
                                                                 const LocatedDashboard& located) {
  auto task = store.dashboard_task(located.project_id, located.name);
  if (!task.ok()) return Err(task.error().headline());
  return std::move(*task);
}

}  // namespace

Result<LocatedDashboard, std::string> locate_dashboard(const std::string& root,
                                                       const std::string& path) {
  auto name = dash::dashboard_name_from_path(path);
  if (!name) return Err(std::string("Not a dashboard"));
  std::error_code ec;
  // Resolves links and relative parts and fails if the folder doesn't exist, so different
  // spellings of one folder lead to the same path.
  const auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return Err(std::string("Project folder is unavailable"));
  auto config = tools::load_project_config(canonical.string());
  if (!config.ok()) return Err(config.error().message);
  // The project's id is read from the folder's own config, so callers need to pass only a root and
  // a path.
  const std::string id = config->id.text();
  auto project = load_project(canonical.string(), id);
  if (!project.ok()) return Err(project.error());
  return LocatedDashboard{*name, project->root, id};
}

Result<nlohmann::ordered_json, std::string> refresh_info(store::Store& store,
                                                         const std::string& root,
                                                         const std::string& path, Instant now,
                                                         const date::time_zone& zone) {
  auto located = locate_dashboard(root, path);
  if (!located.ok()) return Err(located.error());
  auto project = read_uuid(located->project_id);
  if (!project.ok()) return Err(project.error());
  auto state = dash::load_dashboard_state(store, *project, located->name);
  if (!state.ok()) return Err(state.error().full_text());
  auto task = task_of(store, *located);
  if (!task.ok()) return Err(task.error());
  // Stays JSON null when the dashboard has no task yet.
  nlohmann::ordered_json view = nullptr;
  if (*task) {
    auto made = task_view(store, **task, now, zone);
    if (!made.ok()) return Err(made.error().headline());
    view = std::move(*made);
  }
  const Setup setup = setup_of(*state);
  nlohmann::ordered_json out;
  out["name"] = located->name;
  out["title"] = title_of(located->root, located->name);
  out["mode"] = setup.mode;
  out["recipe_error"] = setup.recipe_error ? nlohmann::ordered_json(*setup.recipe_error) : nullptr;
  out["data_as_of"] = state->data_as_of ? nlohmann::ordered_json(*state->data_as_of) : nullptr;
  out["task"] = std::move(view);
  return out;
}

namespace {

// Under the dashboard's lock from the lookup of its task to the write:
// `write` is given the dashboard and its task (none yet).
template <class F>
Result<store::ScheduledTask, std::string> with_dashboard_task(store::Store& store,
                                                              const std::string& root,
                                                              const std::string& path, F write) {
  auto located = locate_dashboard(root, path);
  if (!located.ok()) return Err(located.error());
  auto project = read_uuid(located->project_id);
  if (!project.ok()) return Err(project.error());
  // Held until `write` has returned. Looking up the task before this line would let two callers
  // both find none and both create one.
  auto held = dash::dashboard_locks().lock(*project, located->name);
  auto existing = task_of(store, *located);
  if (!existing.ok()) return Err(existing.error());
  return write(*located, std::move(*existing));
}

}  // namespace

// An empty `schedule` switches an existing task off, or creates a disabled one if there is none
// yet.
Result<store::ScheduledTask, std::string> save_refresh_schedule(
    store::Store& store, const std::string& root, const std::string& path,
    const std::optional<store::Schedule>& schedule, Instant now) {
  return with_dashboard_task(
      store, root, path,
      [&](const LocatedDashboard& located, std::optional<store::ScheduledTask> existing) {
        return save_locked(store, located, existing, schedule, now);
      });
}

Result<store::ScheduledTask, std::string> refresh_task_or_create(store::Store& store,
                                                                 const std::string& root,
                                                                 const std::string& path,
                                                                 Instant now) {
  return with_dashboard_task(
      store, root, path,
      [&](const LocatedDashboard& located, std::optional<store::ScheduledTask> existing)
          -> Result<store::ScheduledTask, std::string> {
        // An existing task is returned as it is, disabled or not. A new one is saved without a
        // schedule and so starts disabled, and it is refused if the dashboard has no way to
        // refresh.
        if (existing) return std::move(*existing);
        return save_locked(store, located, std::nullopt, std::nullopt, now);
      });
}

}  // namespace qm::desktop
