// A thin owner of one SQLite connection for the store: batches, prepared
// statements (with a cache for those that run often), typed binds and
// columns (optional ones included) and the transaction rule (BEGIN ...
// COMMIT, ROLLBACK on failure). Every store operation goes through it, and
// every failure is a StoreError value. Not thread-safe: the Store's lock
// guards it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store_error.h"

namespace qm::store {

// The connection's last error as a StoreError.
StoreError sqlite_error(sqlite3* db, int rc);

// What a connection answers once it is closed.
inline constexpr const char* kConnectionClosed = "Quenmoor is closing, so nothing more is saved";

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();  // finalizes, or resets a cached statement for its next use

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, int64_t value);
  Statement& bind_null(int index);
  // NULL for none.
  Statement& bind_optional(int index, const std::optional<std::string>& text);
  Statement& bind_optional(int index, std::optional<int64_t> value);

  // true: a row is there; false: done.
  Result<bool, StoreError> step();
  // Steps to the end, ignoring rows.
  Result<void, StoreError> run();

  bool is_null(int column) const;
  // Typed columns: a column of another storage class is an access-layer
  // failure naming the column; the optional forms read NULL as none.
  Result<std::string, StoreError> text(int column) const;
  // The text in SQLite's own buffer, valid until the next step or reset:
  // for reads that decode a row where it lies instead of copying it out.
  Result<std::string_view, StoreError> text_view(int column) const;
  Result<int64_t, StoreError> integer(int column) const;
  Result<std::optional<std::string>, StoreError> optional_text(int column) const;
  Result<std::optional<int64_t>, StoreError> optional_integer(int column) const;

  sqlite3_stmt* raw() { return stmt_; }

 private:
  friend class Connection;
  // `in_use` (a cached statement's mark in its connection's cache, nullptr
  // for one of its own) is cleared when this is dropped.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use)
      : db_(db), stmt_(stmt), in_use_(in_use) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept
      : db_(other.db_), cache_(std::move(other.cache_)), setups_(std::move(other.setups_)) {
    other.db_ = nullptr;
  }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  // Finalizes its statements and closes it (the last connection on a file
  // checkpoints the log as it goes); from then on every statement asked of
  // it fails with kConnectionClosed. No Statement of it may be alive.
  void close();

  // Runs a batch of statements.
  Result<void, StoreError> execute(const std::string& sql);
  Result<Statement, StoreError> prepare(std::string_view sql);
  // A statement kept prepared until release_cached (or the connection's
  // end). One use at a time: the returned Statement resets it when dropped.
  Result<Statement, StoreError> cached(const std::string& sql);
  // Finalizes the cached statements no Statement holds: each is prepared
  // again at its next use. Their programs are most of what a connection
  // holds at rest (the statements a program runs at start alone come to
  // about a megabyte).
  void release_cached();
  size_t cached_count() const { return cache_.size(); }

  // The first column of the first row of a query (an access-layer error when
  // there is no row).
  Result<int64_t, StoreError> query_integer(std::string_view sql);
  Result<std::string, StoreError> query_text(std::string_view sql);

  Result<int64_t, StoreError> user_version();
  Result<void, StoreError> set_user_version(int64_t version);
  Result<void, StoreError> set_busy_timeout(int milliseconds);
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t total_changes() const { return sqlite3_total_changes64(db_); }
  bool in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  // Once-per-connection setups (functions added to it, say), by name: a
  // setup is marked once it has succeeded.
  bool has_setup(std::string_view name) const { return setups_.find(name) != setups_.end(); }
  void mark_setup(std::string_view name) { setups_.emplace(name); }

  // Runs `body()` between `begin` ("BEGIN IMMEDIATE" or "BEGIN DEFERRED")
  // and "COMMIT"; on a failure of the body or of the commit, rolls back while
  // still inside the transaction (ignoring that statement's own failure).
  template <class F>
  auto transaction(const char* begin, F&& body) -> decltype(body()) {
    if (auto started = execute(begin); !started.ok()) return Err(std::move(started).error());
    auto result = body();
    if (result.ok()) {
      auto committed = execute("COMMIT");
      if (in_transaction()) (void)execute("ROLLBACK");
      if (!committed.ok()) return Err(std::move(committed).error());
      return result;
    }
    if (in_transaction()) (void)execute("ROLLBACK");
    return result;
  }

 private:
  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use = false;  // a Statement holds it
  };
  // A map, so that each entry's mark stays where its Statement points.
  std::map<std::string, Cached, std::less<>> cache_;
  std::set<std::string, std::less<>> setups_;
};

}  // namespace qm::store
