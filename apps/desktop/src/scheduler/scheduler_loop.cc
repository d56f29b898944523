/*
 * Turns schedules into queued runs and moves queued runs on. Each tick compares the enabled tasks
 * with the clock, writes missed slots as skipped and due ones as queued, then hands the waiting
 * run ids to the worker's queue. A queued run is read again when it is about to start, because its
 * task may have been paused or deleted since. When a tick finds nothing enabled, changed or
 * waiting, later ticks leave the store alone until a write is counted or another store is open.
 */
#include "desktop/scheduler/scheduler_loop.h"

#include "desktop/scheduler/scheduler.h"
#include "store/last_slots.h"
#include "store/tasks.h"

namespace qm::desktop {
namespace {

using store::RunOrigin;
using store::RunStatus;
using store::StoreError;

// Unwraps a result into a new variable, or returns its error from the enclosing function. It
// expands to several statements, so it cannot be the body of an if without braces.
#define QM_SCHED_TAKE(var, expr)                                       \
  auto var##_result = (expr);                                          \
  if (!var##_result.ok()) return Err(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

store::TaskRun new_run(const store::ScheduledTask& task, RunOrigin origin, Instant slot,
                       RunStatus status) {
  store::TaskRun run;
  run.run_id = Uuid::random().text();
  run.task_id = task.task_id;
  run.origin = origin;
  // Slots are kept in whole seconds: 09:00:00.7 is stored as 09:00:00.
  run.scheduled_for = std::chrono::floor<std::chrono::seconds>(slot);
  run.status = status;
  return run;
}

}  // namespace

// Each enabled task yields any number of missed slots and at most one due slot. An insert that
// reports false adds neither a change nor a queued id, so a slot that was not inserted is not
// announced.
Result<ScheduleCheck, StoreError> check_schedule(store::Store& store, Instant now,
                                                 Instant opened_at, const date::time_zone& zone) {
  ScheduleCheck out;
  QM_SCHED_TAKE(tasks, store.tasks());
  QM_SCHED_TAKE(lasts, store.with_connection(
                           [](store::Connection& c) { return store::last_automatic_slots(c); }));
  for (const auto& task : tasks) {
    if (!task.enabled) continue;
    ++out.enabled;
    std::optional<Instant> last;
    // A task with no automatic run yet keeps an empty value here, and due_slots has to work from
    // the other times.
    if (auto found = lasts.find(task.task_id); found != lasts.end()) last = found->second;
    const auto slots = store::due_slots(task, last, now, opened_at, zone);
    for (const auto& [slot, reason] : slots.missed) {
      auto run = new_run(task, RunOrigin::schedule, slot, RunStatus::skipped);
      run.reason = reason;
      QM_SCHED_TAKE(inserted, store.insert_run(run));
      out.changed = out.changed || inserted;
    }
    if (!slots.due) continue;
    QM_SCHED_TAKE(active, store.has_active_run(task.task_id));
    // A due slot does not queue behind a run that is still active. It is recorded as skipped with
    // the reason, so the user can see why nothing ran.
    if (active) {
      auto run = new_run(task, RunOrigin::schedule, slots.due->first, RunStatus::skipped);
      run.reason = kPreviousRunGoing;
      QM_SCHED_TAKE(inserted, store.insert_run(run));
      out.changed = out.changed || inserted;
      continue;
    }
    // The origin comes with the due slot, unlike the skipped rows above, which are marked as
    // schedule.
    auto run = new_run(task, slots.due->second, slots.due->first, RunStatus::queued);
    QM_SCHED_TAKE(inserted, store.insert_run(run));
    if (inserted) {
      out.queued.push_back(run.run_id);
      out.changed = true;
    }
  }
  return out;
}

// An empty result means there is nothing to start: the run is gone, is no longer queued, or has
// just been skipped here. Only a store failure is an error.
Result<std::optional<StartedRun>, StoreError> start_queued_run(store::Store& store,
                                                               const std::string& run_id,
                                                               Instant now) {
  QM_SCHED_TAKE(run, store.run(run_id));
  if (!run || run->status != RunStatus::queued) return std::optional<StartedRun>{};
  QM_SCHED_TAKE(task, store.task(run->task_id));
  store::TaskRun next = *run;
  // A manual run goes ahead even when its task is paused; a scheduled one needs the task to be
  // enabled.
  if ((task && task->enabled) || run->origin == RunOrigin::manual) {
    if (!task) {
      // A manual run of a task deleted meanwhile has nothing to run.
      next.status = RunStatus::skipped;
      next.ended_at = now;
      next.reason = "The task was deleted";
    } else {
      QM_SCHED_TAKE(last, store.last_successful_run(task->task_id));
      next.status = RunStatus::running;
      next.started_at = now;
      next.session_id = Uuid::random().text();
      QM_SCHED_TAKE(started, store.with_connection([&](store::Connection& c) {
        return store::update_queued_run(c, next);
      }));
      // When the update did not take, the run must not be handed out, or it would be carried out
      // without a running record.
      if (!started) return std::optional<StartedRun>{};
      std::optional<Instant> last_success;
      // This is when the last successful run started, not when it ended.
      if (last) last_success = last->started_at;
      return std::optional<StartedRun>(StartedRun{std::move(next), std::move(*task), last_success});
    }
  } else {
    next.status = RunStatus::skipped;
    next.ended_at = now;
    next.reason = task ? "The task was paused" : "The task was deleted";
  }
  QM_SCHED_TAKE(skipped, store.with_connection([&](store::Connection& c) {
    return store::update_queued_run(c, next);
  }));
  (void)skipped;
  return std::optional<StartedRun>{};
}

// Only a run that is still queued is changed. For any other status the record stays as it is, and
// the task is returned all the same, so a returned task does not prove that something was stopped.
Result<std::optional<store::ScheduledTask>, StoreError> stop_queued_run(store::Store& store,
                                                                        const std::string& run_id,
                                                                        Instant now) {
  QM_SCHED_TAKE(run, store.run(run_id));
  if (!run) return std::optional<store::ScheduledTask>{};
  if (run->status == RunStatus::queued) {
    store::TaskRun skipped = *run;
    skipped.status = RunStatus::skipped;
    skipped.reason = "Stopped before it started";
    skipped.ended_at = now;
    QM_SCHED_TAKE(written, store.with_connection([&](store::Connection& c) {
      return store::update_queued_run(c, skipped);
    }));
    (void)written;
  }
  return store.task(run->task_id);
}

// ---- the loop ----

void Scheduler::loop(bool background, const CancellationToken& stop) {
  // Must come before start_worker: closing interrupted runs later could also catch a run this
  // process has just started. A failure is reported and the loop goes on.
  auto closed = with_store([this](store::Store& store) -> Result<int64_t, std::string> {
    const Instant now = clock_->now();
    auto done = store.with_connection(
        [&](store::Connection& c) { return store::close_interrupted_runs(c, now); });
    if (!done.ok()) return Err(done.error().headline());
    return *done;
  });
  if (!closed.ok())
    report_trouble(SchedulerTrouble::interrupted_runs_not_closed,
                   "could not close interrupted runs", closed.error());
  refresh_tray();
  // refresh_tray has just worked out whether the application stays resident, so this test has to
  // follow it.
  if (background && !resident()) host_->show_main_window();
  start_worker();
  Instant last_tick = clock_->now();
  while (!stop.cancelled()) {
    tick(last_tick);
    if (clock_->sleep_for(kTickEvery, stop)) break;
  }
}

void Scheduler::tick(Instant& last_tick) {
  const Instant now = clock_->now();
  // Ticks normally come kTickEvery apart, so a longer gap than kWakeGap is taken as a wake from
  // sleep. The lock is needed because the time is shared beyond this thread.
  if (now - last_tick > kWakeGap) {
    std::lock_guard lock(woke_mu_);
    woke_at_ = now;
  }
  last_tick = now;

  // With no task enabled and no run waiting, only a write of the tasks or
  // their runs can give a tick something to do: until one is made, the tick
  // leaves the store alone (at rest it would read it every 30 s for
  // nothing, and run the code of the whole check again).
  if (idle_) {
    const auto open = cell_->if_open();
    if (open && idle_->store.lock() == open && store::task_writes() == idle_->task_writes) return;
    idle_.reset();
  }
  // Counted before the check, so a write made while it runs leaves the saved count behind and the
  // next tick looks again.
  const uint64_t writes_before = store::task_writes();
  struct Look {
    ScheduleCheck check;
    std::weak_ptr<store::Store> store;  // the one read
  };
  auto looked = with_store([this](store::Store& store) -> Result<Look, std::string> {
    auto done = check_schedule(store, clock_->now(), opened_at_, clock_->zone());
    if (!done.ok()) return Err(done.error().headline());
    Look look{std::move(*done), {}};
    // If the cell no longer holds the store that was read, the pointer stays empty and cannot
    // match an open store, so the idle shortcut is not taken.
    if (auto held = cell_->if_open(); held.get() == &store) look.store = held;
    return look;
  });
  schedule_checks_.fetch_add(1);
  if (looked.ok()) {
    const ScheduleCheck& checked = looked->check;
    if (!checked.queued.empty()) enqueue_runs(checked.queued);
    if (checked.changed) emit_tasks_changed(nullptr, std::nullopt);
  } else {
    report_trouble(SchedulerTrouble::schedule_not_checked, "could not check the schedule",
                   looked.error());
  }

  // Reads the queued runs even when the check failed, which also picks up runs left waiting
  // earlier. Ids enqueued just above can appear here again; start_queued_run returns nothing for a
  // run that has already left the queued state.
  auto waiting =
      with_store([](store::Store& store) -> Result<std::vector<std::string>, std::string> {
        auto ids = store.queued_runs();
        if (!ids.ok()) return Err(ids.error().headline());
        return std::move(*ids);
      });
  // Both reads must have succeeded, or a failed look would pass for an idle one and stop later
  // ticks from trying again.
  if (looked.ok() && looked->check.enabled == 0 && !looked->check.changed && waiting.ok() &&
      waiting->empty())
    idle_ = IdleLook{looked->store, writes_before};
  if (waiting.ok()) {
    enqueue_runs(*waiting);
  } else {
    report_trouble(SchedulerTrouble::schedule_not_checked, "could not read the waiting runs",
                   waiting.error());
  }
}

}  // namespace qm::desktop
