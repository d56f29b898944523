// The migration runner and migrations 1, 3 to 8 and 11 to 13. Parts of the SQL are
// built from a few fixed predicates over event bodies, whose text always
// begins with {"type":" and the kind, so a LIKE prefix test runs before any
// JSON function.
#include "store/migrations.h"

#include <string>

#include "base/log.h"
#include "store/migration_steps.h"

namespace qm::store {
namespace {

// The LIKE test is loose, since an underscore in `kind` matches any one character, so the
// json_extract equality settles the kind. json_valid stands before it because json_extract raises
// an error on malformed text, which inside a trigger would fail the append itself. The json_type
// term refuses a missing, null or numeric field. The arguments are spliced in unescaped, so they
// must be plain constants.
std::string body_kind_test(const std::string& col, const std::string& kind,
                           const std::string& field) {
  return col + " LIKE '{\"type\":\"" + kind + "\"%' AND json_valid(" + col + ") AND json_extract(" +
         col + ", '$.type') = '" + kind + "' AND json_type(" + col + ", '$." + field +
         "') = 'text'";
}

// Tests the prefix alone and parses no JSON, so it can run over every event of a chat cheaply. The
// closing quote in the pattern keeps out longer kinds that merely begin the same way.
std::string is_turn_end(const std::string& col) {
  return col + " LIKE '{\"type\":\"turn_ended\"%'";
}

void log_warning(const char* message, int64_t found, int latest) {
  log::warn("tolvane_store", message, {{"found", found}, {"latest", latest}});
}

// Migration n sits at index n - 1: from 11 with a count of 14, this runs 12, 13 and 14. When
// `from` is at or above `count` nothing runs and the result is a success. The first failure stops
// the run and is wrapped with its number. `count` must not exceed the size of the list.
Result<void, StoreError> run_numbered(Connection& connection,
                                      const std::vector<Migration>& migrations, int64_t from,
                                      int count) {
  for (int64_t n = from + 1; n <= count; ++n) {
    auto done = migrations[static_cast<size_t>(n - 1)](connection);
    if (!done.ok()) return Err(std::move(done).error().wrap(MigrationFailed{static_cast<int>(n)}));
  }
  return {};
}

Result<bool, StoreError> has_column(Connection& connection, std::string_view table,
                                    std::string_view column) {
  auto statement = connection.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!statement.ok()) return Err(std::move(statement).error());
  statement->bind(1, table).bind(2, column);
  return statement->step();
}

// SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column already there, which a migration
// meets when it is applied a second time. The lookup first makes the step repeatable.
Result<void, StoreError> add_column_if_missing(Connection& connection, std::string_view table,
                                               std::string_view column, const std::string& alter) {
  auto present = has_column(connection, table, column);
  if (!present.ok()) return Err(std::move(present).error());
  if (*present) return {};
  return connection.execute(alter);
}

}  // namespace

// The position in the list is the version number: the first entry takes a database from 0 to 1.
// New migrations go at the end, because one inserted earlier would be skipped by databases already
// past its number and would shift the numbers of those after it.
const std::vector<Migration>& store_migrations() {
  static const std::vector<Migration> kMigrations = {
      migrate_events_and_kv,
      compact_events,
      migrate_drop_events_session_index,
      migrate_sessions,
      migrate_tasks,
      migrate_chat_text,
      migrate_task_kind_and_dashboard,
      migrate_task_shared_and_run_project,
      migrate_event_text,
      migrate_reply_text,
      migrate_queued_runs_index,
      migrate_last_slots,
      migrate_linked_folders,
      cluster_events,
  };
  return kMigrations;
}

// Returns the version the database had before the steps, not the one it reached. The first read
// only spares the write lock when there is nothing to do; the steps go by the version read again
// inside the transaction, since another connection may have migrated in between.
Result<int64_t, StoreError> run_migrations(Connection& connection,
                                           const std::vector<Migration>& migrations, int count) {
  auto before = connection.user_version();
  if (!before.ok()) return Err(std::move(before).error());
  if (*before == count) return *before;
  // Another connection may hold the write lock for the whole of its own migration, so the wait is
  // far longer than the 5000 set again at the end.
  if (auto busy = connection.set_busy_timeout(60000); !busy.ok())
    return Err(std::move(busy).error());

  // The lambda gathers every way out of the transaction, so the busy timeout is set back after
  // failure as well as success.
  Result<int64_t, StoreError> result = [&]() -> Result<int64_t, StoreError> {
    // IMMEDIATE takes the write lock at once, so the version read next can't be changed by another
    // connection before the commit.
    if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun.ok())
      return Err(std::move(begun).error());
    auto found = connection.user_version();
    // A failed version read is carried in `steps`, so that it leaves through the same rollback as
    // a failed migration.
    Result<void, StoreError> steps = found.ok() ? Result<void, StoreError>() : Err(found.error());
    if (found.ok()) {
      const int64_t v = *found;
      // With version 15 found and a count of 14, run_numbered runs nothing and only the number is
      // lowered to 14. The build that knows migration 15 will then apply it again over its own
      // tables, which is why the migrations must bear being repeated.
      if (v > count) {
        log_warning(
            "a newer version of Quenmoor has used this database; setting its schema version back "
            "so that version "
            "applies its migrations again",
            v, count);
      }
      steps = run_numbered(connection, migrations, v, count);
      // The number is written in the same transaction as the steps, so the schema and its version
      // are committed together or not at all.
      if (steps.ok() && v != count) steps = connection.set_user_version(count);
      if (steps.ok()) {
        auto committed = connection.execute("COMMIT");
        // A COMMIT that fails, for instance because the database is busy, can leave the
        // transaction open; it is rolled back here so the connection isn't left inside it. After a
        // successful commit the test is false.
        if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
        if (!committed.ok()) return Err(std::move(committed).error());
        return v;
      }
    }
    // SQLite rolls back by itself on some errors, such as a full disk, and a ROLLBACK outside a
    // transaction would be an error of its own, hence the test.
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
    return Err(std::move(steps).error());
  }();

  if (auto reset = connection.set_busy_timeout(5000); !reset.ok())
    return Err(std::move(reset).error());
  return result;
}

// The primary key makes a seq unique within its chat, not across chats, so the later queries that
// order by seq or take its maximum always name the session or partition by it.
Result<void, StoreError> migrate_events_and_kv(Connection& connection) {
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS events(session_id TEXT NOT NULL, seq INTEGER NOT NULL, ts TEXT "
      "NOT NULL, "
      "schema_version INTEGER NOT NULL, parent_seq INTEGER, body TEXT NOT NULL, PRIMARY "
      "KEY(session_id,seq)); "
      "CREATE INDEX IF NOT EXISTS events_session ON events(session_id,seq); "
      "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);");
}

// The primary key already has an index on the same two columns in the same order, so lookups lose
// nothing and each append has one index fewer to update.
Result<void, StoreError> migrate_drop_events_session_index(Connection& connection) {
  return connection.execute("DROP INDEX IF EXISTS events_session;");
}

namespace {

// The sessions row of the chat whose session_started event is `x`.
std::string session_row(const std::string& x) {
  // The first message is the one with the lowest seq and the title the one with the highest;
  // either is NULL when there is none. For a start at 1, messages at 2 and 7 and a rename at 5,
  // the row gets last_seq 7, the text of 2 and the title of 5. Both texts are cut to 1000
  // characters. `x` must already be in `events`, or MAX(seq) could be NULL.
  return x + ".session_id, json_extract(" + x + ".body, '$.project'), " + x +
         ".ts, (SELECT MAX(seq) FROM events WHERE session_id = " + x +
         ".session_id), (SELECT substr(json_extract(body, '$.text'), 1, 1000) FROM events WHERE "
         "session_id = " +
         x + ".session_id AND " + body_kind_test("body", "user_message", "text") +
         " ORDER BY seq LIMIT 1), (SELECT substr(json_extract(body, '$.title'), 1, 1000) FROM "
         "events WHERE "
         "session_id = " +
         x + ".session_id AND " + body_kind_test("body", "session_renamed", "title") +
         " ORDER BY seq DESC LIMIT 1)";
}

// The order must match the expressions of session_row, which are assigned to these columns by
// position.
constexpr const char* kSessionColumns =
    "sessions(session_id, project_id, started_at, last_seq, first_message, renamed)";

// The two triggers on `events` that keep `sessions`.
std::string session_triggers() {
  // The row appears with the session_started event, and session_row then also picks up events
  // stored before it; until then the updates match nothing. MAX keeps last_seq from falling when a
  // lower seq arrives late, first_message is written only while NULL, and each rename overwrites
  // the last. The delete trigger runs for each event but acts only once none is left: of three
  // deleted events, only the third removes the row. A partial delete leaves last_seq unchanged.
  return std::string(
             "CREATE TRIGGER IF NOT EXISTS sessions_on_append AFTER INSERT ON events BEGIN\n"
             "  INSERT OR IGNORE INTO ") +
         kSessionColumns + " SELECT " + session_row("NEW") + " WHERE " +
         body_kind_test("NEW.body", "session_started", "project") +
         ";\n"
         "  UPDATE sessions SET last_seq = MAX(last_seq, NEW.seq) WHERE session_id = "
         "NEW.session_id;\n"
         "  UPDATE sessions SET first_message = substr(json_extract(NEW.body, '$.text'), 1, 1000) "
         "WHERE session_id = "
         "NEW.session_id AND first_message IS NULL AND " +
         body_kind_test("NEW.body", "user_message", "text") +
         ";\n"
         "  UPDATE sessions SET renamed = substr(json_extract(NEW.body, '$.title'), 1, 1000) WHERE "
         "session_id = "
         "NEW.session_id AND " +
         body_kind_test("NEW.body", "session_renamed", "title") +
         ";\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS sessions_on_delete AFTER DELETE ON events WHEN NOT EXISTS "
         "(SELECT 1 FROM events "
         "WHERE session_id = OLD.session_id) BEGIN\n"
         "  DELETE FROM sessions WHERE session_id = OLD.session_id;\n"
         "END;\n";
}

}  // namespace

// CREATE TRIGGER IF NOT EXISTS would keep a trigger of the same name with whatever text it has, so
// both are dropped first to make the current text take effect.
Result<void, StoreError> create_session_triggers(Connection& connection) {
  return connection.execute(
      "DROP TRIGGER IF EXISTS sessions_on_append;\n"
      "DROP TRIGGER IF EXISTS sessions_on_delete;\n" +
      session_triggers());
}

// Everything in `sessions` derives from `events`, so emptying and refilling it makes the migration
// repeatable. The refill goes in seq order with OR IGNORE, so if a chat has several
// session_started events the earliest makes the row. A chat with no such event carrying a text
// project gets no row.
Result<void, StoreError> migrate_sessions(Connection& connection) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS sessions(session_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
      "started_at TEXT NOT "
      "NULL, last_seq INTEGER NOT NULL, first_message TEXT, renamed TEXT);\n"
      "CREATE INDEX IF NOT EXISTS sessions_project ON sessions(project_id, started_at);\n" +
      session_triggers() +
      "DELETE FROM sessions;\n"
      "INSERT OR IGNORE INTO " +
      std::string(kSessionColumns) + " SELECT " + session_row("e") + " FROM events e WHERE " +
      body_kind_test("e.body", "session_started", "project") + " ORDER BY e.session_id, e.seq;";
  return connection.execute(sql);
}

// The unique index allows one run per task and slot unless its origin is 'manual'; manual runs may
// share a time freely. CREATE TABLE IF NOT EXISTS passes over a table already there, so a column
// added to this text would not reach existing databases; later columns come through
// add_column_if_missing.
Result<void, StoreError> migrate_tasks(Connection& connection) {
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS scheduled_tasks(task_id TEXT PRIMARY KEY, project_id TEXT NOT "
      "NULL, project_root "
      "TEXT NOT NULL, name TEXT NOT NULL, prompt TEXT NOT NULL, schedule TEXT NOT NULL, enabled "
      "INTEGER NOT NULL, "
      "catch_up TEXT NOT NULL, grants TEXT NOT NULL, limits TEXT NOT NULL, state TEXT NOT NULL, "
      "active_since TEXT NOT "
      "NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);\n"
      "CREATE TABLE IF NOT EXISTS task_runs(run_id TEXT PRIMARY KEY, task_id TEXT NOT NULL, origin "
      "TEXT NOT NULL, "
      "scheduled_for TEXT NOT NULL, started_at TEXT, ended_at TEXT, session_id TEXT, status TEXT "
      "NOT NULL, reason "
      "TEXT, summary TEXT, tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL "
      "DEFAULT 0);\n"
      "CREATE INDEX IF NOT EXISTS task_runs_task ON task_runs(task_id, scheduled_for);\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS task_runs_slot ON task_runs(task_id, scheduled_for) WHERE "
      "origin <> "
      "'manual';");
}

// A user message is indexed at once, a reply only when its turn ends, as one row joining the
// turn's texts under the lowest seq. With turn ends at 4 and 9 and texts at 6 and 8, the event at
// 9 adds one row with seq 6. HAVING drops the NULL row an aggregate would give for a turn without
// text. The table has no unique key, so without the DELETE before the refill a repeated migration
// would double every row.
Result<void, StoreError> migrate_chat_text(Connection& connection) {
  const std::string message = body_kind_test("NEW.body", "user_message", "text");
  const std::string text = body_kind_test("body", "assistant_text", "text");
  // group_concat over an ordered subquery stands in for the ordered aggregate
  // this SQLite lacks; the texts are joined in seq order either way.
  std::string sql =
      "CREATE VIRTUAL TABLE IF NOT EXISTS chat_text USING fts5(text, session_id UNINDEXED, seq "
      "UNINDEXED, tokenize = "
      "'porter unicode61 remove_diacritics 2');\n"
      "CREATE TRIGGER IF NOT EXISTS chat_text_on_message AFTER INSERT ON events WHEN " +
      message +
      " BEGIN\n"
      "  INSERT INTO chat_text(text, session_id, seq) VALUES (json_extract(NEW.body, '$.text'), "
      "NEW.session_id, "
      "NEW.seq);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS chat_text_on_reply AFTER INSERT ON events WHEN " +
      is_turn_end("NEW.body") +
      " BEGIN\n"
      "  INSERT INTO chat_text(text, session_id, seq) SELECT group_concat(t, ''), NEW.session_id, "
      "MIN(s) FROM (SELECT "
      "json_extract(body, '$.text') AS t, seq AS s FROM events WHERE session_id = NEW.session_id "
      "AND seq < NEW.seq "
      "AND seq > COALESCE((SELECT MAX(seq) FROM events WHERE session_id = NEW.session_id AND seq < "
      "NEW.seq AND " +
      is_turn_end("body") + "), 0) AND " + text +
      " ORDER BY seq) HAVING COUNT(*) > 0;\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS chat_text_on_delete AFTER DELETE ON events WHEN NOT EXISTS "
      "(SELECT 1 FROM events "
      "WHERE session_id = OLD.session_id) BEGIN\n"
      "  DELETE FROM chat_text WHERE session_id = OLD.session_id;\n"
      "END;\n"
      "DELETE FROM chat_text;\n"
      "INSERT INTO chat_text(text, session_id, seq) SELECT json_extract(body, '$.text'), "
      "session_id, seq FROM events "
      "WHERE " +
      body_kind_test("body", "user_message", "text") +
      " ORDER BY session_id, seq;\n"
      "WITH numbered AS (SELECT session_id, seq, body, SUM(CASE WHEN " +
      is_turn_end("body") +
      " THEN 1 ELSE 0 END) OVER (PARTITION BY session_id ORDER BY seq) AS turn FROM events), turns "
      "AS (SELECT "
      "session_id, MAX(turn) AS turns FROM numbered GROUP BY session_id) "
      "INSERT INTO chat_text(text, session_id, seq) SELECT group_concat(t, ''), session_id, "
      "MIN(seq) FROM (SELECT "
      "n.session_id AS session_id, n.seq AS seq, json_extract(n.body, '$.text') AS t, n.turn AS "
      "turn FROM numbered n "
      "JOIN turns USING (session_id) WHERE " +
      body_kind_test("n.body", "assistant_text", "text") +
      " AND n.turn < turns.turns ORDER BY n.session_id, n.seq) GROUP BY session_id, turn;";
  // The refill numbers each event by the turn ends up to and including it. Texts in a chat's
  // highest number come after its last turn end, so they are left for the trigger to add when that
  // turn closes. With ends at 4 and 9, a text at 6 has number 1, below the maximum of 2, and goes
  // in; one at 11 has number 2 and waits.
  return connection.execute(sql);
}

// SQLite adds a NOT NULL column only with a default that isn't NULL; it also makes every task
// already stored a 'prompt' one. `dashboard` may be NULL, so it needs none.
Result<void, StoreError> migrate_task_kind_and_dashboard(Connection& connection) {
  QM_TRY_VOID(add_column_if_missing(
      connection, "scheduled_tasks", "kind",
      "ALTER TABLE scheduled_tasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'prompt'"));
  QM_TRY_VOID(add_column_if_missing(connection, "scheduled_tasks", "dashboard",
                                    "ALTER TABLE scheduled_tasks ADD COLUMN dashboard TEXT"));
  // Allows one task per project and dashboard, and leaves tasks without a dashboard out of the
  // index. It names a column added just above, so it has to come after it.
  return connection.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS scheduled_tasks_dashboard ON scheduled_tasks(project_id, "
      "dashboard) WHERE "
      "dashboard IS NOT NULL;");
}

// Tasks already stored become unshared through the default of 0, while runs already recorded keep
// a NULL project_id, which readers of that column have to expect.
Result<void, StoreError> migrate_task_shared_and_run_project(Connection& connection) {
  QM_TRY_VOID(add_column_if_missing(
      connection, "scheduled_tasks", "shared",
      "ALTER TABLE scheduled_tasks ADD COLUMN shared INTEGER NOT NULL DEFAULT 0"));
  QM_TRY_VOID(add_column_if_missing(connection, "task_runs", "project_id",
                                    "ALTER TABLE task_runs ADD COLUMN project_id TEXT"));
  // Runs without a session stay out of the index, so it serves only queries whose condition rules
  // out a NULL session_id, as an equality does.
  return connection.execute(
      "CREATE INDEX IF NOT EXISTS task_runs_session ON task_runs(session_id) WHERE session_id IS "
      "NOT NULL;");
}

// SQLite uses this partial index only for a query whose condition implies status = 'queued'. A run
// leaves the index as soon as its status changes, so it stays as small as the queue.
Result<void, StoreError> migrate_queued_runs_index(Connection& connection) {
  // The scheduler asks for the waiting runs every 30 seconds; without this
  // index that reads every run ever recorded, and the waiting ones are few.
  return connection.execute(
      "CREATE INDEX IF NOT EXISTS task_runs_queued ON task_runs(scheduled_for) WHERE status = "
      "'queued';");
}

// The prefix is 24 characters long, so the project id starts at the 25th. A record for p1 holding
// ["/a","/b","/a"] becomes two rows, the repeat being ignored. The inner query lets only valid
// arrays through, since json_each raises an error on malformed text; items that aren't strings or
// exceed 4096 characters are passed over. The old records are deleted after the copy, so a second
// run finds nothing to move and keeps the rows.
Result<void, StoreError> migrate_linked_folders(Connection& connection) {
  // Each record was a JSON list of paths under "quenmoor.linked-folders.<project id>";
  // one that does not read as such (or is over the old reader's 1 MB) granted
  // nothing and moves as nothing.
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS linked_folders(project_id TEXT NOT NULL, path TEXT NOT NULL, "
      "PRIMARY KEY(project_id, path));\n"
      "INSERT OR IGNORE INTO linked_folders(project_id, path) "
      "SELECT substr(k.key, 25), j.value FROM (SELECT key, value FROM kv WHERE "
      "substr(key, 1, 24) = 'quenmoor.linked-folders.' AND length(value) <= 1048576 AND "
      "json_valid(value) AND json_type(value) = 'array') AS k, json_each(k.value) AS j "
      "WHERE j.type = 'text' AND length(j.value) <= 4096 ORDER BY k.key, j.id;\n"
      "DELETE FROM kv WHERE substr(key, 1, 24) = 'quenmoor.linked-folders.';");
}

// With 10:00 stored, inserting 11:00 deletes the row and writes a new one, while inserting 09:00
// deletes nothing and NOT EXISTS stops the insert. Slots compare as text, so their format must
// sort in time order. A delete recomputes the maximum, and its NULL test covers a task left
// without automatic runs. An update recomputes both the old and the new task, whatever the origin,
// since a run may have moved or changed between manual and automatic. The closing refill makes the
// migration repeatable.
Result<void, StoreError> migrate_last_slots(Connection& connection) {
  // The scheduler reads every task's latest automatic slot every 30 seconds.
  // Through the slot index that is one seek per task, each landing on a leaf
  // of its own, so a tick over many tasks rereads (and decrypts) about as
  // many pages as there are tasks. This table keeps the answer in a few
  // pages; its triggers keep it equal to the MAX over task_runs whatever
  // writes the runs, an older build of the store included. No statement in
  // them can conflict: a conflict policy of their own would give way to the
  // writing statement's (runs are inserted OR IGNORE).
  return connection.execute(
      "CREATE TABLE IF NOT EXISTS task_last_slots(task_id TEXT PRIMARY KEY, scheduled_for TEXT "
      "NOT NULL) WITHOUT ROWID;\n"
      "CREATE TRIGGER IF NOT EXISTS task_last_slots_on_insert AFTER INSERT ON task_runs WHEN "
      "NEW.origin <> 'manual' BEGIN\n"
      "  DELETE FROM task_last_slots WHERE task_id = NEW.task_id AND scheduled_for < "
      "NEW.scheduled_for;\n"
      "  INSERT INTO task_last_slots(task_id, scheduled_for) SELECT NEW.task_id, "
      "NEW.scheduled_for WHERE NOT EXISTS (SELECT 1 FROM task_last_slots WHERE task_id = "
      "NEW.task_id);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS task_last_slots_on_delete AFTER DELETE ON task_runs WHEN "
      "OLD.origin <> 'manual' BEGIN\n"
      "  DELETE FROM task_last_slots WHERE task_id = OLD.task_id;\n"
      "  INSERT INTO task_last_slots(task_id, scheduled_for) SELECT OLD.task_id, last FROM "
      "(SELECT MAX(scheduled_for) AS last FROM task_runs WHERE task_id = OLD.task_id AND origin "
      "<> 'manual') WHERE last IS NOT NULL;\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS task_last_slots_on_update AFTER UPDATE OF task_id, origin, "
      "scheduled_for ON task_runs BEGIN\n"
      "  DELETE FROM task_last_slots WHERE task_id IN (OLD.task_id, NEW.task_id);\n"
      "  INSERT INTO task_last_slots(task_id, scheduled_for) SELECT task_id, MAX(scheduled_for) "
      "FROM task_runs WHERE task_id IN (OLD.task_id, NEW.task_id) AND origin <> 'manual' GROUP BY "
      "task_id;\n"
      "END;\n"
      "DELETE FROM task_last_slots;\n"
      "INSERT INTO task_last_slots(task_id, scheduled_for) SELECT task_id, MAX(scheduled_for) "
      "FROM task_runs WHERE origin <> 'manual' GROUP BY task_id;");
}

}  // namespace qm::store

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "store/aside.h"

namespace qm::store {

// Closing the descriptor releases the lock. The file itself stays: were it removed, one process
// could lock a new file of that name while another still held the old one.
MigrationLock::~MigrationLock() {
  if (fd_ >= 0) close(fd_);
}

// The lock file stands beside the database: chats.db gets chats.db.migrate.lock. The call waits
// without a time limit until the lock is free. A path ending in a slash has no file name and is
// refused.
Result<MigrationLock, StoreError> lock_migration(const std::filesystem::path& database) {
  if (!database.has_filename()) return Err(StoreError::message("the database has no name"));
  const std::filesystem::path lock_path =
      database.parent_path() / (database.filename().string() + ".migrate.lock");
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise hold
  // the lock on after this process closes it.
  int fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return Err(StoreError::io(std::error_code(errno, std::generic_category()),
                              "couldn't open " + lock_path.string()));
  while (flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait without the lock having been refused, so it is simply taken
    // up again.
    if (errno == EINTR) continue;
    // close may overwrite errno, so the reason is kept before it.
    const int saved = errno;
    close(fd);
    return Err(StoreError::io(std::error_code(saved, std::generic_category()),
                              "couldn't lock " + lock_path.string()));
  }
  return MigrationLock(fd);
}

// An empty result means there is nothing to protect. Otherwise the caller receives the lock and
// should hold it until run_migrations is done, so that a second process waits here instead of
// copying a database in the middle of its change.
Result<std::optional<MigrationLock>, StoreError> snapshot_before_migrating(
    Connection& connection, const std::filesystem::path& database, int count) {
  auto version = connection.user_version();
  if (!version.ok()) return Err(std::move(version).error());
  // A database from a newer version needs no copy either, as run_migrations only lowers its
  // number.
  if (*version >= count) return std::optional<MigrationLock>();
  auto has_table =
      connection.query_integer("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table')");
  if (!has_table.ok()) return Err(std::move(has_table).error());
  // A database without tables has just been created and holds no chats to copy.
  if (*has_table == 0) return std::optional<MigrationLock>();
  auto lock = lock_migration(database);
  if (!lock.ok()) return Err(std::move(lock).error());
  // The wait for the lock may have outlasted another process's migration. If both saw 11 with a
  // count of 14, the second reads 14 here and saves no copy.
  auto again = connection.user_version();
  if (!again.ok()) return Err(std::move(again).error());
  if (*again < count) {
    auto saved = save_snapshot(connection, database, *again);
    if (!saved.ok()) {
      // Returning here also destroys `lock`, which frees it for others. The caller must not
      // migrate after this error, since no copy exists to go back to.
      return Err(
          std::move(saved).error().wrap("Quenmoor didn't update its database, because it couldn't "
                                        "save a copy of your chats first"));
    }
  }
  return std::optional<MigrationLock>(std::move(*lock));
}

}  // namespace qm::store
