/*
 * Keeps scheduled tasks and their runs in two tables and converts them between rows, in-memory
 * structs and JSON. A task arrives as JSON through read_task_input, is stored whole by save_task,
 * and comes back through task_from_row; a run is inserted once, then updated in place, and comes
 * back through run_from_row. Writers and row readers are tied together by column position, so the
 * column lists, the bind numbers and the read indexes have to change together. The database
 * functions take a Connection and lock nothing, and several read its change count right after a
 * statement, so the caller must keep other threads off it meanwhile. Each writing function also
 * raises a process-wide counter that task_writes returns.
 */
#include "store/tasks.h"

#include <array>
#include <atomic>

#include "base/log.h"
#include "store/connection.h"
#include "store/event_json.h"
#include "store/last_slots.h"

namespace qm::store {
namespace {

constexpr std::string_view kTasksTarget = "tolvane_store::tasks";

// Shared by all connections in the process and never reset. Failed writes and writes that changed
// no row count as well, so a higher number means the tables may have changed. Compare it with an
// earlier value; the number itself says nothing.
std::atomic<uint64_t> g_task_writes{0};

// Counts one write of the two tables as it goes out of scope: after the
// write, whichever way it ended.
struct TaskWrite {
  // Has to be spelled out, because declaring the copy constructor below takes away the implicit
  // default one.
  TaskWrite() = default;
  TaskWrite(const TaskWrite&) = delete;
  TaskWrite& operator=(const TaskWrite&) = delete;
  // Counting after the write matters to a reader that watches the number: counted before, it could
  // reload the old rows, remember the new number and miss the change. Declare the object first in
  // a function, so that it is destroyed last, after the statements.
  ~TaskWrite() { g_task_writes.fetch_add(1); }
};
// The position of each word is the numeric value of its RunStatus: "done" at index 2 is the status
// with value 2. Both conversions rely on this, so the order must follow the enum. The words are
// also written out in the SQL below and in run_from_row's error text.
constexpr std::array<std::string_view, 8> kStatuses = {
    "queued", "running", "done", "nothing_new", "partial", "blocked", "failed", "skipped"};

// The order is a contract. task_from_row reads by position from 0 and save_task binds from 1, so
// kind is column 14 when read and ?15 when written. Add new columns at the end; one put in the
// middle would shift the indexes after it.
constexpr const char* kTaskColumns =
    "task_id, project_id, project_root, name, prompt, schedule, enabled, catch_up, grants, limits, "
    "state, active_since, created_at, updated_at, kind, dashboard, shared";
// The same contract for run_from_row and insert_run: project_id is column 12 when read and ?13
// when written. update_run numbers its parameters on its own and does not follow this list.
constexpr const char* kRunColumns =
    "run_id, task_id, origin, scheduled_for, started_at, ended_at, session_id, status, reason, "
    "summary, tokens_in, tokens_out, project_id";

// The database compares times as text: ORDER BY scheduled_for and MAX(scheduled_for) give time
// order only while all times are written in one form and one zone. Write the time columns through
// this function and no other way.
std::string instant_column(Instant t) { return format_rfc3339_seconds_z(t); }

// ---- row readers ---------------------------------------------------------------

template <class T>
using R = Result<T, StoreError>;

// Unwraps a Result into a new local or returns its error from the enclosing function; inside a
// lambda, from the lambda. It expands to several statements, so it cannot be the body of an `if`
// without braces, and each name can be used once per scope.
#define QM_TAKE(var, expr)                                             \
  auto var##_result = (expr);                                          \
  if (!var##_result.ok()) return Err(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

R<Json> json_column(const Statement& s, int column) {
  QM_TAKE(text, s.text(column));
  auto value = parse_strict_json(text);
  if (!value.ok()) return Err(StoreError::decoding(value.error()));
  return std::move(value).value();
}

// The error quotes the text found, so that a bad cell can be recognised from the message.
R<Instant> time_column(const Statement& s, int column) {
  QM_TAKE(text, s.text(column));
  auto t = parse_rfc3339(text);
  if (!t) return Err(StoreError::time("\"" + text + "\" is not an RFC 3339 time"));
  return *t;
}

// Only NULL means no time. Text that does not parse is still an error and is not taken for a
// missing time.
R<std::optional<Instant>> optional_time_column(const Statement& s, int column) {
  if (s.is_null(column)) return std::optional<Instant>();
  QM_TAKE(t, time_column(s, column));
  return std::optional<Instant>(t);
}

// Any value other than 0 reads as true; the writers below store 1 or 0.
R<bool> flag_column(const Statement& s, int column) {
  QM_TAKE(v, s.integer(column));
  return v != 0;
}

// SQLite integers are signed. A negative one is refused, since the cast would turn -1 into
// 18446744073709551615.
R<uint64_t> count_column(const Statement& s, int column) {
  QM_TAKE(v, s.integer(column));
  if (v < 0) return Err(StoreError::api("the count " + std::to_string(v) + " is out of range"));
  return static_cast<uint64_t>(v);
}

// Turns the plain text error of the schedule, catch-up and limits readers into a decoding error of
// kind data: the JSON itself parsed, but its content did not fit.
template <class T>
R<T> decoded(Result<T, std::string> r) {
  if (!r.ok())
    return Err(StoreError::decoding(JsonReadError{JsonReadError::Kind::data, r.error()}));
  return std::move(r).value();
}

// Builds the task column by column and gives up at the first one that does not read, so a
// half-filled task does not get out. The id is passed in because read_task_row has already read it
// for its warning.
R<ScheduledTask> task_from_row(const Statement& s, std::string task_id) {
  ScheduledTask t;
  t.task_id = std::move(task_id);
  QM_TAKE(kind, s.text(14));
  QM_TAKE(dashboard, s.optional_text(15));
  // Two kinds are accepted. A dashboard_refresh row must name its dashboard: with NULL there it
  // falls to the next branch and is refused, as an unknown kind is. For a prompt row the dashboard
  // column is ignored.
  if (kind == "dashboard_refresh" && dashboard) {
    t.dashboard = std::move(dashboard);
  } else if (kind != "prompt") {
    return Err(StoreError::message("unknown task kind " + kind));
  }
  QM_TAKE(project_id, s.text(1));
  QM_TAKE(project_root, s.text(2));
  QM_TAKE(name, s.text(3));
  QM_TAKE(prompt, s.text(4));
  t.project_id = std::move(project_id);
  t.project_root = std::move(project_root);
  t.name = std::move(name);
  t.prompt = std::move(prompt);
  QM_TAKE(schedule_json_value, json_column(s, 5));
  QM_TAKE(schedule, decoded(read_optional_schedule(schedule_json_value)));
  t.schedule = std::move(schedule);
  QM_TAKE(enabled, flag_column(s, 6));
  QM_TAKE(shared, flag_column(s, 16));
  t.enabled = enabled;
  t.shared = shared;
  QM_TAKE(catch_up_value, json_column(s, 7));
  QM_TAKE(catch_up, decoded(read_catch_up(catch_up_value)));
  t.catch_up = catch_up;
  // grants and state are kept as parsed JSON with no check of their shape, unlike the schedule,
  // catch-up and limits.
  QM_TAKE(grants, json_column(s, 8));
  t.grants = std::move(grants);
  QM_TAKE(limits_value, json_column(s, 9));
  QM_TAKE(limits, decoded(read_run_limits(limits_value)));
  t.limits = limits;
  QM_TAKE(state, json_column(s, 10));
  t.state = std::move(state);
  QM_TAKE(active_since, time_column(s, 11));
  QM_TAKE(created_at, time_column(s, 12));
  QM_TAKE(updated_at, time_column(s, 13));
  t.active_since = active_since;
  t.created_at = created_at;
  t.updated_at = updated_at;
  return t;
}

// A task row: none when it does not read (with a warning).
R<std::optional<ScheduledTask>> read_task_row(const Statement& s, bool fail_unreadable) {
  // The id is read apart from the rest. If it fails, that is an error in both modes, since there
  // would be no id to name in the warning.
  QM_TAKE(task_id, s.text(0));
  auto task = task_from_row(s, task_id);
  if (task.ok()) return std::optional<ScheduledTask>(std::move(task).value());
  // The lookups of a single task pass true, so their caller learns why the row did not read. The
  // list passes false, so one bad row does not hide the other tasks.
  if (fail_unreadable) return Err(std::move(task).error());
  log::warn(kTasksTarget, "skipping a scheduled task this version cannot read",
            {{"task_id", task_id}, {"error", task.error().full_text()}});
  return std::optional<ScheduledTask>();
}

// The list of allowed words comes in as ready text and is not built from the tables of words, so a
// new origin or status must be added in run_from_row's messages as well.
std::string words_expected(std::string_view found, std::string_view words) {
  return "unknown variant `" + std::string(found) + "`, expected one of " + std::string(words);
}

// Stricter in effect than the task reader: there is no skipping, so one unreadable run makes the
// whole of task_runs fail.
R<TaskRun> run_from_row(const Statement& s) {
  TaskRun r;
  QM_TAKE(run_id, s.text(0));
  QM_TAKE(task_id, s.text(1));
  r.run_id = std::move(run_id);
  r.task_id = std::move(task_id);
  QM_TAKE(origin_word, s.text(2));
  auto origin = run_origin_from_text(origin_word);
  if (!origin)
    return Err(StoreError::api(words_expected(origin_word, "`schedule`, `catch_up`, `manual`")));
  r.origin = *origin;
  // The slot is required, while the start, the end and the session may be NULL, as for a run that
  // has not begun.
  QM_TAKE(scheduled_for, time_column(s, 3));
  QM_TAKE(started_at, optional_time_column(s, 4));
  QM_TAKE(ended_at, optional_time_column(s, 5));
  QM_TAKE(session_id, s.optional_text(6));
  r.scheduled_for = scheduled_for;
  r.started_at = started_at;
  r.ended_at = ended_at;
  r.session_id = std::move(session_id);
  QM_TAKE(status_word, s.text(7));
  auto status = run_status_from_text(status_word);
  if (!status) {
    return Err(StoreError::api(words_expected(
        status_word,
        "`queued`, `running`, `done`, `nothing_new`, `partial`, `blocked`, `failed`, `skipped`")));
  }
  r.status = *status;
  QM_TAKE(reason, s.optional_text(8));
  QM_TAKE(summary, s.optional_text(9));
  QM_TAKE(tokens_in, count_column(s, 10));
  QM_TAKE(tokens_out, count_column(s, 11));
  QM_TAKE(project_id, s.optional_text(12));
  r.reason = std::move(reason);
  r.summary = std::move(summary);
  r.tokens_in = tokens_in;
  r.tokens_out = tokens_out;
  r.project_id = std::move(project_id);
  return r;
}

// `where` is pasted into the SQL, so it must be fixed text from this code with ?1 as its one
// parameter; outside values go in through `param`. Only the first row is read, so a caller whose
// condition can match several adds its own ORDER BY and LIMIT.
R<std::optional<TaskRun>> one_run(Connection& db, const std::string& where,
                                  std::string_view param) {
  QM_TAKE(s, db.prepare(std::string("SELECT ") + kRunColumns + " FROM task_runs " + where));
  s.bind(1, param);
  QM_TAKE(row, s.step());
  if (!row) return std::optional<TaskRun>();
  QM_TAKE(r, run_from_row(s));
  return std::optional<TaskRun>(std::move(r));
}

// The caller has prepared and bound the statement. No row gives an empty optional; a row that does
// not read gives an error, so the two cannot be confused.
R<std::optional<ScheduledTask>> one_task(Statement& s) {
  QM_TAKE(row, s.step());
  if (!row) return std::optional<ScheduledTask>();
  return read_task_row(s, true);
}

// ---- TaskInput -------------------------------------------------------------------

struct InputRefused {
  // Becomes the error text of read_task_input. The exception lets the helpers below break off the
  // walk over the keys from any depth; it is caught in that function, so call them from nowhere
  // else without a catch.
  std::string message;
};

// Nothing is converted: the number 5 given for `name` is refused, not turned into "5", and null is
// refused too.
std::string input_text(const Json& v, const std::string& key) {
  if (!v.is_string()) {
    throw InputRefused{"invalid type for `" + key + "`: " + std::string(json_kind_name(v)) +
                       ", expected a string"};
  }
  return v.get<std::string>();
}
// Only true and false pass; 1 and "true" are refused.
bool input_flag(const Json& v, const std::string& key) {
  if (!v.is_boolean()) {
    throw InputRefused{"invalid type for `" + key + "`: " + std::string(json_kind_name(v)) +
                       ", expected a boolean"};
  }
  return v.get<bool>();
}

// Starts with a comma, so it cannot write the first member of an object. The key goes in unescaped
// and must be a plain literal. A missing time is written as null and the key stays, so readers
// find it in either case.
void write_optional_instant(std::string& out, const char* key, const std::optional<Instant>& t) {
  out += ",\"";
  out += key;
  out += "\":";
  if (t) {
    write_json_string(out, format_rfc3339_z(*t));
  } else {
    out += "null";
  }
}
// An empty string is written as "" and only a missing one as null, which keeps the two apart for
// the reader.
void write_optional_text(std::string& out, const char* key, const std::optional<std::string>& t) {
  out += ",\"";
  out += key;
  out += "\":";
  if (t) {
    write_json_string(out, *t);
  } else {
    out += "null";
  }
}

}  // namespace

// Indexes without a bounds check, so the status must be one of the eight declared values; a number
// cast to RunStatus has to be checked before it gets here.
std::string_view run_status_text(RunStatus status) {
  return kStatuses[static_cast<size_t>(status)];
}

// The match is exact, including case: "Done" gives no status.
std::optional<RunStatus> run_status_from_text(std::string_view text) {
  for (size_t i = 0; i < kStatuses.size(); ++i) {
    if (text == kStatuses[i]) return static_cast<RunStatus>(i);
  }
  return std::nullopt;
}

// Reads the fields one key at a time, passes over keys it does not know, and only then looks for
// missing ones. A wrong type is therefore reported before a gap: {"name":5} is refused for the
// type of name, though project_root is missing as well.
Result<TaskInput, std::string> read_task_input(const Json& object) {
  if (!object.is_object())
    return Err("invalid type: " + std::string(json_kind_name(object)) + ", expected a task");
  TaskInput in;
  // Presence is tracked apart from the value, because an empty string or a false is a value that
  // was given: "name":"" counts as present here.
  bool have_root = false, have_project = false, have_name = false, have_prompt = false,
       have_enabled = false;
  try {
    // The order decides which of several wrong values is reported: with both `name` and `enabled`
    // of the wrong type, the message is about `enabled`.
    for (auto it = object.begin(); it != object.end(); ++it) {  // ascending key order
      const std::string& key = it.key();
      const Json& v = it.value();
      if (key == "task_id") {
        // A null id is the same as none. schedule and catch_up treat null in this way too, but the
        // other keys, `shared` included, refuse it.
        if (!v.is_null()) in.task_id = input_text(v, key);
      } else if (key == "project_root") {
        in.project_root = input_text(v, key);
        have_root = true;
      } else if (key == "project_id") {
        in.project_id = input_text(v, key);
        have_project = true;
      } else if (key == "name") {
        in.name = input_text(v, key);
        have_name = true;
      } else if (key == "prompt") {
        in.prompt = input_text(v, key);
        have_prompt = true;
      } else if (key == "schedule") {
        if (!v.is_null()) {
          auto s = read_schedule(v);
          if (!s.ok()) throw InputRefused{s.error()};
          in.schedule = std::move(s).value();
        }
      } else if (key == "enabled") {
        in.enabled = input_flag(v, key);
        have_enabled = true;
      } else if (key == "shared") {
        in.shared = input_flag(v, key);
      } else if (key == "catch_up") {
        if (!v.is_null()) {
          auto c = read_catch_up(v);
          if (!c.ok()) throw InputRefused{c.error()};
          in.catch_up = *c;
        }
      }
    }
  } catch (InputRefused& refused) {
    return Err(std::move(refused.message));
  }
  // Gaps are reported one at a time in this order, not in key order: with `name` and `enabled`
  // both missing, the message names `name`.
  const std::pair<bool, const char*> required[] = {{have_root, "project_root"},
                                                   {have_project, "project_id"},
                                                   {have_name, "name"},
                                                   {have_prompt, "prompt"},
                                                   {have_enabled, "enabled"}};
  for (const auto& [present, name] : required) {
    if (!present) return Err(std::string("missing field `") + name + "`");
  }
  return in;
}

// The object is written by hand in a fixed key order. Values that can hold arbitrary text go
// through write_json_string or a JSON writer; the kind is put between quotes as it is, so it must
// remain a word that needs no escaping.
std::string task_json(const ScheduledTask& t) {
  std::string out = "{\"task_id\":";
  write_json_string(out, t.task_id);
  out += ",\"project_id\":";
  write_json_string(out, t.project_id);
  out += ",\"project_root\":";
  write_json_string(out, t.project_root);
  out += ",\"kind\":\"";
  out += t.kind();
  out += '"';
  // The key is left out for a task without a dashboard, unlike the optional fields of run_json,
  // which are written as null.
  if (t.dashboard) {
    out += ",\"dashboard\":";
    write_json_string(out, *t.dashboard);
  }
  out += ",\"name\":";
  write_json_string(out, t.name);
  out += ",\"prompt\":";
  write_json_string(out, t.prompt);
  out += ",\"schedule\":" + optional_schedule_json(t.schedule);
  out += t.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  out += t.shared ? ",\"shared\":true" : ",\"shared\":false";
  out += ",\"catch_up\":" + catch_up_json(t.catch_up);
  out += ",\"grants\":" + to_json_text(t.grants);
  out += ",\"limits\":" + run_limits_json(t.limits);
  out += ",\"state\":" + to_json_text(t.state);
  // These three times are plain values in the task, so the helper writes a time for each and its
  // null branch is not reached from here.
  write_optional_instant(out, "active_since", t.active_since);
  write_optional_instant(out, "created_at", t.created_at);
  write_optional_instant(out, "updated_at", t.updated_at);
  return out + "}";
}

// Optional fields appear as null, so each run has the same set of keys. Token counts are written
// as bare numbers from unsigned 64-bit values; a reader that keeps numbers as doubles loses
// exactness above 2^53.
std::string run_json(const TaskRun& r) {
  std::string out = "{\"run_id\":";
  write_json_string(out, r.run_id);
  out += ",\"task_id\":";
  write_json_string(out, r.task_id);
  out += ",\"origin\":\"";
  out += run_origin_text(r.origin);
  out += '"';
  write_optional_instant(out, "scheduled_for", r.scheduled_for);
  write_optional_instant(out, "started_at", r.started_at);
  write_optional_instant(out, "ended_at", r.ended_at);
  write_optional_text(out, "session_id", r.session_id);
  write_optional_text(out, "project_id", r.project_id);
  out += ",\"status\":\"";
  out += run_status_text(r.status);
  out += '"';
  write_optional_text(out, "reason", r.reason);
  write_optional_text(out, "summary", r.summary);
  out += ",\"tokens_in\":" + std::to_string(r.tokens_in);
  out += ",\"tokens_out\":" + std::to_string(r.tokens_out);
  return out + "}";
}

// Passes on just the schedule, the catch-up rule and active_since. `enabled` is not looked at, so
// a caller that wants nothing due for a disabled task must check that itself.
DueSlots due_slots(const ScheduledTask& task, std::optional<Instant> last_automatic_slot,
                   Instant now, Instant started_at, const date::time_zone& zone) {
  return due_slots(task.schedule, task.catch_up, task.active_since, last_automatic_slot, now,
                   started_at, zone);
}

uint64_t task_writes() { return g_task_writes.load(); }

// Writes the whole row. OR REPLACE deletes a row with the same key and inserts this one, so
// nothing of the old row is merged in: to change one field, load the task, change it and save all
// of it, created_at included.
Result<void, StoreError> save_task(Connection& db, const ScheduledTask& t) {
  const TaskWrite counted;
  QM_TAKE(
      s,
      db.prepare(
          std::string("INSERT OR REPLACE INTO scheduled_tasks(") + kTaskColumns +
          ")\nVALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)"));
  s.bind(1, t.task_id)
      .bind(2, t.project_id)
      .bind(3, t.project_root)
      .bind(4, t.name)
      .bind(5, t.prompt);
  s.bind(6, optional_schedule_json(t.schedule)).bind(7, int64_t{t.enabled ? 1 : 0});
  s.bind(8, catch_up_json(t.catch_up))
      .bind(9, to_json_text(t.grants))
      .bind(10, run_limits_json(t.limits));
  s.bind(11, to_json_text(t.state)).bind(12, instant_column(t.active_since));
  s.bind(13, instant_column(t.created_at)).bind(14, instant_column(t.updated_at));
  // The kind and the dashboard must agree: a dashboard_refresh row stored without a dashboard
  // would be refused by task_from_row when read back.
  s.bind(15, std::string(t.kind()))
      .bind_optional(16, t.dashboard)
      .bind(17, int64_t{t.shared ? 1 : 0});
  return s.run();
}

// Oldest first, with the id settling ties between equal creation times so that the order stays the
// same from call to call. Unreadable rows are left out with a warning, so the list can be shorter
// than the table.
Result<std::vector<ScheduledTask>, StoreError> tasks(Connection& db) {
  QM_TAKE(s, db.prepare(std::string("SELECT ") + kTaskColumns +
                        " FROM scheduled_tasks ORDER BY created_at, task_id"));
  std::vector<ScheduledTask> out;
  while (true) {
    QM_TAKE(row, s.step());
    if (!row) break;
    QM_TAKE(task, read_task_row(s, false));
    if (task) out.push_back(std::move(*task));
  }
  return out;
}

Result<std::optional<ScheduledTask>, StoreError> task(Connection& db, std::string_view task_id) {
  QM_TAKE(s, db.prepare(std::string("SELECT ") + kTaskColumns +
                        " FROM scheduled_tasks WHERE task_id = ?1"));
  s.bind(1, task_id);
  return one_task(s);
}

// The project is part of the condition, so the same dashboard name in two projects finds two
// different tasks. Only the first matching row is read.
Result<std::optional<ScheduledTask>, StoreError> dashboard_task(Connection& db,
                                                                std::string_view project_id,
                                                                std::string_view dashboard) {
  QM_TAKE(s, db.prepare(std::string("SELECT ") + kTaskColumns +
                        " FROM scheduled_tasks\n"
                        "WHERE project_id = ?1 AND dashboard = ?2 AND kind = 'dashboard_refresh'"));
  s.bind(1, project_id).bind(2, dashboard);
  return one_task(s);
}

// Removes the runs and then the task in one transaction: if either statement fails, neither
// deletion stays. The connection must not already be in a transaction.
Result<bool, StoreError> delete_task(Connection& db, std::string_view task_id) {
  const TaskWrite counted;
  return db.transaction("BEGIN DEFERRED", [&]() -> Result<bool, StoreError> {
    QM_TAKE(runs, db.prepare("DELETE FROM task_runs WHERE task_id = ?1"));
    runs.bind(1, task_id);
    if (auto done = runs.run(); !done.ok()) return Err(std::move(done).error());
    QM_TAKE(row, db.prepare("DELETE FROM scheduled_tasks WHERE task_id = ?1"));
    row.bind(1, task_id);
    if (auto done = row.run(); !done.ok()) return Err(std::move(done).error());
    // The change count covers only the last statement, the one on scheduled_tasks. If runs were
    // left behind by a task that is gone, they are deleted and the answer is still false.
    return db.changes() > 0;
  });
}

// A run that clashes with a unique key is passed over without an error, and false tells the caller
// that nothing was inserted; the row already there stays as it was.
Result<bool, StoreError> insert_run(Connection& db, const TaskRun& r) {
  const TaskWrite counted;
  QM_TAKE(s, db.prepare(std::string("INSERT OR IGNORE INTO task_runs(") + kRunColumns +
                        ")\nVALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  // Keeps an unset time unset, so it is stored as NULL and optional_time_column reads it back as
  // none.
  auto optional_instant = [](const std::optional<Instant>& t) {
    return t ? std::optional<std::string>(instant_column(*t)) : std::nullopt;
  };
  s.bind(1, r.run_id).bind(2, r.task_id).bind(3, std::string(run_origin_text(r.origin)));
  s.bind(4, instant_column(r.scheduled_for)).bind_optional(5, optional_instant(r.started_at));
  s.bind_optional(6, optional_instant(r.ended_at)).bind_optional(7, r.session_id);
  s.bind(8, std::string(run_status_text(r.status)))
      .bind_optional(9, r.reason)
      .bind_optional(10, r.summary);
  // The column is signed, so counts must stay below 2^63; a larger one would be stored as negative
  // and refused by count_column.
  s.bind(11, static_cast<int64_t>(r.tokens_in)).bind(12, static_cast<int64_t>(r.tokens_out));
  s.bind_optional(13, r.project_id);
  if (auto done = s.run(); !done.ok()) return Err(std::move(done).error());
  return db.changes() > 0;
}

// Overwrites the fields that change as a run goes on; the task, origin, slot and project stay as
// inserted. Empty optionals are written as NULL and erase what was there, so pass the complete
// run. An unknown run_id changes nothing and still succeeds.
Result<void, StoreError> update_run(Connection& db, const TaskRun& r) {
  const TaskWrite counted;
  QM_TAKE(s,
          db.prepare(
              "UPDATE task_runs SET started_at = ?2, ended_at = ?3, session_id = ?4, status = ?5,\n"
              "reason = ?6, summary = ?7, tokens_in = ?8, tokens_out = ?9\n"
              "WHERE run_id = ?1"));
  auto optional_instant = [](const std::optional<Instant>& t) {
    return t ? std::optional<std::string>(instant_column(*t)) : std::nullopt;
  };
  s.bind(1, r.run_id)
      .bind_optional(2, optional_instant(r.started_at))
      .bind_optional(3, optional_instant(r.ended_at));
  s.bind_optional(4, r.session_id).bind(5, std::string(run_status_text(r.status)));
  s.bind_optional(6, r.reason).bind_optional(7, r.summary);
  s.bind(8, static_cast<int64_t>(r.tokens_in)).bind(9, static_cast<int64_t>(r.tokens_out));
  return s.run();
}

Result<std::optional<TaskRun>, StoreError> run(Connection& db, std::string_view run_id) {
  return one_run(db, "WHERE run_id = ?1", run_id);
}

// Latest slot first; of two runs with the same slot, the one inserted later comes first. The count
// goes straight to LIMIT, where 0 gives no rows and a negative number means no limit in SQLite.
Result<std::vector<TaskRun>, StoreError> task_runs(Connection& db, std::string_view task_id,
                                                   int64_t count) {
  QM_TAKE(s, db.prepare(std::string("SELECT ") + kRunColumns +
                        " FROM task_runs WHERE task_id = ?1\n"
                        "ORDER BY scheduled_for DESC, rowid DESC LIMIT ?2"));
  s.bind(1, task_id).bind(2, count);
  std::vector<TaskRun> out;
  while (true) {
    QM_TAKE(row, s.step());
    if (!row) break;
    QM_TAKE(r, run_from_row(s));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<TaskRun>, StoreError> session_run(Connection& db,
                                                       std::string_view session_id) {
  return one_run(db, "WHERE session_id = ?1\nORDER BY scheduled_for DESC LIMIT 1", session_id);
}

// Success here is done or nothing_new; partial does not count. The order is by start and not by
// slot, so a catch-up run for an older slot that started later is the one returned. SQLite puts
// NULL starts last in descending order.
Result<std::optional<TaskRun>, StoreError> last_successful_run(Connection& db,
                                                               std::string_view task_id) {
  return one_run(db,
                 "\nWHERE task_id = ?1 AND status IN ('done', 'nothing_new')\n"
                 "ORDER BY started_at DESC LIMIT 1",
                 task_id);
}

// Queued counts as active, not just running. SELECT EXISTS gives one row holding 0 or 1 even when
// no run matches, so the absence of a row is treated as an error and not as a no.
Result<bool, StoreError> has_active_run(Connection& db, std::string_view task_id) {
  QM_TAKE(s, db.prepare("SELECT EXISTS(SELECT 1 FROM task_runs\n"
                        "WHERE task_id = ?1 AND status IN ('queued', 'running'))"));
  s.bind(1, task_id);
  QM_TAKE(row, s.step());
  if (!row) return Err(StoreError::api("no row"));
  QM_TAKE(v, s.integer(0));
  return v != 0;
}

// Earliest slot first, and insertion order among equal slots, so a caller that works down the list
// starts runs in the order they fell due.
Result<std::vector<std::string>, StoreError> queued_runs(Connection& db) {
  QM_TAKE(s, db.prepare("SELECT run_id FROM task_runs WHERE status = 'queued'\n"
                        "ORDER BY scheduled_for, rowid"));
  std::vector<std::string> out;
  while (true) {
    QM_TAKE(row, s.step());
    if (!row) break;
    QM_TAKE(id, s.text(0));
    out.push_back(std::move(id));
  }
  return out;
}

// Scheduled and catch-up runs count, whatever their status; manual ones do not move the slot. MAX
// over no rows still gives one row, holding NULL, so a task that has not run comes out empty
// through optional_time_column.
Result<std::optional<Instant>, StoreError> last_automatic_slot(Connection& db,
                                                               std::string_view task_id) {
  QM_TAKE(
      s, db.prepare(
             "SELECT MAX(scheduled_for) FROM task_runs WHERE task_id = ?1 AND origin <> 'manual'"));
  s.bind(1, task_id);
  QM_TAKE(row, s.step());
  if (!row) return std::optional<Instant>();
  return optional_time_column(s, 0);
}

// The same answer as last_automatic_slot for all tasks at once. A task without a slot has no entry
// in the map, so look it up with find and take a missing key as none.
Result<std::unordered_map<std::string, Instant>, StoreError> last_automatic_slots(Connection& db) {
  // The idle tick reads this for every task every 30 seconds: from the
  // table of latest slots its triggers keep, a few pages, rather than a leaf
  // of the slot index per task.
  QM_TAKE(s, db.prepare("SELECT t.task_id, l.scheduled_for FROM scheduled_tasks t\n"
                        "JOIN task_last_slots l ON l.task_id = t.task_id"));
  std::unordered_map<std::string, Instant> out;
  while (true) {
    QM_TAKE(row, s.step());
    if (!row) break;
    QM_TAKE(id, s.text(0));
    QM_TAKE(slot, optional_time_column(s, 1));
    if (slot) out.emplace(std::move(id), *slot);
  }
  return out;
}

// Running runs become failed and queued ones skipped, all with the same end time; started_at is
// left alone. The two updates are not joined in a transaction here, so if the second fails the
// first may already have been kept.
Result<int64_t, StoreError> close_interrupted_runs(Connection& db, Instant now) {
  const TaskWrite counted;
  int64_t changed = 0;
  for (const char* sql : {"UPDATE task_runs SET status = 'failed', ended_at = ?1,\n"
                          "reason = 'Quenmoor closed while the run was going'\n"
                          "WHERE status = 'running'",
                          "UPDATE task_runs SET status = 'skipped', ended_at = ?1,\n"
                          "reason = 'Quenmoor closed before the run started'\n"
                          "WHERE status = 'queued'"}) {
    QM_TAKE(s, db.prepare(sql));
    s.bind(1, instant_column(now));
    if (auto done = s.run(); !done.ok()) return Err(std::move(done).error());
    // Added up inside the loop because the next statement replaces the change count. One running
    // and three queued runs give 4.
    changed += db.changes();
  }
  return changed;
}

// Like update_run, but only while the run is still queued. The test is part of the UPDATE itself,
// so of two callers, one starting the run and one skipping it, just one gets true, provided each
// moves it out of queued. False means that the run is gone or has already left the queue, and
// nothing was written.
Result<bool, StoreError> update_queued_run(Connection& db, const TaskRun& r) {
  const TaskWrite counted;
  QM_TAKE(s,
          db.prepare(
              "UPDATE task_runs SET started_at = ?2, ended_at = ?3, session_id = ?4, status = ?5,\n"
              "reason = ?6, summary = ?7, tokens_in = ?8, tokens_out = ?9\n"
              "WHERE run_id = ?1 AND status = 'queued'"));
  auto optional_instant = [](const std::optional<Instant>& t) {
    return t ? std::optional<std::string>(instant_column(*t)) : std::nullopt;
  };
  s.bind(1, r.run_id)
      .bind_optional(2, optional_instant(r.started_at))
      .bind_optional(3, optional_instant(r.ended_at));
  s.bind_optional(4, r.session_id).bind(5, std::string(run_status_text(r.status)));
  s.bind_optional(6, r.reason).bind_optional(7, r.summary);
  s.bind(8, static_cast<int64_t>(r.tokens_in)).bind(9, static_cast<int64_t>(r.tokens_out));
  if (auto done = s.run(); !done.ok()) return Err(std::move(done).error());
  return db.changes() > 0;
}

}  // namespace qm::store
