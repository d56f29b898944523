// A plain (unencrypted) SQLite database brought to the current schema by the
// store's own migrations, behind the store's connection type, for testing
// the record operations at the SQL level. The encrypted file itself is
// covered by the tests that open a Store.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "store/connection.h"
#include "store/migrations.h"
#include "store/search_index.h"

namespace qm::store::testing {

class Db {
 public:
  Db() = default;
  explicit Db(Connection connection)
      : connection_(std::make_unique<Connection>(std::move(connection))) {}
  Connection& get() const { return *connection_; }

 private:
  std::unique_ptr<Connection> connection_;
};

inline void exec_or_fail(Connection& db, const std::string& sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done.ok()) << done.error().full_text() << "\n" << sql;
}

inline Db open_db(const std::string& path = ":memory:") {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  Db db{Connection(raw)};
  exec_or_fail(db.get(), "PRAGMA secure_delete = ON;");
  auto migrated = run_migrations(db.get(), store_migrations(), kSchemaVersion);
  EXPECT_TRUE(migrated.ok()) << migrated.error().full_text();
  return db;
}

inline int64_t count(Connection& db, const std::string& sql) {
  auto n = db.query_integer(sql);
  EXPECT_TRUE(n.ok()) << sql << ": " << n.error().full_text();
  return n.ok() ? *n : -1;
}

inline std::string text(Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.ok()) << sql;
  if (!statement.ok()) return "<error>";
  auto row = statement->step();
  if (!row.ok() || !*row) return "<no row>";
  if (statement->is_null(0)) return "<null>";
  return reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), 0));
}

// Virtual machine steps `work` takes on `db`: a count, not a time, so a
// test of how much a read does holds on a loaded machine.
template <class Work>
int64_t count_steps(Connection& db, Work&& work) {
  int64_t steps = 0;
  sqlite3_progress_handler(
      db.raw(), 1,
      [](void* n) {
        ++*static_cast<int64_t*>(n);
        return 0;
      },
      &steps);
  std::forward<Work>(work)();
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  return steps;
}

// Pages `work` had to read into `db`'s page cache (again): with a small
// cache, about the pages it touches.
template <class Work>
int64_t count_cache_misses(Connection& db, Work&& work) {
  int current = 0, highest = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  std::forward<Work>(work)();
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  return current;
}

// Steps of one search that finds nothing.
inline int64_t search_steps(Connection& db, const Uuid& project, std::string_view query) {
  return count_steps(db, [&] {
    auto hits = search_events(db, project, query, 40);
    EXPECT_TRUE(hits.ok() && hits->empty());
  });
}

}  // namespace qm::store::testing
