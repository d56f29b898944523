// A thin layer over SQLite's C interface for the store's record operations:
// prepared statements with typed binds and columns, batches, and the
// immediate-transaction rule. Failures come back as DbFailure values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/db_failure.h"

namespace qm::store::fsql {

using Status = Result<void, DbFailure>;

DbFailure last_error(sqlite3* db);

class Stmt {
 public:
  // Prepared with SQLITE_PREPARE_PERSISTENT when `cached`, for the
  // statements that run on every append or search.
  static Result<Stmt, DbFailure> prepare(sqlite3* db, std::string_view sql);
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind_optional(int index, const std::optional<std::string>& text);
  Stmt& bind_null(int index);

  // true: a row is there; false: done.
  Result<bool, DbFailure> step();
  // Steps to the end, ignoring rows.
  Status run();

  bool is_null(int column) const;
  // Typed columns: a column of another storage class is an access-layer failure.
  Result<std::string, DbFailure> text(int column) const;
  Result<std::optional<std::string>, DbFailure> optional_text(int column) const;
  Result<int64_t, DbFailure> integer(int column) const;
  Result<std::optional<int64_t>, DbFailure> optional_integer(int column) const;

  sqlite3_stmt* raw() { return stmt_; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Runs a batch of statements.
Status exec(sqlite3* db, const std::string& sql);

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT"; on any failure, rolls
// back when the connection is still inside the transaction (ignoring a
// failure of that) and returns the first failure.
template <class F>
auto in_transaction(sqlite3* db, const char* begin, F body) -> decltype(body()) {
  if (auto s = exec(db, begin); !s.ok()) return Err(std::move(s).error());
  auto result = body();
  if (result.ok()) {
    if (auto c = exec(db, "COMMIT"); !c.ok()) {
      if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
      return Err(std::move(c).error());
    }
    return result;
  }
  if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
  return result;
}

}  // namespace qm::store::fsql
