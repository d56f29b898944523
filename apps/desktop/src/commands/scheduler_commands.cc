// The bodies of the scheduler's commands: the seven task commands, the
// update hold, the app notices (the stored ones with those the scheduler
// kept in memory) and the dashboards' three refresh commands.
#include <algorithm>
#include <stdexcept>

#include <date/tz.h>

#include "desktop/commands/command_bodies.h"
#include "desktop/commands/scheduler_commands.h"
#include "desktop/scheduler/refresh_settings.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/scheduler/scheduler_loop.h"
#include "desktop/scheduler/scheduler_tasks.h"
#include "desktop/scheduler/task_view.h"

namespace qm::desktop {
namespace {

// Installs the bodies for scheduled tasks, their runs, the update hold, app notices and dashboard
// refreshes. A typical body fetches the scheduler, does its store work in a job through with_store
// or run_blocking, and returns the job's error sentence if it fails. Bodies that change a task
// then refresh the tray and announce the change, in that order, and only after the store work
// succeeded. Jobs capture the scheduler and their arguments by value, so they don't depend on the
// body's locals.
constexpr int64_t kDefaultRunCount = 20;
// Upper bound for one request, whatever limit the interface asks for.
constexpr int64_t kMaxRunCount = 100;

// A state holding only the turn runner's stand-in has no task machinery; the
// body's failure prefix then carries this sentence.
std::shared_ptr<Scheduler> scheduler_of(CommandContext& ctx) {
  auto scheduler = ctx.state.get<Scheduler>(Service::scheduler);
  if (!scheduler) throw std::runtime_error("the scheduler is not running");
  return scheduler;
}

// Copies the JSON or the error sentence out of a finished store job.
Answer answer_of(const Result<OrderedJson, std::string>& r) {
  if (!r.ok()) return Answer::fail(r.error());
  return Answer::json(*r);
}

// run_json yields text. It is parsed back so that the run sits in the answer as an object and not
// as a quoted string.
OrderedJson run_view(const store::TaskRun& run) { return OrderedJson::parse(store::run_json(run)); }

}  // namespace

// Turns the optional limit into a count from 1 to 100. Null, text or a fraction such as 2.5 gives
// 20; 0 gives 1 and 500 gives 100. A negative number becomes a huge unsigned one and so also gives
// 100. Clamping comes before the cast back to signed, which therefore can't overflow.
int64_t task_run_count(const Json& limit) {
  if (!limit.is_number_unsigned() && !limit.is_number_integer()) return kDefaultRunCount;
  const uint64_t n = limit.is_number_unsigned() ? limit.get<uint64_t>()
                                                : static_cast<uint64_t>(limit.get<int64_t>());
  return static_cast<int64_t>(std::clamp<uint64_t>(n, 1, kMaxRunCount));
}

// Each body looks up the scheduler anew from its context when it runs; nothing is held from the
// time of installing.
void install_scheduler_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("scheduled_tasks", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    // The list is all or nothing: one task whose view can't be built fails the whole command, with
    // that view's headline.
    return answer_of(s->with_store([s](store::Store& store) -> Result<OrderedJson, std::string> {
      auto tasks = store.tasks();
      if (!tasks.ok()) return Err(tasks.error().headline());
      OrderedJson out = OrderedJson::array();
      for (const auto& task : *tasks) {
        auto view = task_view(store, task, s->clock().now(), s->clock().zone());
        if (!view.ok()) return Err(view.error().headline());
        out.push_back(std::move(*view));
      }
      return out;
    }));
  });

  dispatcher.set_body("scheduled_task_save", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    // Read before any store work, so unreadable input changes nothing. The sentence names the
    // argument and the command, as schedule_arg does for its own.
    auto input = task_input_from_json(ctx.args["input"]);
    if (!input.ok())
      return Answer::fail("invalid args `input` for command `scheduled_task_save`: " +
                          input.error());
    // Both halves are needed after the job: the task for the change event, the view for the
    // answer.
    struct Saved {
      store::ScheduledTask task;
      OrderedJson view;
    };
    auto cell = s->cell();
    // Captures the cell and the scheduler by value and opens the store inside the job, so any
    // waiting for it happens on the blocking worker.
    auto outcome = s->runtime().run_blocking(
        [cell, s, in = std::move(*input)]() -> Result<Saved, std::string> {
          auto store = cell->handle();
          if (!store.ok()) return Err(store.error());
          auto saved = save_task_input(**store, in, s->clock().now());
          if (!saved.ok()) return Err(saved.error());
          auto view = task_view(**store, *saved, s->clock().now(), s->clock().zone());
          if (!view.ok()) return Err(view.error().headline());
          return Saved{std::move(*saved), std::move(*view)};
        });
    // First whether the job itself finished, then whether the save in it succeeded. Only the first
    // gets the prefix; the second is already a full sentence.
    if (!outcome.ok()) return Answer::fail("Task save failed: " + worker_failure_text(outcome));
    if (!outcome.value().ok()) return Answer::fail(outcome.value().error());
    auto& saved = *outcome.value();
    s->refresh_tray();
    s->emit_tasks_changed(&saved.task, std::nullopt);
    return Answer::json(std::move(saved.view));
  });

  dispatcher.set_body("scheduled_task_set_enabled", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    const std::string task_id = text_arg(ctx, "taskId");
    const bool enabled = ctx.args["enabled"].get<bool>();
    auto done = s->with_store(
        [s, task_id, enabled](store::Store& store) -> Result<store::ScheduledTask, std::string> {
          auto task = store.task(task_id);
          if (!task.ok()) return Err(task.error().headline());
          // The read can succeed and still hold no task: an unknown id comes back as an empty
          // optional, not as an error.
          if (!*task) return Err(std::string(kTaskNotFound));
          // Cut to whole seconds, so 12:00:07.9 is stored as 12:00:07. One value serves both time
          // fields, which therefore agree when both are set.
          const Instant now = std::chrono::floor<std::chrono::seconds>(s->clock().now());
          // The active time moves only when a disabled task is switched on. Enabling a task that
          // is already enabled keeps its old value, and switching off leaves it alone too. The
          // test has to come before enabled is overwritten.
          if (enabled && !(*task)->enabled) (*task)->active_since = now;
          (*task)->enabled = enabled;
          (*task)->updated_at = now;
          if (auto saved = store.save_task(**task); !saved.ok())
            return Err(saved.error().headline());
          return std::move(**task);
        });
    if (!done.ok()) return Answer::fail(done.error());
    s->refresh_tray();
    s->emit_tasks_changed(&*done, std::nullopt);
    return Answer::json(nullptr);
  });

  dispatcher.set_body("scheduled_task_delete", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    const std::string task_id = text_arg(ctx, "taskId");
    // A run of this task that is under way is cancelled before the task's row goes.
    s->cancel_going_task(task_id);
    auto done = s->with_store(
        [task_id](store::Store& store) -> Result<std::optional<store::ScheduledTask>, std::string> {
          // Read before the delete, because afterwards there would be nothing left to describe the
          // task in the change event. An id with no task is not refused at this point; it gives an
          // empty optional.
          auto task = store.task(task_id);
          if (!task.ok()) return Err(task.error().headline());
          if (auto deleted = store.delete_task(task_id); !deleted.ok())
            return Err(deleted.error().headline());
          return std::move(*task);
        });
    if (!done.ok()) return Answer::fail(done.error());
    s->refresh_tray();
    // The pointer is null when no task was found; the event is sent either way.
    s->emit_tasks_changed(*done ? &**done : nullptr, std::nullopt);
    return Answer::json(nullptr);
  });

  dispatcher.set_body("scheduled_task_run_now", [](CommandContext& ctx) {
    // The error here is a structure and not a plain sentence, so only its message goes into the
    // answer.
    auto queued = scheduler_of(ctx)->request_run_now(text_arg(ctx, "taskId"));
    if (!queued.ok()) return Answer::fail(queued.error().message);
    return Answer::json(*queued);
  });

  dispatcher.set_body("scheduled_task_runs", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    const std::string task_id = text_arg(ctx, "taskId");
    // Settled before the job starts, so the store is asked for a count between 1 and 100.
    const int64_t count = task_run_count(ctx.args["limit"]);
    return answer_of(
        s->with_store([task_id, count](store::Store& store) -> Result<OrderedJson, std::string> {
          auto runs = store.task_runs(task_id, count);
          if (!runs.ok()) return Err(runs.error().headline());
          OrderedJson out = OrderedJson::array();
          for (const auto& run : *runs) out.push_back(run_view(run));
          return out;
        }));
  });

  dispatcher.set_body("scheduled_run_stop", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    const std::string run_id = text_arg(ctx, "runId");
    // A run under way is tried first, and when one was cancelled the body is done, without
    // touching the store or sending an event itself. Otherwise the run may still be queued, and
    // the store is asked to stop it there.
    if (s->cancel_going_run(run_id)) return Answer::json(nullptr);
    auto done = s->with_store(
        [s,
         run_id](store::Store& store) -> Result<std::optional<store::ScheduledTask>, std::string> {
          auto stopped = stop_queued_run(store, run_id, s->clock().now());
          if (!stopped.ok()) return Err(stopped.error().headline());
          return std::move(*stopped);
        });
    if (!done.ok()) return Answer::fail(done.error());
    // The stopped run's task goes with the event, or null when the store gave none back.
    s->emit_tasks_changed(*done ? &**done : nullptr, std::nullopt);
    return Answer::json(nullptr);
  });

  dispatcher.set_body("scheduler_hold_for_update", [](CommandContext& ctx) {
    auto held = scheduler_of(ctx)->hold_for_update();
    // An empty hold result is answered as JSON null, so the interface can tell it from a value.
    return Answer::json(held ? OrderedJson(*held) : OrderedJson(nullptr));
  });
  dispatcher.set_body("scheduler_release_update_hold", [](CommandContext& ctx) {
    scheduler_of(ctx)->release_update_hold();
    return Answer::json(nullptr);
  });

  dispatcher.set_body("app_notices", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    auto cell = ctx.state.get<StoreCell>(Service::store);
    // The job holds shared handles to the cell and the scheduler, which keep both alive while
    // all_notices works with the bare pointers.
    auto outcome =
        s->runtime().run_blocking([cell, s] { return all_notices(cell.get(), s.get()); });
    if (!outcome.ok()) return Answer::fail("The notices could not be read.");
    return Answer::json(OrderedJson::parse(store::notices_json(outcome.value())));
  });
  dispatcher.set_body("app_notices_seen", [](CommandContext& ctx) {
    auto s = scheduler_of(ctx);
    std::vector<store::AppNoticeKind> kinds;
    // All the kinds are converted before anything is marked, so both the scheduler and the store
    // get the same full list.
    for (const auto& k : ctx.args["kinds"])
      kinds.push_back(store::app_notice_kind_from_text(k.get<std::string>()));
    // The scheduler's own first, on this task: its marks stay even when
    // the store's part fails.
    s->mark_notices_seen(kinds);
    auto cell = ctx.state.get<StoreCell>(Service::store);
    auto outcome = s->runtime().run_blocking([cell, kinds]() -> Result<void, std::string> {
      // A missing cell is reported only here, inside the store's part, so the scheduler's own
      // marks have been made by then.
      if (!cell) return Err(std::string(kNoAppDataDirectory));
      auto store = cell->handle();
      if (!store.ok()) return Err(store.error());
      if (auto marked = (*store)->mark_notices_seen(kinds); !marked.ok())
        return Err(marked.error().headline());
      return {};
    });
    if (!outcome.ok()) return Answer::fail("The notices could not be saved.");
    if (!outcome.value().ok()) return Answer::fail(outcome.value().error());
    return Answer::json(nullptr);
  });
}

// The dashboard preview's refresh area: how a dashboard refreshes, saving
// or switching off its schedule, and a refresh started at once.
namespace {

// A schedule the dispatcher's shape check let through can still be
// unreadable (a time of "25:00"): refused as the dispatcher refuses, never
// taken for no schedule, which would switch the refresh off.
Result<std::optional<store::Schedule>, std::string> schedule_arg(const CommandContext& ctx) {
  // Uses find because the arguments are const: operator[] on a const JSON object must not be given
  // a missing key. An absent schedule means none, the same as an empty optional from the reader.
  const auto it = ctx.args.find("schedule");
  if (it == ctx.args.end()) return std::optional<store::Schedule>();
  auto read = store::read_optional_schedule(*it);
  if (!read.ok())
    return Err("invalid args `schedule` for command `dashboard_refresh_save`: " + read.error());
  return std::move(*read);
}

// The computer's zone for the task's next run; UTC when it can't be told.
const date::time_zone& local_zone() {
  try {
    return *date::current_zone();
  } catch (const std::exception&) {
    return *date::locate_zone("UTC");
  }
}

}  // namespace

void install_dashboard_refresh_commands(Dispatcher& dispatcher) {
  // Runs on a blocking worker of its own.
  dispatcher.set_body("dashboard_refresh_info", [](CommandContext& ctx) {
    // Needs no running scheduler: the time comes from the system clock and the zone from
    // local_zone, where the save below uses the scheduler's clock for both.
    auto store = open_store(ctx);
    if (!store.ok()) return Answer::fail(store.error());
    const auto now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto info = refresh_info(**store, text_arg(ctx, "root"), text_arg(ctx, "path"), Instant(now),
                             local_zone());
    if (!info.ok()) return Answer::fail(info.error());
    return Answer::json(std::move(*info));
  });

  dispatcher.set_body("dashboard_refresh_save", [](CommandContext& ctx) {
    // Looked up directly and not through scheduler_of, so a missing scheduler is an ordinary
    // failed answer and not an exception.
    auto s = ctx.state.get<Scheduler>(Service::scheduler);
    if (!s) return Answer::fail("the scheduler is not running");
    const std::string root = text_arg(ctx, "root"), path = text_arg(ctx, "path");
    // Read ahead of the store job, so a schedule that can't be read leaves the saved one as it
    // was.
    auto read = schedule_arg(ctx);
    if (!read.ok()) return Answer::fail(read.error());
    const auto schedule = std::move(*read);
    struct Saved {
      store::ScheduledTask task;
      nlohmann::ordered_json info;
    };
    auto saved =
        s->with_store([s, root, path, schedule](store::Store& store) -> Result<Saved, std::string> {
          auto task = save_refresh_schedule(store, root, path, schedule, s->clock().now());
          if (!task.ok()) return Err(task.error());
          // Built after the save and in the same job, so the info the interface gets back reflects
          // the schedule just written.
          auto info = refresh_info(store, root, path, s->clock().now(), s->clock().zone());
          if (!info.ok()) return Err(info.error());
          return Saved{std::move(*task), std::move(*info)};
        });
    if (!saved.ok()) return Answer::fail(saved.error());
    // The tray is rebuilt before the interface hears of the change.
    s->refresh_tray();
    s->emit_tasks_changed(&saved->task, std::nullopt);
    return Answer::json(std::move(saved->info));
  });

  dispatcher.set_body("dashboard_refresh_now", [](CommandContext& ctx) {
    auto s = ctx.state.get<Scheduler>(Service::scheduler);
    if (!s) return Answer::fail("the scheduler is not running");
    const std::string root = text_arg(ctx, "root"), path = text_arg(ctx, "path");
    // A dashboard may have no refresh task yet. This finds or creates one, since request_run_now
    // below works from a task id.
    auto task = s->with_store(
        [s, root, path](store::Store& store) -> Result<store::ScheduledTask, std::string> {
          return refresh_task_or_create(store, root, path, s->clock().now());
        });
    if (!task.ok()) return Answer::fail(task.error());
    // Queued only once the store job has returned the task, so a failed lookup or creation starts
    // no run.
    auto queued = s->request_run_now(task->task_id);
    if (!queued.ok()) return Answer::fail(queued.error().message);
    return Answer::json(*queued);
  });
}

}  // namespace qm::desktop
