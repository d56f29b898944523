// The scheduler's commands through the dispatcher on a real encrypted store
// and a real project: the run count, the input's two forms and its checks,
// when active_since moves, stop and delete, the update hold and the notices.
#include <future>

#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/commands/scheduler_commands.h"
#include "desktop/scheduler/scheduler_tasks.h"
#include "scheduler_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::desktop::scheduler_commands_test {
namespace {

using namespace testing;
using store::RunStatus;

// Drives the commands by name with JSON arguments, as call() does, and then looks behind the
// answer: the rows in store_, the times from clock_, the events and tray of host_. The dispatcher,
// the state it serves and the scheduler are made anew for each test.
class SchedulerCommandsTest : public SchedulerFixture {
 protected:
  void SetUp() override {
    SchedulerFixture::SetUp();
    scheduler_ = make(services());
    // The scheduler has to be made first, as it is handed over here together with the cell.
    // Commands then act on the same scheduler and store that the tests inspect directly.
    serve_commands(state_, dispatcher_, cell_, scheduler_);
  }
  Answer call(const std::string& name, Json args) {
    return dispatch_and_wait(dispatcher_, name, std::move(args));
  }
  // The prompt has spaces before it and a line break after it, so a saved task shows the trimming:
  // it is stored as "Summarise the week.". The task_id key is left out unless one is given.
  // Without it a save makes a new task, with it the save changes that task.
  Json input(std::string name, Json schedule = nullptr, bool enabled = true,
             std::optional<std::string> task_id = std::nullopt) {
    Json in{{"project_root", root_},           {"project_id", project_id_},
            {"name", std::move(name)},         {"prompt", "  Summarise the week.\n"},
            {"schedule", std::move(schedule)}, {"enabled", enabled}};
    if (task_id) in["task_id"] = *task_id;
    return in;
  }
  // For inputs that are expected to save. The task is read back from the store by the id in the
  // answer, so a test compares the stored row and not the reply. The two dereferences take the
  // store's result first and then the optional row.
  store::ScheduledTask save(Json in) {
    auto a = call("scheduled_task_save", {{"input", std::move(in)}});
    EXPECT_TRUE(a.ok()) << a.json_text();
    return **store_->task(a.value["task_id"].get<std::string>());
  }

  // A scheduler over another store cell (one that cannot open keeps its
  // notices in memory).
  std::shared_ptr<Scheduler> scheduler_over(std::shared_ptr<StoreCell> cell) {
    // The cell is the one service replaced; the clock, the host and the rest stay the fixture's.
    // The new scheduler is not known to dispatcher_, so commands sent with call() do not reach it.
    auto s = services();
    s.cell = std::move(cell);
    return Scheduler::create(std::move(s));
  }

  SchedulerCommandApp app_;
  ManagedState state_;
  // Declared after app_ and state_ because it is built from them; members are destroyed in reverse
  // order, so it also goes before them.
  Dispatcher dispatcher_{app_, state_, runtime_};
};

const Json kDaily = Json{{"kind", "daily"}, {"time", "09:00"}};
// Same time of day as kDaily, so going from one to the other changes the kind and the days but not
// the hour.
const Json kWeekly = Json{{"kind", "weekly"}, {"days", {"mon"}}, {"time", "09:00"}};

// 120 ended runs are more than the largest page, so both bounds of the limit show: a limit of 0 is
// raised to 1, and 500 is cut to 100 although 120 runs could be listed. Without a limit the answer
// has 20.
TEST_F(SchedulerCommandsTest, RunCountTable) {
  auto t = saved(task("Many", std::nullopt, clock_->now()));
  for (int i = 0; i < 120; ++i) {
    auto r = queued_run(t);
    r.status = RunStatus::done;
    ASSERT_TRUE(store_->update_run(r).ok());
  }
  struct Case {
    Json limit;
    size_t listed;
  };
  for (const auto& c :
       {Case{nullptr, 20}, Case{0, 1}, Case{1, 1}, Case{100, 100}, Case{500, 100}}) {
    SCOPED_TRACE(c.limit.dump());
    Json args{{"taskId", t.task_id}};
    // The case without a limit leaves the argument out rather than sending null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto a = call("scheduled_task_runs", args);
    ASSERT_TRUE(a.ok()) << a.json_text();
    EXPECT_EQ(a.value.size(), c.listed);
  }
  // An unknown task has an empty list of runs; it is not an error here, unlike in
  // scheduled_task_set_enabled.
  auto none = call("scheduled_task_runs", {{"taskId", "nobody"}});
  EXPECT_EQ(none.json_text(), "[]");
}

TEST_F(SchedulerCommandsTest, InputFormsAndChecksTable) {
  // Each character takes two bytes in UTF-8, so this name is 100 characters and 200 bytes long.
  // That it saves shows the limit of 100 counting characters and not bytes; one character more is
  // refused.
  const std::string e100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Starts from nine values by position, then trims from the end or pads with null. The arrays of
  // 8 and 10 therefore differ from the accepted one in length alone.
  auto array_of = [&](size_t n) {
    Json a = Json::array(
        {nullptr, root_, project_id_, "Array task", "Do it", nullptr, true, false, nullptr});
    while (a.size() > n) a.erase(a.size() - 1);
    while (a.size() < n) a.push_back(nullptr);
    return a;
  };
  // An input that cannot be decoded is refused with this prefix, which names the argument and the
  // command. A decoded input that fails a check is refused with a plain sentence and no prefix, as
  // the other rows expect.
  const std::string prefix = "invalid args `input` for command `scheduled_task_save`: ";
  struct Case {
    std::string name;
    Json input;
    std::string error;  // "" when it saves
  };
  // The rows share one store and run in order, but none relies on a task saved by another. Note
  // that a control character in a name is answered with the text for a name that is too long, even
  // for a short name such as "A\tB".
  std::vector<Case> cases = {
      {"an array of 8", array_of(8),
       prefix + "invalid length 8, expected struct TaskInput with 9 elements"},
      {"an array of 9", array_of(9), ""},
      {"an array of 10", array_of(10),
       prefix + "invalid length 10, expected fewer elements in array"},
      {"100 two-byte characters", input(e100), ""},
      {"101 two-byte characters", input(e100 + "\xC3\xA9"),
       "Task names must be 100 characters or fewer"},
      {"a tab in the name", input("A\tB"), "Task names must be 100 characters or fewer"},
      {"only spaces", input("   "), "Enter a name for the task"},
      {"no instructions",
       [&] {
         // Blank characters do not count as instructions: the prompt is judged after trimming.
         auto i = input("X");
         i["prompt"] = " \n";
         return i;
       }(),
       "Say what the task should do"},
      {"8001 characters of instructions",
       [&] {
         auto i = input("X");
         // One character past the limit of 8000.
         i["prompt"] = std::string(8001, 'p');
         return i;
       }(),
       "Task instructions must be 8000 characters or fewer"},
      {"another project's id, and no name",
       [&] {
         // The input has two faults, since a blank name is refused as well. The project's error
         // comes back, which shows that the project's identity is checked before the name.
         auto i = input("");
         i["project_id"] = Uuid::random().text();
         return i;
       }(),
       "Project identity does not match the selected folder"},
      {"a weekly schedule without days",
       input("X", Json{{"kind", "weekly"}, {"days", Json::array()}, {"time", "09:00"}}),
       "Choose at least one day of the week"},
      {"an unknown task id", input("X", nullptr, true, Uuid::random().text()),
       "Task could not be found"},
      {"a number", Json(5), prefix + "invalid type: integer `5`, expected struct TaskInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("scheduled_task_save", {{"input", c.input}});
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok()) << a.json_text();
      // The inputs carry no title, so "Plan" is put into the answer by the command.
      EXPECT_EQ(a.value["project_title"], "Plan");
      // The array's prompt has nothing to trim, while the object's comes back without its outer
      // spaces and line break.
      EXPECT_EQ(a.value["prompt"].get<std::string>(),
                c.input.is_array() ? "Do it" : "Summarise the week.");
    } else {
      EXPECT_FALSE(a.ok());
      // The value of a refused command is the error text itself, as a JSON string.
      EXPECT_EQ(a.value, c.error);
    }
  }
}

// One task goes through the steps in order, and each save is judged against the active_since that
// the save before it left. The steps cannot be reordered without changing what they expect.
TEST_F(SchedulerCommandsTest, ActiveSinceMovesOnlyWithTheScheduleOrASwitchOn) {
  auto t = save(input("Report", kDaily));
  const Instant first = t.active_since;
  EXPECT_EQ(t.catch_up, store::CatchUp{});
  EXPECT_FALSE(t.shared);
  struct Step {
    std::string name;
    Json schedule;
    bool enabled;
    bool moves;
  };
  // A changed schedule moves active_since in whichever direction it changes, removal included. Of
  // the enabled flag, the change from off to on moves it; switching off leaves it alone.
  std::vector<Step> steps = {
      {"same schedule, enabled", kDaily, true, false}, {"switched off", kDaily, false, false},
      {"switched on again", kDaily, true, true},       {"daily to weekly", kWeekly, true, true},
      {"schedule removed", nullptr, true, true},       {"schedule added", kDaily, true, true},
  };
  Instant last = first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Time has to pass before the save, or a moved active_since would equal the old one and the
    // two outcomes could not be told apart.
    clock_->advance(1h);
    auto changed = save(input("Report", s.schedule, s.enabled, t.task_id));
    // Stored times are whole seconds, so the clock's time is rounded down before it is compared.
    EXPECT_EQ(changed.active_since,
              s.moves ? std::chrono::floor<std::chrono::seconds>(clock_->now()) : last);
    EXPECT_EQ(changed.created_at, t.created_at);
    EXPECT_EQ(changed.updated_at, std::chrono::floor<std::chrono::seconds>(clock_->now()));
    last = changed.active_since;
  }
  // Switching on an enabled task keeps active_since but moves updated_at.
  clock_->advance(1h);
  ASSERT_TRUE(call("scheduled_task_set_enabled", {{"taskId", t.task_id}, {"enabled", true}}).ok());
  auto again = **store_->task(t.task_id);
  EXPECT_EQ(again.active_since, last);
  EXPECT_EQ(again.updated_at, std::chrono::floor<std::chrono::seconds>(clock_->now()));
  // Off now, on an hour later: active_since must become the time of switching on, not that of
  // switching off.
  ASSERT_TRUE(call("scheduled_task_set_enabled", {{"taskId", t.task_id}, {"enabled", false}}).ok());
  clock_->advance(1h);
  ASSERT_TRUE(call("scheduled_task_set_enabled", {{"taskId", t.task_id}, {"enabled", true}}).ok());
  EXPECT_EQ((**store_->task(t.task_id)).active_since,
            std::chrono::floor<std::chrono::seconds>(clock_->now()));
  // An unknown task is an error here, while scheduled_task_delete answers null for one.
  EXPECT_EQ(call("scheduled_task_set_enabled", {{"taskId", "nobody"}, {"enabled", true}}).value,
            kTaskNotFound);
}

// The tray and the resident state come and go with the enabled scheduled task: saving it switched
// off shows neither, enabling it brings both, and deleting it takes both away. An empty
// host_->tray means that no tray is shown.
TEST_F(SchedulerCommandsTest, TheTrayFollowsTheScheduledTasks) {
  auto t = save(input("Report", kDaily, false));
  EXPECT_FALSE(scheduler_->resident());
  EXPECT_FALSE(host_->tray.has_value());
  ASSERT_TRUE(call("scheduled_task_set_enabled", {{"taskId", t.task_id}, {"enabled", true}}).ok());
  EXPECT_TRUE(scheduler_->resident());
  ASSERT_TRUE(host_->tray.has_value());
  // An item pairs an id made of "chat:" and the task's id with the task's name.
  EXPECT_EQ(*host_->tray, (std::vector<TrayTaskItem>{{"chat:" + t.task_id, "Report"}}));
  ASSERT_TRUE(call("scheduled_task_delete", {{"taskId", t.task_id}}).ok());
  EXPECT_FALSE(scheduler_->resident());
  EXPECT_FALSE(host_->tray.has_value());
}

TEST_F(SchedulerCommandsTest, StopAndDelete) {
  auto t = saved(task("T", std::nullopt, clock_->now()));
  auto r = queued_run(t);
  const size_t before = host_->emitted("scheduled-tasks-changed");
  EXPECT_EQ(call("scheduled_run_stop", {{"runId", r.run_id}}).json_text(), "null");
  EXPECT_EQ(stored_run(r.run_id).status, RunStatus::skipped);
  EXPECT_EQ(stored_run(r.run_id).reason, "Stopped before it started");
  const auto ended = stored_run(r.run_id).ended_at;
  // The clock moves on so that a second write of ended_at would be seen in the comparison below.
  clock_->advance(1min);
  EXPECT_EQ(call("scheduled_run_stop", {{"runId", r.run_id}}).json_text(), "null");
  EXPECT_EQ(stored_run(r.run_id).ended_at, ended);
  // Two stops have brought two events, although the second one found the run already skipped and
  // left its end as it was.
  EXPECT_EQ(host_->emitted("scheduled-tasks-changed"), before + 2);
  // A run a user started in a chat is running, and is not the scheduler's to stop.
  auto user_run = queued_run(t);
  // The status is set straight in the store, so this scheduler has no such run going. The command
  // still answers without an error and leaves the row running.
  user_run.status = RunStatus::running;
  ASSERT_TRUE(store_->update_run(user_run).ok());
  EXPECT_TRUE(call("scheduled_run_stop", {{"runId", user_run.run_id}}).ok());
  EXPECT_EQ(stored_run(user_run.run_id).status, RunStatus::running);

  // Deleting a task that does not exist succeeds and is still announced, with a null task_id in
  // the event. The event for a real deletion carries the id.
  EXPECT_EQ(call("scheduled_task_delete", {{"taskId", "nobody"}}).json_text(), "null");
  EXPECT_EQ(host_->events.back().second["task_id"], nullptr);
  EXPECT_EQ(call("scheduled_task_delete", {{"taskId", t.task_id}}).json_text(), "null");
  EXPECT_EQ(host_->events.back().second["task_id"], t.task_id);
  EXPECT_EQ(*store_->task(t.task_id), std::nullopt);
  // The task's run goes with the task, so no run row is left pointing at a deleted task.
  EXPECT_EQ(*store_->run(r.run_id), std::nullopt);
}

TEST_F(SchedulerCommandsTest, UpdateHoldAndNotices) {
  // No run is going, so the hold answers null. It is released at once and has no effect on the
  // rest of the test.
  EXPECT_EQ(call("scheduler_hold_for_update", Json::object()).json_text(), "null");
  EXPECT_EQ(call("scheduler_release_update_hold", Json::object()).json_text(), "null");
  ASSERT_TRUE(store_->add_notice(store::AppNoticeKind::signed_out).ok());
  // The minute makes the stored notice older than the one in memory, and the merged list below has
  // the older one first.
  clock_->advance(1min);
  // A notice the store would not take is kept in memory, once while unseen.
  auto locked = std::make_shared<StoreCell>(std::nullopt, std::make_shared<keys::MemoryKeychain>());
  auto memory = scheduler_over(locked);
  memory->record_notice(store::AppNoticeKind::scheduled_run_not_recorded);
  memory->record_notice(store::AppNoticeKind::scheduled_run_not_recorded);
  ASSERT_EQ(memory->memory_notices().size(), 1u);
  auto all = all_notices(cell_.get(), memory.get());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, store::AppNoticeKind::signed_out);
  EXPECT_EQ(all[1].kind, store::AppNoticeKind::scheduled_run_not_recorded);
  // A store that cannot be opened takes away its own part of the list, not the notices held in
  // memory.
  EXPECT_EQ(all_notices(locked.get(), memory.get()).size(), 1u);
  // The command works on the fixture's own cell and scheduler_, so the notice held by the other
  // scheduler is missing from its answer.
  auto a = call("app_notices", Json::object());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.size(), 1u);
  EXPECT_EQ(a.value[0]["kind"], "signed_out");
}

TEST_F(SchedulerCommandsTest, NoticesMarkedSeenInMemoryFirst) {
  // A scheduler whose store would not take its notices keeps them in memory;
  // marking them seen reaches them even though the store's part fails.
  auto locked = std::make_shared<StoreCell>(std::nullopt, std::make_shared<keys::MemoryKeychain>());
  auto memory = scheduler_over(locked);
  // Two kinds are recorded so that marking one of them can be seen to leave the other unseen.
  memory->record_notice(store::AppNoticeKind::scheduled_run_not_recorded);
  memory->record_notice(store::AppNoticeKind::scheduled_run_not_started);
  // The fixture's dispatcher serves cell_ and scheduler_. Reaching the scheduler over the locked
  // cell takes a state and a dispatcher of its own.
  ManagedState state;
  state.manage(Service::store, locked);
  state.manage<Scheduler, TurnScheduler>(Service::scheduler, memory);
  Dispatcher dispatcher{app_, state, runtime_};
  install_command_bodies(dispatcher);
  auto a = dispatch_and_wait(dispatcher, "app_notices_seen",
                             {{"kinds", {"scheduled_run_not_recorded"}}});
  // An error here does not mean that nothing changed: the notice in memory has been marked by the
  // time the store's failure is answered.
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.value, kNoAppDataDirectory);
  auto kept = memory->memory_notices();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].seen);
  EXPECT_FALSE(kept[1].seen) << "another kind is left as it was";

  // The stored list: every notice of a kind, old and new; an unreadable
  // list is written back empty.
  ASSERT_TRUE(store_->add_notice(store::AppNoticeKind::signed_out).ok());
  // The second notice of the same kind is a row of its own, a minute later, and a single command
  // marks both.
  clock_->advance(1min);
  ASSERT_TRUE(store_->add_notice(store::AppNoticeKind::signed_out).ok());
  ASSERT_TRUE(store_->add_notice(store::AppNoticeKind::database_moved_aside).ok());
  EXPECT_EQ(call("app_notices_seen", {{"kinds", {"signed_out"}}}).json_text(), "null");
  auto stored = *store_->notices();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[0].seen && stored[1].seen);
  EXPECT_FALSE(stored[2].seen);
  // The command names no kinds, yet it still reads and rewrites the list, which turns the
  // unreadable text into "[]".
  ASSERT_TRUE(store_->kv_set(store::kNoticesKey, "not a list").ok());
  EXPECT_EQ(call("app_notices_seen", {{"kinds", Json::array()}}).json_text(), "null");
  EXPECT_EQ(*store_->kv_get(store::kNoticesKey), std::optional<std::string>("[]"));
}

TEST_F(SchedulerCommandsTest, StartingATaskFromAChat) {
  auto own = saved(task("Own", std::nullopt, clock_->now()));
  auto other = task("Other", std::nullopt, clock_->now());
  other.project_id = Uuid::random().text();
  saved(other);
  // A copy of the other project's task with a new id and the shared flag set. Since the original
  // is refused and this one starts, it is the flag that lifts the check on the project.
  auto shared = other;
  shared.task_id = Uuid::random().text();
  shared.shared = true;
  saved(shared);
  auto board = task("Board", std::nullopt, clock_->now());
  board.dashboard = "sales";
  saved(board);
  const Uuid used = Uuid::random();
  // A single stored event is enough to make this chat unfit for a task run.
  ASSERT_TRUE(store_->append(used, core::events::UserMessage{"hi", {}}).ok());
  struct Case {
    std::string name, task_id;
    Uuid chat;
    std::string error;
    std::optional<std::string> run_project;
  };
  std::vector<Case> cases = {
      {"own project", own.task_id, Uuid::random(), "", std::nullopt},
      {"another project's", other.task_id, Uuid::random(), "This task belongs to another project",
       std::nullopt},
      {"a shared task", shared.task_id, Uuid::random(), "", project_id_},
      {"a dashboard refresh", board.task_id, Uuid::random(),
       "Refresh this dashboard from its preview", std::nullopt},
      {"a chat with events", own.task_id, used, "A task runs in a new chat", std::nullopt},
      {"no such task", "nobody", Uuid::random(), "Task could not be found", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, with no scheduler between. Success does more than check: it stores a run
    // tied to the chat, which is read back below.
    auto started = check_task_start(*store_, c.task_id, project_id_, c.chat, clock_->now());
    if (!c.error.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error(), c.error);
      // A refusal must leave no run behind, or the chat would be bound to a task that never
      // started in it.
      EXPECT_EQ(*store_->session_run(c.chat.text()), std::nullopt);
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error();
    auto run = **store_->session_run(c.chat.text());
    EXPECT_EQ(run.status, RunStatus::running);
    EXPECT_EQ(run.origin, store::RunOrigin::manual);
    // The run of a shared task records the project it was started from. A run of the project's own
    // task leaves the field empty.
    EXPECT_EQ(run.project_id, c.run_project);
    // A manual run is due the moment it starts, so both fields hold the same time.
    EXPECT_EQ(run.started_at, run.scheduled_for);
  }
  // The runner's side: the run's context is handed over once.
  const Uuid chat = Uuid::random();
  // The same start made through the scheduler, which also keeps a context for the runner under the
  // chat's id.
  ASSERT_TRUE(scheduler_->start_task_run(own.task_id, project_id_, chat).ok());
  auto context = scheduler_->take_run_context(chat);
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->manual);
  EXPECT_EQ(context->task_name, "Own");
  EXPECT_FALSE(scheduler_->take_run_context(chat));
}

}  // namespace
}  // namespace qm::desktop::scheduler_commands_test
