// The scheduler loop over a real encrypted store on a virtual clock: the
// schedule check as a table of slot situations, then the loop's own steps
// (interrupted runs, the tray, the window of a background start, the wake
// after a gap) and the shared state's small rules.
#include "desktop/scheduler/scheduler_loop.h"

#include "scheduler_fixture.h"

namespace qm::desktop {
namespace {

using namespace testing;
using store::RunOrigin;
using store::RunStatus;

struct Row {
  std::string slot;
  RunStatus status;
  RunOrigin origin;
  std::string reason;  // "" for none
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.slot << " " << store::run_status_text(r.status) << " "
            << store::run_origin_text(r.origin) << " \"" << r.reason << "\"";
}

class SchedulerLoopTest : public SchedulerFixture {
 protected:
  std::vector<Row> rows(const std::string& task_id) {
    std::vector<Row> out;
    auto runs = store_->task_runs(task_id, 100);
    EXPECT_TRUE(runs.ok());
    for (auto it = runs->rbegin(); it != runs->rend(); ++it)
      out.push_back({format_rfc3339_seconds_z(it->scheduled_for), it->status, it->origin,
                     it->reason.value_or("")});
    return out;
  }
};

TEST_F(SchedulerLoopTest, ScheduleCheckTable) {
  const std::string asleep = "The computer was asleep";
  const std::string closed = "Quenmoor wasn't open";
  struct Case {
    std::string name;
    std::function<store::ScheduledTask(SchedulerLoopTest&)> arrange;
    std::string now;
    std::string opened_at;
    std::vector<Row> want;
    size_t queued = 0;
  };
  auto daily_task = [](store::CatchUp catch_up, std::string since) {
    return [catch_up, since](SchedulerLoopTest& t) {
      auto task = t.task("Daily", daily(9, 0), at(since));
      task.catch_up = catch_up;
      return t.saved(task);
    };
  };
  const store::CatchUp once{};
  const store::CatchUp skip{store::CatchUpMode::skip, std::nullopt};
  const store::CatchUp five_hours{store::CatchUpMode::once, 5};
  std::vector<Case> cases = {
      {"90 seconds late is on time",
       daily_task(once, "2026-12-14T00:00:00Z"),
       "2026-12-14T09:01:30Z",
       "2026-12-14T08:00:00Z",
       {{"2026-12-14T09:00:00Z", RunStatus::queued, RunOrigin::schedule, ""}},
       1},
      {"121 seconds late without catching up",
       daily_task(skip, "2026-12-14T00:00:00Z"),
       "2026-12-14T09:02:01Z",
       "2026-12-14T08:00:00Z",
       {{"2026-12-14T09:00:00Z", RunStatus::skipped, RunOrigin::schedule,
         asleep + ", and this task doesn't catch up"}},
       0},
      {"three slots while closed, the last within the stale limit",
       daily_task(once, "2026-12-11T10:00:00Z"),
       "2026-12-14T15:00:00Z",
       "2026-12-14T15:00:00Z",
       {{"2026-12-12T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-13T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-14T09:00:00Z", RunStatus::queued, RunOrigin::catch_up, ""}},
       1},
      {"three slots while closed, the last past the stale limit",
       daily_task(five_hours, "2026-12-11T10:00:00Z"),
       "2026-12-14T15:00:00Z",
       "2026-12-14T15:00:00Z",
       {{"2026-12-12T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-13T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-14T09:00:00Z", RunStatus::skipped, RunOrigin::schedule,
         closed + ", and it was more than 5 hours late to catch up"}},
       0},
      {"nothing older than seven days",
       daily_task(once, "2026-11-01T00:00:00Z"),
       "2026-12-14T10:00:00Z",
       "2026-12-14T10:00:00Z",
       {{"2026-12-08T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-09T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-10T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-11T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-12T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-13T09:00:00Z", RunStatus::skipped, RunOrigin::schedule, closed},
        {"2026-12-14T09:00:00Z", RunStatus::queued, RunOrigin::catch_up, ""}},
       1},
      {"nothing before active_since",
       daily_task(once, "2026-12-13T09:00:00Z"),
       "2026-12-14T09:00:30Z",
       "2026-12-14T08:00:00Z",
       {{"2026-12-14T09:00:00Z", RunStatus::queued, RunOrigin::schedule, ""}},
       1},
      {"the previous run still going",
       [](SchedulerLoopTest& t) {
         auto task = t.saved(t.task("Daily", daily(9, 0), at("2026-12-14T00:00:00Z")));
         t.queued_run(task);
         return task;
       },
       "2026-12-14T09:00:10Z",
       "2026-12-14T08:00:00Z",
       {{"2026-12-14T09:00:00Z", RunStatus::skipped, RunOrigin::schedule,
         "The previous run was still going"},
        {"2026-12-14T09:00:10Z", RunStatus::queued, RunOrigin::manual, ""}},
       0},
      {"a disabled task has no slots",
       [](SchedulerLoopTest& t) {
         auto task = t.task("Off", daily(9, 0), at("2026-12-01T00:00:00Z"));
         task.enabled = false;
         return t.saved(task);
       },
       "2026-12-14T09:00:10Z",
       "2026-12-14T08:00:00Z",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(at(c.now) - clock_->now());  // the manual run's slot is "now"
    auto task = c.arrange(*this);
    auto checked = check_schedule(*store_, at(c.now), at(c.opened_at), clock_->zone());
    ASSERT_TRUE(checked.ok()) << checked.error().headline();
    EXPECT_EQ(rows(task.task_id), c.want);
    EXPECT_EQ(checked->queued.size(), c.queued);
    EXPECT_EQ(checked->changed, !c.want.empty());
    // A second check at the same time inserts nothing and changes nothing.
    auto again = check_schedule(*store_, at(c.now), at(c.opened_at), clock_->zone());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->changed);
    EXPECT_TRUE(again->queued.empty());
    EXPECT_EQ(rows(task.task_id), c.want);
    ASSERT_TRUE(store_->delete_task(task.task_id).ok());
  }
}

// Schedules are read in the user's zone: across the spring change in
// Berlin a daily 09:00 is 08:00 UTC one day and 07:00 UTC the next, and the
// loop on that clock queues the later slot at its own time.
TEST_F(SchedulerLoopTest, DailySlotsFollowTheZoneAcrossADaylightSavingChange) {
  clock_->set_zone(*date::locate_zone("Europe/Berlin"));
  clock_->advance(at("2026-03-29T10:00:00Z") - clock_->now());
  auto daily_task = saved(task("Daily", daily(9, 0), at("2026-03-27T10:00:00Z")));
  auto checked = check_schedule(*store_, clock_->now(), clock_->now(), clock_->zone());
  ASSERT_TRUE(checked.ok()) << checked.error().headline();
  EXPECT_EQ(
      rows(daily_task.task_id),
      (std::vector<Row>{
          {"2026-03-28T08:00:00Z", RunStatus::skipped, RunOrigin::schedule, "Quenmoor wasn't open"},
          {"2026-03-29T07:00:00Z", RunStatus::queued, RunOrigin::catch_up, ""}}));
  ASSERT_TRUE(store_->delete_task(daily_task.task_id).ok());

  // The loop itself: a task due at 09:00 Berlin on the day after the change
  // gets its run from the tick after 07:00 UTC, not at 08:00.
  auto next = saved(task("Next day", daily(9, 0), clock_->now()));
  auto s = make(services());
  s->start_loop(false);
  ASSERT_TRUE(clock_->wait_sleeping(1));
  const size_t before = clock_->sleeps();
  clock_->advance(at("2026-03-30T07:00:30Z") - clock_->now());
  ASSERT_TRUE(clock_->wait_sleeping(1, before + 1));
  ASSERT_TRUE(eventually([&] { return !rows(next.task_id).empty(); }));
  const auto made = rows(next.task_id);
  ASSERT_EQ(made.size(), 1u);  // its run may have started by now
  EXPECT_EQ(made[0].slot, "2026-03-30T07:00:00Z");
  EXPECT_EQ(made[0].origin, RunOrigin::schedule);
  s->shutdown();
}

TEST_F(SchedulerLoopTest, StartClosesInterruptedRunsAndChecksAtOnce) {
  auto manual = saved(task("By hand", std::nullopt, at("2026-12-01T00:00:00Z")));
  auto running = queued_run(manual);
  running.status = RunStatus::running;
  ASSERT_TRUE(store_->update_run(running).ok());
  auto waiting = queued_run(manual);
  // Due 60 s ago: queued by the first tick, which follows the start at once.
  auto due = saved(task("Noon", daily(11, 59), at("2026-12-14T11:00:00Z")));

  auto with_body = services();
  with_body.body = [](const RunBody&) -> RunEnd { return core::TurnEndReason::complete; };
  auto fresh = make(std::move(with_body));
  fresh->start_loop(false);
  ASSERT_TRUE(clock_->wait_sleeping(1));

  EXPECT_EQ(stored_run(running.run_id).status, RunStatus::failed);
  EXPECT_EQ(stored_run(running.run_id).reason, "Quenmoor closed while the run was going");
  EXPECT_EQ(stored_run(waiting.run_id).status, RunStatus::skipped);
  EXPECT_EQ(stored_run(waiting.run_id).reason, "Quenmoor closed before the run started");
  auto runs = *store_->task_runs(due.task_id, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].origin, RunOrigin::schedule);
  EXPECT_GE(host_->emitted("scheduled-tasks-changed"), 1u);
  // A scheduled task keeps the application resident: the tray lists both.
  EXPECT_TRUE(fresh->resident());
  ASSERT_TRUE(host_->tray.has_value());
  EXPECT_EQ(host_->tray->size(), 2u);
  EXPECT_EQ(host_->shown, 0);
}

TEST_F(SchedulerLoopTest, BackgroundStartWithNothingScheduledShowsTheWindow) {
  struct Case {
    bool background;
    bool scheduled;
    int shown;
  };
  for (auto c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
    SCOPED_TRACE(std::to_string(c.background) + std::to_string(c.scheduled));
    host_->shown = 0;
    auto t =
        saved(task("T", c.scheduled ? std::optional(daily(3, 0)) : std::nullopt, clock_->now()));
    const size_t sleeps = clock_->sleeps();
    auto s = make(services());
    s->start_loop(c.background);
    ASSERT_TRUE(clock_->wait_sleeping(1, sleeps + 1));
    EXPECT_EQ(host_->shown, c.shown);
    EXPECT_EQ(s->resident(), c.scheduled);
    EXPECT_EQ(host_->tray.has_value(), c.scheduled);
    s->shutdown();
    ASSERT_TRUE(eventually([&] { return s.use_count() <= 2; }));  // the loop and the worker let go
    ASSERT_TRUE(store_->delete_task(t.task_id).ok());
  }
}

TEST_F(SchedulerLoopTest, WokeAtIsSetAfterAGapOfMoreThanTwoMinutes) {
  auto s = make(services());
  s->start_loop(false);
  ASSERT_TRUE(clock_->wait_sleeping(1));
  struct Step {
    std::chrono::seconds gap;
    bool woke;
  };
  for (auto step : {Step{30s, false}, Step{120s, false}, Step{121s, true}, Step{30s, true}}) {
    SCOPED_TRACE(step.gap.count());
    const auto before = s->woke_at();
    const size_t sleeps = clock_->sleeps();
    clock_->advance(step.gap);
    ASSERT_TRUE(clock_->wait_sleeping(1, sleeps + 1));
    if (step.gap > 120s) {
      EXPECT_EQ(s->woke_at(), clock_->now());
    } else {
      EXPECT_EQ(s->woke_at(), before);
    }
    EXPECT_EQ(s->woke_at().has_value(), step.woke);
  }
}

// With no task enabled and no run waiting, a tick reads the store again
// only once a task or a run was written (other writes do not count); a task
// saved is still found due at the next tick, and while one is enabled every
// tick looks.
TEST_F(SchedulerLoopTest, WithNothingScheduledTicksLookAtTheStoreOnlyAfterATaskWrite) {
  auto with_body = services();
  with_body.body = [](const RunBody&) -> RunEnd { return core::TurnEndReason::complete; };
  auto s = make(std::move(with_body));
  s->start_loop(false);
  ASSERT_TRUE(clock_->wait_sleeping(1));
  ASSERT_EQ(s->schedule_checks(), 1u);
  std::optional<store::ScheduledTask> due;
  struct Step {
    std::string name;
    std::function<void()> before;
    size_t looks;
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, 0},
      {"nothing again", [] {}, 0},
      {"a setting written", [&] { ASSERT_TRUE(store_->kv_set("any", "1").ok()); }, 0},
      {"a paused task saved",
       [&] {
         auto paused = task("Paused", daily(12, 0), at("2026-12-14T11:00:00Z"));
         paused.enabled = false;
         saved(paused);
       },
       1},
      {"nothing after it", [] {}, 0},
      // Due a minute before the tick that follows: queued by it.
      {"a task saved", [&] { due = saved(task("Soon", daily(12, 1), at("2026-12-14T11:00:00Z"))); },
       1},
      {"nothing, with a task enabled", [] {}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const size_t looks = s->schedule_checks();
    const size_t sleeps = clock_->sleeps();
    clock_->advance(kTickEvery);
    ASSERT_TRUE(clock_->wait_sleeping(1, sleeps + 1));
    // Once a run is queued, its driver sleeps on the same clock (its time
    // limit), and that sleep can be the one just waited for before the loop
    // has ticked: a look expected is waited for itself.
    if (step.looks > 0) {
      ASSERT_TRUE(eventually([&] { return s->schedule_checks() - looks >= step.looks; }));
    }
    EXPECT_EQ(s->schedule_checks() - looks, step.looks);
  }
  ASSERT_TRUE(due.has_value());
  auto runs = *store_->task_runs(due->task_id, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].origin, RunOrigin::schedule);
  EXPECT_EQ(format_rfc3339_seconds_z(runs[0].scheduled_for), "2026-12-14T12:01:00Z");
}

TEST_F(SchedulerLoopTest, QueuedIdsAreQueuedOnceAndWakeTheWorkerOnce) {
  auto s = make(services());
  s->enqueue_runs({"a", "b", "a"});
  s->enqueue_run("b");
  s->enqueue_run(std::nullopt);
  EXPECT_EQ(s->queued_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SchedulerLoopTest, RefusesTurnsOnlyInChatsItHolds) {
  auto s = make(services());
  const Uuid held = Uuid::random(), other = Uuid::random();
  s->hold_chat(held);
  s->hold_chat(held);
  EXPECT_EQ(s->refuse_if_run_going(held), std::optional<std::string>(kRunGoingInChat));
  EXPECT_EQ(s->refuse_if_run_going(other), std::nullopt);
  s->release_chat(held);
  EXPECT_TRUE(s->refuse_if_run_going(held).has_value());  // still held once
  s->release_chat(held);
  EXPECT_EQ(s->refuse_if_run_going(held), std::nullopt);
}

TEST_F(SchedulerLoopTest, TasksChangedCarriesAllThreeKeys) {
  auto s = make(services());
  auto t = task("T", std::nullopt, clock_->now());
  s->emit_tasks_changed(nullptr, std::nullopt);
  s->emit_tasks_changed(&t, std::string("chat"));
  ASSERT_EQ(host_->events.size(), 2u);
  EXPECT_EQ(host_->events[0].second.dump(),
            R"({"project_id":null,"session_id":null,"task_id":null})");
  EXPECT_EQ(host_->events[1].second["task_id"], t.task_id);
  EXPECT_EQ(host_->events[1].second["project_id"], t.project_id);
  EXPECT_EQ(host_->events[1].second["session_id"], "chat");
}

}  // namespace
}  // namespace qm::desktop
