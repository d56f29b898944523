// The tray side of the scheduler: whether the application stays resident,
// the "Run task" submenu, what a click on the menu does, and a run queued by
// hand.
#include <cstdio>

#include "desktop/scheduler/scheduler.h"

namespace qm::desktop {
namespace {

// tray_task_items writes these prefixes and tray_item_chosen reads them back, so both must use the
// same two. The rest of the id is the task id unchanged.
constexpr std::string_view kRunPrefix = "run:";
constexpr std::string_view kChatPrefix = "chat:";

void stderr_line(const std::string& text) {
  std::fputs(("scheduled tasks: " + text + "\n").c_str(), stderr);
}

}  // namespace

// A dashboard task with id a1 becomes "run:a1" and runs straight from the menu; another task
// becomes "chat:a1" and goes through the window. Paused tasks are listed too.
std::vector<TrayTaskItem> tray_task_items(const std::vector<store::ScheduledTask>& tasks) {
  std::vector<TrayTaskItem> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    out.push_back({std::string(t.dashboard ? kRunPrefix : kChatPrefix) + t.task_id, t.name});
  }
  return out;
}

// One task with an active schedule is enough to stay resident, and the menu then lists all tasks,
// not just the scheduled ones. If the tasks cannot be read, the earlier resident state and menu
// stay as they were.
void Scheduler::refresh_tray() {
  auto tasks =
      with_store([](store::Store& store) -> Result<std::vector<store::ScheduledTask>, std::string> {
        auto read = store.tasks();
        if (!read.ok()) return Err(read.error().headline());
        return std::move(*read);
      });
  if (!tasks.ok()) {
    stderr_line("could not read the tasks: " + tasks.error());
    return;
  }
  bool any = false;
  for (const auto& t : *tasks) any = any || t.active_schedule().has_value();
  resident_.store(any);
  // With no active schedule the host is given no list at all, which is different from an empty
  // one.
  auto shown = host_->set_tray(
      any ? std::optional<std::vector<TrayTaskItem>>(tray_task_items(*tasks)) : std::nullopt);
  if (!shown.ok()) stderr_line("could not update the menu-bar icon: " + shown.error());
}

// An id that matches none of the four forms is ignored. Taking a prefix from a shorter string just
// gives the whole string, so short ids need no length test.
void Scheduler::tray_item_chosen(const std::string& id) {
  const std::string_view v = id;
  if (v == "open") {
    host_->show_main_window();
  } else if (v == "quit") {
    host_->quit();
  } else if (v.substr(0, kChatPrefix.size()) == kChatPrefix) {
    host_->show_main_window();
    // No run is queued on this path; the window is shown first, and whoever receives the event
    // takes it from there.
    host_->emit("task-run-requested", Json{{"task_id", std::string(v.substr(kChatPrefix.size()))}});
  } else if (v.substr(0, kRunPrefix.size()) == kRunPrefix) {
    // The spawned job outlives this call, so it holds the scheduler by shared pointer and its own
    // copy of the task id; a view into the argument could dangle.
    auto self = shared_from_this();
    std::string task_id(v.substr(kRunPrefix.size()));
    runtime_->spawn([self, task_id] {
      auto queued = self->request_run_now(task_id);
      if (queued.ok()) return;
      stderr_line(queued.error().message);
      // A refusal, such as a run already active, only goes to stderr. A real failure also leaves a
      // notice, since a menu click has no caller to show the error to.
      if (!queued.error().refusal)
        self->record_notice(store::AppNoticeKind::scheduled_run_not_started);
    });
  }
}

// Queues a manual run and returns its id. The error tells a refusal (task missing or already
// active) from a store failure. It does not look at whether the task is enabled, so a paused task
// can be run by hand.
Result<std::string, Scheduler::RunNowError> Scheduler::request_run_now(const std::string& task_id) {
  struct Queued {
    std::optional<std::string> refusal;
    store::ScheduledTask task;
    std::string run_id;
  };
  const Instant now = clock_->now();
  // The check and the insert in one immediate transaction: two requests at
  // once cannot both find the task idle.
  auto done = with_store([task_id, now](store::Store& store) -> Result<Queued, std::string> {
    auto result = store.immediate([&](store::Connection& c) -> Result<Queued, store::StoreError> {
      auto task = store::task(c, task_id);
      if (!task.ok()) return Err(std::move(task).error());
      // A refusal is returned as a value, not an error, so it stays apart from store failures;
      // nothing has been written at this point.
      if (!*task) return Queued{std::string(kTaskNotFound), {}, {}};
      auto active = store::has_active_run(c, task_id);
      if (!active.ok()) return Err(std::move(active).error());
      if (*active) return Queued{std::string(kRunAlreadyActive), {}, {}};
      store::TaskRun run;
      run.run_id = Uuid::random().text();
      run.task_id = task_id;
      run.origin = store::RunOrigin::manual;
      run.scheduled_for = std::chrono::floor<std::chrono::seconds>(now);
      run.status = store::RunStatus::queued;
      auto inserted = store::insert_run(c, run);
      if (!inserted.ok()) return Err(std::move(inserted).error());
      return Queued{std::nullopt, std::move(**task), run.run_id};
    });
    if (!result.ok()) return Err(result.error().headline());
    return std::move(*result);
  });
  if (!done.ok()) return Err(RunNowError{false, done.error()});
  if (done->refusal) return Err(RunNowError{true, *done->refusal});
  // Done only after the transaction has returned, so whoever takes the id from the queue can find
  // the run's row.
  enqueue_run(done->run_id);
  emit_tasks_changed(&done->task, std::nullopt);
  return done->run_id;
}

}  // namespace qm::desktop
