// A plain (unencrypted) SQLite database with the tables the store's record
// operations use, for testing them at the SQL level.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/search_index.h"

namespace qm::store::testing {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

inline void exec_or_fail(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  ASSERT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
}

inline std::string kind_test(const std::string& col, const std::string& kind, const std::string& field) {
  return col + " LIKE '{\"type\":\"" + kind + "\"%' AND json_valid(" + col + ") AND json_extract(" + col +
         ", '$.type') = '" + kind + "' AND json_type(" + col + ", '$." + field + "') = 'text'";
}

// The events and kv tables, the session index with its triggers, and the
// two search indexes.
inline void create_schema(sqlite3* db) {
  exec_or_fail(db,
               "CREATE TABLE events(session_id TEXT NOT NULL, seq INTEGER NOT NULL, ts TEXT NOT NULL, "
               "schema_version INTEGER NOT NULL, parent_seq INTEGER, body TEXT NOT NULL, "
               "PRIMARY KEY(session_id,seq));"
               "CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
               "CREATE TABLE sessions(session_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
               "started_at TEXT NOT NULL, last_seq INTEGER NOT NULL, first_message TEXT, renamed TEXT);");
  exec_or_fail(db,
               "CREATE TRIGGER sessions_on_append AFTER INSERT ON events BEGIN "
               "INSERT OR IGNORE INTO sessions(session_id, project_id, started_at, last_seq, first_message, renamed) "
               "SELECT NEW.session_id, json_extract(NEW.body, '$.project'), NEW.ts, "
               "(SELECT MAX(seq) FROM events WHERE session_id = NEW.session_id), "
               "(SELECT substr(json_extract(body, '$.text'), 1, 1000) FROM events WHERE session_id = NEW.session_id AND " +
                   kind_test("body", "user_message", "text") + " ORDER BY seq LIMIT 1), "
               "(SELECT substr(json_extract(body, '$.title'), 1, 1000) FROM events WHERE session_id = NEW.session_id AND " +
                   kind_test("body", "session_renamed", "title") + " ORDER BY seq DESC LIMIT 1) "
               "WHERE " + kind_test("NEW.body", "session_started", "project") + ";"
               "UPDATE sessions SET last_seq = MAX(last_seq, NEW.seq) WHERE session_id = NEW.session_id;"
               "UPDATE sessions SET first_message = substr(json_extract(NEW.body, '$.text'), 1, 1000) "
               "WHERE session_id = NEW.session_id AND first_message IS NULL AND " +
                   kind_test("NEW.body", "user_message", "text") + ";"
               "UPDATE sessions SET renamed = substr(json_extract(NEW.body, '$.title'), 1, 1000) "
               "WHERE session_id = NEW.session_id AND " + kind_test("NEW.body", "session_renamed", "title") + ";"
               "END;"
               "CREATE TRIGGER sessions_on_delete AFTER DELETE ON events "
               "WHEN NOT EXISTS (SELECT 1 FROM events WHERE session_id = OLD.session_id) BEGIN "
               "DELETE FROM sessions WHERE session_id = OLD.session_id; END;");
  exec_or_fail(db,
               "CREATE TABLE scheduled_tasks(task_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
               "project_root TEXT NOT NULL, name TEXT NOT NULL, prompt TEXT NOT NULL, schedule TEXT NOT NULL, "
               "enabled INTEGER NOT NULL, catch_up TEXT NOT NULL, grants TEXT NOT NULL, limits TEXT NOT NULL, "
               "state TEXT NOT NULL, active_since TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
               "kind TEXT NOT NULL DEFAULT 'prompt', dashboard TEXT, shared INTEGER NOT NULL DEFAULT 0);"
               "CREATE TABLE task_runs(run_id TEXT PRIMARY KEY, task_id TEXT NOT NULL, origin TEXT NOT NULL, "
               "scheduled_for TEXT NOT NULL, started_at TEXT, ended_at TEXT, session_id TEXT, status TEXT NOT NULL, "
               "reason TEXT, summary TEXT, tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0, "
               "project_id TEXT);"
               "CREATE INDEX task_runs_task ON task_runs(task_id, scheduled_for);"
               "CREATE UNIQUE INDEX task_runs_slot ON task_runs(task_id, scheduled_for) WHERE origin <> 'manual';"
               "CREATE UNIQUE INDEX scheduled_tasks_dashboard ON scheduled_tasks(project_id, dashboard) "
               "WHERE dashboard IS NOT NULL;"
               "CREATE INDEX task_runs_session ON task_runs(session_id) WHERE session_id IS NOT NULL;");
  auto migrated = migrate_event_text(db);
  ASSERT_TRUE(migrated.ok()) << migrated.error().full_text();
}

inline Db open_db(const std::string& path = ":memory:") {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  Db db(raw);
  exec_or_fail(db.get(), "PRAGMA secure_delete = ON;");
  create_schema(db.get());
  return db;
}

inline int64_t count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

inline std::string text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  std::string out = "<no row>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(stmt, 0);
    out = p ? reinterpret_cast<const char*>(p) : "<null>";
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace qm::store::testing
