/*
 * Exercises the storage of scheduled tasks and their runs against an SQLite database, and the
 * reading of task input from JSON. The database tests open their own database with open_db, fill
 * it through save_task and insert_run with values built by sample and run_of, and compare what the
 * reads give back. Rows and old file versions that the store would not write itself are made with
 * raw SQL. Two migration tests also measure cost, in steps or page cache misses, so that a read
 * which falls back to visiting finished runs fails. The last test needs no database.
 */
#include "store/tasks.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>

#include "base/strict_json.h"
#include "feature_db.h"
#include "store/last_slots.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::tasks_test {
namespace {

using namespace qm::store::testing;

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
Instant at(const char* text) { return *parse_rfc3339(text); }

// A prompt task with no dashboard, whose three times are all taken from `created`. Tests that
// depend on list order pass another `created`; the others share one time and differ by id only.
ScheduledTask sample(const char* id, const char* created = "2025-03-01T08:00:00Z") {
  ScheduledTask t;
  t.task_id = id;
  t.project_id = "p1";
  t.project_root = "/home/u/p";
  t.name = "Morning";
  t.prompt = "Summarise";
  t.schedule.emplace();
  t.schedule->rule = Daily{*ClockTime::make(7, 30)};
  t.catch_up = CatchUp{CatchUpMode::skip, 6};
  t.grants = Json::object();
  t.state = nullptr;
  t.active_since = at(created);
  t.created_at = at(created);
  t.updated_at = at(created);
  return t;
}

// Sets only what identifies a run, its slot and its status. Start, end, session and project stay
// empty, so a freshly built run can be compared with what a read returns.
TaskRun run_of(const char* run_id, const char* task_id, RunOrigin origin, const char* slot,
               RunStatus status = RunStatus::queued) {
  TaskRun r;
  r.run_id = run_id;
  r.task_id = task_id;
  r.origin = origin;
  r.scheduled_for = at(slot);
  r.status = status;
  return r;
}

TEST(Tasks, SaveReadAndDelete) {
  auto db = open_db();
  ScheduledTask a = sample("a");
  a.created_at += std::chrono::milliseconds(400);  // stored with whole seconds
  ScheduledTask b = sample("b", "2025-02-01T08:00:00Z");
  // A task without a schedule is stored as the JSON text null, not as an SQL NULL, as the raw read
  // below shows.
  b.schedule.reset();
  b.dashboard = "sales";
  b.shared = true;
  b.limits = RunLimits{5, 6};
  // The keys are given out of order on purpose: the stored cell and the JSON output both have "a"
  // before "z", so equal grants give equal text.
  b.grants = Json{{"z", 1}, {"a", true}};
  ASSERT_TRUE(save_task(db.get(), a).ok());
  ASSERT_TRUE(save_task(db.get(), b).ok());
  EXPECT_EQ(text(db.get(), "SELECT schedule FROM scheduled_tasks WHERE task_id = 'b'"), "null");
  EXPECT_EQ(text(db.get(), "SELECT created_at FROM scheduled_tasks WHERE task_id = 'a'"),
            "2025-03-01T08:00:00Z");
  EXPECT_EQ(
      text(db.get(),
           "SELECT catch_up || limits || grants FROM scheduled_tasks WHERE task_id = 'b'"),
      R"({"mode":"skip","stale_after_hours":6}{"max_steps":5,"max_minutes":6}{"a":true,"z":1})");

  auto all = tasks(db.get());
  ASSERT_TRUE(all.ok()) << all.error().full_text();
  ASSERT_EQ(all->size(), 2u);
  // b was saved second but created in February, a in March, so the order comes from created_at and
  // not from insertion.
  EXPECT_EQ((*all)[0], b);  // oldest first
  // The 400 milliseconds were dropped by the save, so the expected value must lose them too before
  // the comparison.
  a.created_at = at("2025-03-01T08:00:00Z");
  EXPECT_EQ((*all)[1], a);
  // The first star takes the value of the result, the second the optional task inside it. The
  // single star of the checks below therefore means that the read succeeded and found nothing.
  EXPECT_EQ(**task(db.get(), "b"), b);
  EXPECT_EQ(**dashboard_task(db.get(), "p1", "sales"), b);
  EXPECT_FALSE(*dashboard_task(db.get(), "p1", "other"));
  EXPECT_FALSE(*task(db.get(), "nope"));

  EXPECT_EQ(
      task_json(b),
      R"({"task_id":"b","project_id":"p1","project_root":"/home/u/p","kind":"dashboard_refresh","dashboard":"sales","name":"Morning","prompt":"Summarise","schedule":null,"enabled":true,"shared":true,"catch_up":{"mode":"skip","stale_after_hours":6},"grants":{"a":true,"z":1},"limits":{"max_steps":5,"max_minutes":6},"state":null,"active_since":"2025-02-01T08:00:00Z","created_at":"2025-02-01T08:00:00Z","updated_at":"2025-02-01T08:00:00Z"})");
  // A prompt task leaves the key out altogether, whereas an empty schedule is written as null.
  EXPECT_EQ(task_json(a).find("dashboard"), std::string::npos);

  // A second refresh task for the same dashboard replaces the first.
  ScheduledTask c = b;
  // Project and dashboard stay the same and only the id differs, so it is that pair, not the task
  // id, that makes the save drop b.
  c.task_id = "c";
  ASSERT_TRUE(save_task(db.get(), c).ok());
  EXPECT_FALSE(*task(db.get(), "b"));

  ASSERT_TRUE(
      insert_run(db.get(), run_of("r1", "a", RunOrigin::schedule, "2025-03-02T07:30:00Z")).ok());
  // No task "gone" was ever saved: a run can be inserted without its task row.
  ASSERT_TRUE(
      insert_run(db.get(), run_of("r2", "gone", RunOrigin::manual, "2025-03-02T07:30:00Z")).ok());
  // The returned flag tells whether a task row was there, not whether anything was deleted. Its
  // runs go in either case, which the two run lookups check.
  EXPECT_TRUE(*delete_task(db.get(), "a"));
  EXPECT_FALSE(*run(db.get(), "r1"));
  EXPECT_FALSE(*delete_task(db.get(), "gone"));  // no task, but its runs go
  EXPECT_FALSE(*run(db.get(), "r2"));
}

TEST(Tasks, UnreadableRowsAreLeftOutOfTheListAndFailAlone) {
  auto db = open_db();
  ASSERT_TRUE(save_task(db.get(), sample("ok")).ok());
  // Each id names the damage done to that row below.
  for (const char* id : {"report", "refresh", "json", "time", "empty"}) {
    ASSERT_TRUE(save_task(db.get(), sample(id)).ok());
  }
  // The refresh row gets its kind but no dashboard, which is enough to make it unreadable. The
  // INSERT has no column list, so its values must follow the column order of the table: 'prompt'
  // lands in kind and 'ignored' in dashboard. A change of that order has to be repeated here.
  exec_or_fail(
      db.get(),
      "UPDATE scheduled_tasks SET kind = 'report' WHERE task_id = 'report';"
      "UPDATE scheduled_tasks SET kind = 'dashboard_refresh' WHERE task_id = 'refresh';"
      "UPDATE scheduled_tasks SET catch_up = '{\"mode\":1}' WHERE task_id = 'json';"
      "UPDATE scheduled_tasks SET updated_at = 'soon' WHERE task_id = 'time';"
      "UPDATE scheduled_tasks SET schedule = '' WHERE task_id = 'empty';"
      "INSERT INTO scheduled_tasks SELECT 'dash-prompt', project_id, project_root, name, prompt, "
      "schedule, enabled, catch_up, grants, limits, state, active_since, created_at, updated_at, "
      "'prompt', 'ignored', shared FROM scheduled_tasks WHERE task_id = 'ok';");
  auto all = tasks(db.get());
  ASSERT_TRUE(all.ok());
  // Only "ok" and its copy are readable. The other five rows are dropped without failing the list,
  // while a read by id reports the error of its row.
  ASSERT_EQ(all->size(), 2u);
  // The copy has the same created_at as "ok" and was inserted later, yet comes first, so a tie is
  // not settled by insertion order.
  EXPECT_EQ((*all)[0].task_id, "dash-prompt");
  EXPECT_FALSE((*all)[0].dashboard);  // a prompt task ignores the column
  auto refresh = task(db.get(), "refresh");
  ASSERT_FALSE(refresh.ok());
  EXPECT_EQ(refresh.error().headline(), "unknown task kind dashboard_refresh");
  EXPECT_EQ(task(db.get(), "report").error().headline(), "unknown task kind report");
  EXPECT_EQ(task(db.get(), "json").error().code(), "decode_data");
  EXPECT_EQ(task(db.get(), "time").error().code(), "timestamp");
  EXPECT_EQ(task(db.get(), "empty").error().code(), "decode_eof");
}

TEST(Tasks, RunsOnePerAutomaticSlot) {
  auto db = open_db();
  const char* slot = "2025-03-02T07:30:00Z";
  // The flag is true when a row was written and false when the run was ignored, which is not an
  // error. Scheduled and catch-up runs share one claim on a task's slot, so r3 is ignored although
  // its origin differs from that of r1.
  EXPECT_TRUE(*insert_run(db.get(), run_of("r1", "t", RunOrigin::schedule, slot)));
  EXPECT_FALSE(*insert_run(db.get(), run_of("r2", "t", RunOrigin::schedule, slot)));
  EXPECT_FALSE(*insert_run(db.get(), run_of("r3", "t", RunOrigin::catch_up, slot)));
  // Manual runs are outside the slot rule, and two of them can share a slot with the scheduled
  // run.
  EXPECT_TRUE(*insert_run(db.get(), run_of("m1", "t", RunOrigin::manual, slot)));
  EXPECT_TRUE(*insert_run(db.get(), run_of("m2", "t", RunOrigin::manual, slot)));
  // A repeated run id is ignored as well, even for a free slot.
  EXPECT_FALSE(*insert_run(db.get(), run_of("m2", "t", RunOrigin::manual, "2025-03-03T07:30:00Z")));
  auto runs = task_runs(db.get(), "t", 10);
  ASSERT_TRUE(runs.ok());
  // r1, m1 and m2; the ignored inserts left nothing behind.
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].run_id, "m2");  // same slot: newest insert first
  EXPECT_TRUE(task_runs(db.get(), "t", 0)->empty());
  EXPECT_EQ(**last_automatic_slot(db.get(), "t"), at(slot));

  // With manual runs only, the read succeeds with an empty value.
  EXPECT_TRUE(*insert_run(db.get(), run_of("only-manual", "u", RunOrigin::manual, slot)));
  EXPECT_FALSE(*last_automatic_slot(db.get(), "u"));
}

TEST(Tasks, EveryTasksLastAutomaticSlotInOneRead) {
  auto db = open_db();
  struct Case {
    const char* task;
    std::vector<std::pair<RunOrigin, const char*>> runs;
    const char* last;  // null: absent
  };
  // The last case inserts its runs out of slot order, the 2nd, the 4th and then the 3rd of March.
  // The expected answer is the 4th, so the latest slot counts and not the latest insert.
  const Case cases[] = {
      {"no-runs", {}, nullptr},
      {"manual-only", {{RunOrigin::manual, "2025-03-02T07:30:00Z"}}, nullptr},
      {"a-later-manual",
       {{RunOrigin::schedule, "2025-03-02T07:30:00Z"}, {RunOrigin::manual, "2025-03-09T07:30:00Z"}},
       "2025-03-02T07:30:00Z"},
      {"catch-up-last",
       {{RunOrigin::schedule, "2025-03-02T07:30:00Z"},
        {RunOrigin::catch_up, "2025-03-04T07:30:00Z"},
        {RunOrigin::schedule, "2025-03-03T07:30:00Z"}},
       "2025-03-04T07:30:00Z"},
  };
  // Counts across all cases, because run ids must differ between tasks too: a repeated id would be
  // ignored and fail the assertion below.
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(save_task(db.get(), sample(c.task)).ok());
    for (const auto& [origin, slot] : c.runs) {
      const std::string id = "run-" + std::to_string(n++);
      ASSERT_TRUE(*insert_run(db.get(), run_of(id.c_str(), c.task, origin, slot)));
    }
  }
  // Runs of a task that is not saved are not read.
  ASSERT_TRUE(
      *insert_run(db.get(), run_of("stray", "gone", RunOrigin::schedule, "2025-03-02T07:30:00Z")));
  // A task without an automatic slot is missing from the map instead of having an empty entry, so
  // callers must look it up with find.
  auto lasts = last_automatic_slots(db.get());
  ASSERT_TRUE(lasts.ok()) << lasts.error().headline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const auto found = lasts->find(c.task);
    if (c.last == nullptr) {
      EXPECT_EQ(found, lasts->end());
    } else {
      ASSERT_NE(found, lasts->end());
      EXPECT_EQ(found->second, at(c.last));
    }
    // The same as the one-task read.
    EXPECT_EQ(*last_automatic_slot(db.get(), c.task),
              c.last ? std::optional<Instant>(at(c.last)) : std::nullopt);
  }
  EXPECT_EQ(lasts->count("gone"), 0u);
}

TEST(Tasks, RunLifecycle) {
  auto db = open_db();
  TaskRun r = run_of("r1", "t", RunOrigin::schedule, "2025-03-02T07:30:00Z");
  ASSERT_TRUE(insert_run(db.get(), r).ok());
  // A queued run already counts as active, before it has started.
  EXPECT_TRUE(*has_active_run(db.get(), "t"));
  // Unset fields of a run are written as null and not left out.
  EXPECT_EQ(
      run_json(r),
      R"({"run_id":"r1","task_id":"t","origin":"schedule","scheduled_for":"2025-03-02T07:30:00Z","started_at":null,"ended_at":null,"session_id":null,"project_id":null,"status":"queued","reason":null,"summary":null,"tokens_in":0,"tokens_out":0})");
  r.started_at = at("2025-03-02T07:30:05Z");
  r.ended_at = at("2025-03-02T07:31:00Z");
  r.session_id = "s1";
  r.status = RunStatus::done;
  r.summary = "fine";
  r.tokens_in = 10;
  r.tokens_out = 20;
  // update_run leaves the stored project alone. The value is set here to show that, and cleared
  // again so that r equals the row read back.
  r.project_id = "never stored by an update";
  ASSERT_TRUE(update_run(db.get(), r).ok());
  r.project_id.reset();
  EXPECT_EQ(**run(db.get(), "r1"), r);
  EXPECT_EQ(**session_run(db.get(), "s1"), r);
  EXPECT_FALSE(*has_active_run(db.get(), "t"));
  EXPECT_EQ((*last_successful_run(db.get(), "t"))->run_id, "r1");

  // Slots and start times are later than those of r1, so a lookup that took the latest run
  // whatever its status would pick one of these. A partial run does not count as successful
  // either.
  for (auto [id, status] : {std::pair{"p", RunStatus::partial},
                            {"f", RunStatus::failed},
                            {"b", RunStatus::blocked},
                            {"s", RunStatus::skipped}}) {
    TaskRun later = run_of(id, "t", RunOrigin::manual, "2025-03-05T07:30:00Z", status);
    later.started_at = at("2025-03-05T07:30:00Z");
    ASSERT_TRUE(insert_run(db.get(), later).ok());
  }
  EXPECT_EQ((*last_successful_run(db.get(), "t"))->run_id, "r1");

  // The table accepts the negative token count, so it is the read that has to refuse it.
  exec_or_fail(db.get(),
               "INSERT INTO task_runs(run_id, task_id, origin, scheduled_for, status, tokens_in) "
               "VALUES('bad', 'x', 'manual', '2025-03-01T00:00:00Z', 'queued', -1)");
  EXPECT_FALSE(run(db.get(), "bad").ok());
  // Two things are unusual in this row: the status and the form of the time. Once the status is a
  // known one the row reads, so the space and the offset are accepted: 09:30 at +02:00 is 07:30
  // UTC.
  exec_or_fail(db.get(),
               "INSERT INTO task_runs(run_id, task_id, origin, scheduled_for, status) "
               "VALUES('odd', 'x', 'manual', '2025-03-01 09:30:00+02:00', 'finished')");
  EXPECT_FALSE(run(db.get(), "odd").ok());
  exec_or_fail(db.get(), "UPDATE task_runs SET status = 'done' WHERE run_id = 'odd'");
  EXPECT_EQ((*run(db.get(), "odd"))->scheduled_for, at("2025-03-01T07:30:00Z"));
}

// Every operation that writes the two tables moves the count of task
// writes once it is over, a failed one too; reads leave it where it was.
TEST(Tasks, EveryWriteOfTheTasksOrTheirRunsIsCounted) {
  auto db = open_db();
  ASSERT_TRUE(save_task(db.get(), sample("t")).ok());
  TaskRun r = run_of("r1", "t", RunOrigin::schedule, "2025-03-02T07:30:00Z");
  ASSERT_TRUE(insert_run(db.get(), r).ok());
  struct Case {
    const char* name;
    std::function<void()> call;
    // By how much the count must have moved after the call.
    uint64_t counted;
  };
  // The calls run in this order on one database and build on each other: u is saved, gets the run
  // r2, and is deleted later. That delete removes a task and a run but moves the count by one, so
  // operations are counted and not rows.
  const Case cases[] = {
      {"save_task", [&] { (void)save_task(db.get(), sample("u")); }, 1},
      {"insert_run",
       [&] {
         (void)insert_run(db.get(), run_of("r2", "u", RunOrigin::manual, "2025-03-02T08:00:00Z"));
       },
       1},
      {"update_run", [&] { (void)update_run(db.get(), r); }, 1},
      {"update_queued_run", [&] { (void)update_queued_run(db.get(), r); }, 1},
      {"close_interrupted_runs",
       [&] { (void)close_interrupted_runs(db.get(), at("2025-03-02T09:00:00Z")); }, 1},
      {"delete_task", [&] { (void)delete_task(db.get(), "u"); }, 1},
      {"the reads",
       [&] {
         (void)tasks(db.get());
         (void)task(db.get(), "t");
         (void)run(db.get(), "r1");
         (void)task_runs(db.get(), "t", 5);
         (void)queued_runs(db.get());
         (void)has_active_run(db.get(), "t");
         (void)last_automatic_slots(db.get());
       },
       0},
      {"a failed save",
       [&] {
         // Has to stay the last case, since the cases before it need the table.
         exec_or_fail(db.get(), "DROP TABLE scheduled_tasks");
         EXPECT_FALSE(save_task(db.get(), sample("v")).ok());
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the difference is compared: the count takes no connection and the saves above have
    // already moved it.
    const uint64_t before = task_writes();
    c.call();
    EXPECT_EQ(task_writes() - before, c.counted);
  }
}

TEST(Tasks, ClosesWhatTheApplicationLeftOpen) {
  auto db = open_db();
  // q2 is inserted before q1 but has the later slot, so the list of waiting runs below must be
  // sorted by slot to give q1 first.
  ASSERT_TRUE(
      insert_run(db.get(), run_of("q2", "t", RunOrigin::schedule, "2025-03-03T07:30:00Z")).ok());
  ASSERT_TRUE(
      insert_run(db.get(), run_of("q1", "t", RunOrigin::schedule, "2025-03-02T07:30:00Z")).ok());
  ASSERT_TRUE(insert_run(db.get(), run_of("go", "u", RunOrigin::manual, "2025-03-01T07:30:00Z",
                                          RunStatus::running))
                  .ok());
  // The running "go" is not among the waiting runs, though its slot is the earliest.
  EXPECT_EQ(*queued_runs(db.get()), (std::vector<std::string>{"q1", "q2"}));
  const Instant now = at("2025-03-04T10:00:00Z");
  // Three rows closed: the two queued runs and the running one. A run that had started ends as
  // failed, one that had not as skipped, each with its own reason.
  EXPECT_EQ(*close_interrupted_runs(db.get(), now), 3);
  auto go = **run(db.get(), "go");
  EXPECT_EQ(go.status, RunStatus::failed);
  EXPECT_EQ(go.reason, "Quenmoor closed while the run was going");
  EXPECT_EQ(go.ended_at, now);
  auto q = **run(db.get(), "q1");
  EXPECT_EQ(q.status, RunStatus::skipped);
  EXPECT_EQ(q.reason, "Quenmoor closed before the run started");
  EXPECT_TRUE(queued_runs(db.get())->empty());
}

// Steps of one read of the waiting runs, which it leaves in `ids`.
int64_t queued_read_steps(Connection& db, std::vector<std::string>& ids) {
  // A failed read leaves `ids` as it was and fails the test through the EXPECT, without stopping
  // it.
  return count_steps(db, [&] {
    auto read = queued_runs(db);
    EXPECT_TRUE(read.ok()) << read.error().full_text();
    if (read.ok()) ids = std::move(read).value();
  });
}

TEST(Tasks, AVersion10FileGetsAnIndexOfItsWaitingRuns) {
  // The database is created with the current schema and then taken back to version 10 by dropping
  // the index and lowering the version. The table of latest slots stays, so the later migration
  // step meets one that already exists.
  auto db = open_db();
  // Many finished runs and three waiting ones, in a file as version 10 left it.
  exec_or_fail(db.get(),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)\n"
               "INSERT INTO task_runs(run_id, task_id, origin, scheduled_for, status)\n"
               "SELECT 'done-' || i, 't' || (i % 10), 'schedule',\n"
               "strftime('%Y-%m-%dT%H:%M:%SZ', '2025-01-01', '+' || i || ' hours'), 'done' FROM n");
  // The digit of the id becomes the day, q3 giving 2025-03-03. The ids are inserted out of order,
  // so the sorted result cannot come from insertion order.
  for (const char* id : {"q3", "q1", "q2"}) {
    const std::string slot = std::string("2025-03-0") + id[1] + "T07:30:00Z";
    ASSERT_TRUE(*insert_run(db.get(), run_of(id, "w", RunOrigin::manual, slot.c_str())));
  }
  exec_or_fail(db.get(), "DROP INDEX task_runs_queued");
  ASSERT_TRUE(db.get().set_user_version(10).ok());
  std::vector<std::string> before;
  // Must be measured before the migration, while the index is missing.
  const int64_t scan_steps = queued_read_steps(db.get(), before);
  EXPECT_EQ(before, (std::vector<std::string>{"q1", "q2", "q3"}));

  auto found = run_migrations(db.get(), store_migrations(), kSchemaVersion);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  // run_migrations returns the version it found in the file, not the one it reached.
  EXPECT_EQ(*found, 10);
  EXPECT_EQ(*db.get().user_version(), kSchemaVersion);
  EXPECT_EQ(count(db.get(), "SELECT count(*) FROM sqlite_master WHERE name = 'task_runs_queued'"),
            1);
  std::vector<std::string> after;
  const int64_t index_steps = queued_read_steps(db.get(), after);
  EXPECT_EQ(after, before);
  // The read no longer visits the finished runs: a scan takes at least a
  // step for each of them.
  EXPECT_GT(scan_steps, 2000);
  // Three waiting runs need far fewer steps than this; the wide margin keeps the check from
  // depending on the exact query plan.
  EXPECT_LT(index_steps, 200);

  // Runs that start, or new ones, move in and out of the index.
  exec_or_fail(db.get(), "UPDATE task_runs SET status = 'running' WHERE run_id = 'q1'");
  // The new slot, on 28 February, is the earliest, so q0 leads the list while q1, now running, has
  // left it.
  ASSERT_TRUE(*insert_run(db.get(), run_of("q0", "v", RunOrigin::manual, "2025-02-28T07:30:00Z")));
  EXPECT_EQ(*queued_runs(db.get()), (std::vector<std::string>{"q0", "q2", "q3"}));
}

// Every task's latest automatic slot as the runs themselves give it, and as
// the table of latest slots keeps it, each as "task=slot,...".
std::string slots_from_runs(Connection& db) {
  // MAX compares text, which gives the latest time as long as the slots are written in one fixed
  // UTC form. The inner ORDER BY matches that of slots_kept, so the two strings can be compared
  // directly.
  return text(db,
              "SELECT group_concat(task_id || '=' || last, ',') FROM (SELECT task_id, "
              "MAX(scheduled_for) AS last FROM task_runs WHERE origin <> 'manual' GROUP BY task_id "
              "ORDER BY task_id)");
}
std::string slots_kept(Connection& db) {
  return text(db,
              "SELECT group_concat(task_id || '=' || scheduled_for, ',') FROM (SELECT * FROM "
              "task_last_slots ORDER BY task_id)");
}

// A database file in the test's temporary folder, removed afterwards.
struct DbFile {
  // Also removes what an interrupted earlier run may have left, since the test must start from an
  // empty database.
  explicit DbFile(const char* name) : path(::testing::TempDir() + "/" + name) { remove(); }
  ~DbFile() { remove(); }
  void remove() const {
    // SQLite may keep a journal, or a write-ahead log with its shared memory file, next to the
    // database. A stale one must not be applied to a new file, and a missing one is no error here.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      std::remove((path + suffix).c_str());
  }
  std::string path;
};

TEST(Tasks, AVersion11FileKeepsEveryTasksLastSlotInAFewPages) {
  // Declared before the connection, so it is destroyed after it and the files are removed once the
  // database is closed.
  DbFile file("tasks_last_slots.db");
  auto db = open_db(file.path);
  // 100 tasks with 80 runs each (a leaf of the slot index or more per task,
  // with ids as long as real ones), in a file as version 11 left it. Every
  // task's latest run is manual and so not its latest automatic slot; every
  // fifth task's latest automatic run is a catch-up.
  constexpr int kTasks = 100;
  // The text is 36 characters long and fits the buffer with its terminator. Its format must stay
  // the same as that of the printf in the SQL below, or the runs would belong to tasks that were
  // not saved.
  auto task_id = [](int t) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", t);
    return std::string(id);
  };
  // One transaction for the whole fill, so the hundred or so saves are not committed to the file
  // one by one.
  exec_or_fail(db.get(), "BEGIN");
  for (int t = 0; t < kTasks; ++t)
    ASSERT_TRUE(save_task(db.get(), sample(task_id(t).c_str())).ok());
  // i / 100 is the day and i % 100 the task. Row 7805 is day 78 of task 5, a catch-up because 7805
  // divides by 5; row 7905 is day 79 of the same task and manual.
  exec_or_fail(db.get(),
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7999)\n"
               "INSERT INTO task_runs(run_id, task_id, origin, scheduled_for, status)\n"
               "SELECT 'run-' || i, printf('00000000-0000-4000-8000-%012d', i % 100),\n"
               "CASE WHEN i / 100 = 79 THEN 'manual' WHEN i / 100 = 78 AND i % 5 = 0 THEN "
               "'catch_up' ELSE 'schedule' END,\n"
               "strftime('%Y-%m-%dT%H:%M:%SZ', '2025-01-01', '+' || (i / 100) || ' days'), 'done' "
               "FROM n");
  // A task with manual runs only has no automatic slot.
  ASSERT_TRUE(save_task(db.get(), sample("task-manual")).ok());
  ASSERT_TRUE(*insert_run(
      db.get(), run_of("by-hand", "task-manual", RunOrigin::manual, "2025-03-02T07:30:00Z")));
  exec_or_fail(db.get(), "COMMIT");
  // Taken from the runs themselves, so it does not depend on the table that is dropped next and
  // rebuilt by the migration.
  const std::string expected = slots_from_runs(db.get());
  // The triggers go along with the table: they follow writes of the runs and would otherwise refer
  // to a table that is gone.
  exec_or_fail(db.get(),
               "DROP TRIGGER task_last_slots_on_insert; DROP TRIGGER task_last_slots_on_delete;\n"
               "DROP TRIGGER task_last_slots_on_update; DROP TABLE task_last_slots;");
  ASSERT_TRUE(db.get().set_user_version(11).ok());

  // A small page cache, so each read's misses count about the pages it
  // touches. The old read seeks the slot index once per task.
  exec_or_fail(db.get(), "PRAGMA cache_size = 10");
  const char* seek_per_task =
      "SELECT t.task_id, (SELECT MAX(r.scheduled_for) FROM task_runs r WHERE r.task_id = "
      "t.task_id AND r.origin <> 'manual') FROM scheduled_tasks t";
  // The rows are stepped through without reading them, as stepping alone does the seeks. A failed
  // ASSERT inside the lambda leaves the lambda only, not the test.
  const int64_t seek_misses = count_cache_misses(db.get(), [&] {
    auto s = db.get().prepare(seek_per_task);
    ASSERT_TRUE(s.ok());
    while (*s->step()) {
    }
  });

  auto found = run_migrations(db.get(), store_migrations(), kSchemaVersion);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_EQ(*found, 11);
  EXPECT_EQ(*db.get().user_version(), kSchemaVersion);
  EXPECT_EQ(slots_kept(db.get()), expected);

  // Starts as an error, so the check below fails unless the measured call has assigned a result.
  Result<std::unordered_map<std::string, Instant>, StoreError> lasts =
      Err(StoreError::api("not read"));
  const int64_t table_misses =
      count_cache_misses(db.get(), [&] { lasts = last_automatic_slots(db.get()); });
  ASSERT_TRUE(lasts.ok()) << lasts.error().full_text();
  // 100 and not 101, because the task with manual runs only has no entry.
  ASSERT_EQ(lasts->size(), static_cast<size_t>(kTasks));
  for (const auto& [task, slot] : *lasts) EXPECT_EQ(*last_automatic_slot(db.get(), task), slot);
  // Day 78 (a catch-up for the first task, scheduled for the second); the
  // manual runs of day 79 do not count.
  EXPECT_EQ(lasts->at(task_id(0)), at("2025-03-20T00:00:00Z"));
  EXPECT_EQ(lasts->at(task_id(1)), at("2025-03-20T00:00:00Z"));
  EXPECT_EQ(lasts->count("task-manual"), 0u);
  // A leaf of the runs per task, against the few pages of the kept slots.
  EXPECT_GE(seek_misses, kTasks) << table_misses;
  EXPECT_LT(table_misses, 15) << seek_misses;

  // Run again, as on a file an older build set back, it changes nothing.
  ASSERT_TRUE(migrate_last_slots(db.get()).ok());
  EXPECT_EQ(slots_kept(db.get()), expected);
}

// However the runs are written (inserted, ignored as a repeated slot,
// deleted alone or with their task, moved to another task, slot or origin),
// the kept slots stay what the runs give.
TEST(Tasks, KeptLastSlotsFollowEveryWriteOfTheRuns) {
  auto db = open_db();
  // A fixed seed, with pick using a plain remainder and not a library distribution, gives the same
  // sequence of writes on each platform, so a failing step can be repeated.
  std::mt19937 random(18);
  const char* tasks[] = {"a", "b", "c"};
  const char* origins[] = {"schedule", "catch_up", "manual"};
  // Gives 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Six days and three tasks make only 18 automatic slots, few enough for repeated slots to come
  // up often.
  auto slot = [&] { return "2025-03-0" + std::to_string(1 + pick(6)) + "T07:30:00Z"; };
  int next_run = 0;
  std::map<std::string, int> done;
  for (int step = 0; step < 600; ++step) {
    const std::string task = tasks[pick(3)];
    // May name a run that was deleted, ignored or, at the very start, not yet made. The statement
    // then changes no row, which is a valid step too. The max keeps pick from dividing by zero.
    const std::string run = "r" + std::to_string(pick(std::max(next_run, 1)));
    std::string what;
    // Three of the eight values insert, so that runs build up faster than the single deletes
    // remove them.
    switch (pick(8)) {
      case 0:
      case 1:
      case 2: {
        what = "insert";
        // A quarter of the inserts are manual; the rest is split evenly between catch-up and
        // schedule.
        const RunOrigin origin = pick(4) == 0   ? RunOrigin::manual
                                 : pick(2) == 0 ? RunOrigin::catch_up
                                                : RunOrigin::schedule;
        // The number moves on even when the insert is ignored, so an id is not used twice and only
        // a taken slot can cause an ignored insert.
        const std::string id = "r" + std::to_string(next_run++);
        const std::string when = slot();
        auto inserted =
            insert_run(db.get(), run_of(id.c_str(), task.c_str(), origin, when.c_str()));
        ASSERT_TRUE(inserted.ok());
        if (!*inserted) what = "ignored insert";
        break;
      }
      case 3:
        what = "delete";
        // Raw SQL goes past the store's own functions, so the kept slots can only follow through
        // the triggers in the database.
        exec_or_fail(db.get(), "DELETE FROM task_runs WHERE run_id = '" + run + "'");
        break;
      case 4:
        what = "delete task";
        // This continue belongs to the loop, not to the switch: the step ends without being
        // counted or compared. Only about one step in 32 deletes a task.
        if (pick(4) != 0) continue;  // rarely, or the runs never pile up
        ASSERT_TRUE(delete_task(db.get(), task).ok());
        break;
      case 5:
        what = "move to task";
        // OR IGNORE, because the target task may already have an automatic run in that slot; the
        // row then stays where it was instead of failing the statement.
        exec_or_fail(db.get(), "UPDATE OR IGNORE task_runs SET task_id = '" + task +
                                   "' WHERE run_id = '" + run + "'");
        break;
      case 6:
        what = "move slot";
        exec_or_fail(db.get(), "UPDATE OR IGNORE task_runs SET scheduled_for = '" + slot() +
                                   "' WHERE run_id = '" + run + "'");
        break;
      default:
        what = "change origin";
        // Turning a manual run into an automatic one can clash with a taken slot, and turning the
        // latest automatic run into a manual one must move the kept slot back.
        exec_or_fail(db.get(), std::string("UPDATE OR IGNORE task_runs SET origin = '") +
                                   origins[pick(3)] + "' WHERE run_id = '" + run + "'");
        break;
    }
    ++done[what];
    // Compared after each counted step, so a difference is reported at the write that caused it
    // and not at the end.
    ASSERT_EQ(slots_kept(db.get()), slots_from_runs(db.get())) << "after " << what << " " << step;
  }
  // Each kind of write happened, the slots moving both ways.
  for (const char* what : {"insert", "ignored insert", "delete", "delete task", "move to task",
                           "move slot", "change origin"})
    EXPECT_GT(done[what], 5) << what;
}

// Settings cells that were damaged or written by no version of this store:
// each such task does not read, alone, with a decoding error, and stays out
// of the list.
TEST(Tasks, DamagedSettingsCellsAreRefused) {
  struct Case {
    const char* column;
    std::string cell;
    const char* code;
  };
  // Properly closed JSON, 200 levels deep, so it counts as a value of the wrong shape and not as a
  // syntax error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The code tells three kinds of damage apart. Well-formed JSON of the wrong shape or range is
  // decode_data, such as 4294967296, one more than 32 unsigned bits hold. Text that cannot be
  // parsed is decode_syntax, such as the byte 0xff, which UTF-8 never contains, or a number of 401
  // digits, beyond the range of a double. Text that stops too early, or is empty, is decode_eof.
  const Case cases[] = {
      {"catch_up", R"(["skip",3])", "decode_data"},
      {"catch_up", "[]", "decode_data"},
      {"catch_up", R"([{"mode":"skip"}])", "decode_data"},
      {"catch_up", R"("once")", "decode_data"},
      {"catch_up", "null", "decode_data"},
      {"catch_up", "7", "decode_data"},
      {"catch_up", R"({"mode":"skip","mode":"once"})", "decode_data"},
      {"catch_up", R"({"stale_after_hours":[6]})", "decode_data"},
      {"catch_up", R"({"mode":["skip"]})", "decode_data"},
      {"catch_up", deep, "decode_data"},
      {"catch_up", "{\"mode\":\"sk\xff\"}", "decode_syntax"},
      {"catch_up", R"({"mode":"skip")", "decode_eof"},
      {"limits", "[7]", "decode_data"},
      {"limits", "[40,30]", "decode_data"},
      {"limits", "[]", "decode_data"},
      {"limits", R"([{"max_steps":5}])", "decode_data"},
      {"limits", "true", "decode_data"},
      {"limits", R"({"max_steps":[5]})", "decode_data"},
      {"limits", R"({"max_minutes":-1})", "decode_data"},
      {"limits", R"({"max_minutes":4294967296})", "decode_data"},
      {"limits", "{\"max_steps\":1" + std::string(400, '0') + "}", "decode_syntax"},
      {"limits", deep, "decode_data"},
      {"limits", "", "decode_eof"},
  };
  auto db = open_db();
  ASSERT_TRUE(save_task(db.get(), sample("ok")).ok());
  // All rows are damaged before the first is read, so the single reads and the list below see them
  // side by side.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "damaged-" + std::to_string(i);
    ASSERT_TRUE(save_task(db.get(), sample(id.c_str())).ok());
    // A placeholder cannot stand for a column name, so that is joined into the text. The cell is
    // bound instead, which carries quotes and invalid bytes unchanged.
    auto damage = db.get().prepare(std::string("UPDATE scheduled_tasks SET ") + cases[i].column +
                                   " = ?1 WHERE task_id = ?2");
    ASSERT_TRUE(damage.ok());
    damage->bind(1, std::string_view(cases[i].cell)).bind(2, std::string_view(id));
    ASSERT_TRUE(damage->run().ok());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Cut short because some cells are hundreds of characters long.
    SCOPED_TRACE(std::string(c.column) + " = " + c.cell.substr(0, 60));
    auto read = task(db.get(), "damaged-" + std::to_string(i));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), c.code) << read.error().full_text().substr(0, 200);
  }
  auto all = tasks(db.get());
  ASSERT_TRUE(all.ok()) << all.error().full_text();
  // Only the undamaged task is left, and the damaged ones do not make the list itself fail.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].task_id, "ok");
}

// Dereferenced unchecked, so the text must be valid strict JSON; the cases below test the fields
// and not the parser.
Json json(const char* text) { return *parse_strict_json(text); }

TEST(TaskInput, ReadsWhatTheInterfaceSends) {
  // Only the required fields are given. A missing `shared` reads as false, and the optional fields
  // stay empty.
  auto minimal = read_task_input(
      json(R"({"project_root":"/p","project_id":"i","name":"n","prompt":"x","enabled":true})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_EQ(*minimal, (TaskInput{std::nullopt, "/p", "i", "n", "x", std::nullopt, true, false,
                                 std::nullopt}));
  // The unknown key `ui_only` is ignored and not refused, and a catch_up without hours leaves them
  // empty instead of filling in a default.
  auto full = read_task_input(json(
      R"({"task_id":"t","project_root":"/p","project_id":"i","name":"n","prompt":"x","enabled":false,"shared":true,
          "schedule":{"kind":"hourly","minute":5},"catch_up":{"mode":"skip"},"ui_only":[1]})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->task_id, "t");
  EXPECT_EQ(optional_schedule_json(full->schedule), R"({"kind":"hourly","minute":5})");
  EXPECT_EQ(full->catch_up, (CatchUp{CatchUpMode::skip, std::nullopt}));
  EXPECT_TRUE(full->shared);
  struct Case {
    const char* text;
    const char* error;
  };
  // Only one problem is reported per input. The first text lacks both name and enabled and names
  // the former; the last has a wrong catch_up and lacks several fields, and the wrong type is what
  // is reported. A null `shared` is refused as well.
  const Case cases[] = {
      {R"({"project_root":"/p","project_id":"i","prompt":"x"})", "missing field `name`"},
      {R"({"project_root":"/p","name":"n","enabled":true})", "missing field `project_id`"},
      {R"({"project_root":"/p","project_id":"i","name":"n","prompt":"x","enabled":true,"shared":null})",
       "invalid type for `shared`: null, expected a boolean"},
      {R"({"project_root":"/p","project_id":"i","name":5,"prompt":"x","enabled":true})",
       "invalid type for `name`: an integer, expected a string"},
      {R"({"project_root":"/p","project_id":"i","name":"n","prompt":"x","enabled":true,"schedule":{"kind":"daily"}})",
       "missing field `time`"},
      {R"({"catch_up":["once",2],"project_root":"/p"})",
       "invalid type: an array, expected struct CatchUp"},
  };
  for (const auto& c : cases) {
    auto r = read_task_input(json(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // The whole message is compared, so a change of wording has to be made here too.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // For these three optional fields null means the same as leaving them out, unlike for `shared`
  // above.
  auto nulls = read_task_input(json(
      R"({"project_root":"/p","project_id":"i","name":"n","prompt":"x","enabled":true,"schedule":null,"catch_up":null,"task_id":null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->schedule);
}

}  // namespace
}  // namespace qm::store::tasks_test
