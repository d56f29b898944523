/*
 * Runs SQL through SQLite and turns its failures into StoreError results. Text goes in through
 * prepare, whose statement is finalized when destroyed, or through cached, which lends a statement
 * kept in cache_ and takes it back by clearing an in_use flag. Values are bound first, step then
 * moves to a row, and the typed readers check a column's type before they read it. Once close has
 * run, execute, prepare and cached return an error instead of touching the null handle.
 */
#include "store/connection.h"

namespace qm::store {

namespace {

// SQLite's failure, said in the product's words where they are the user's
// to read: a damaged page.
StoreError said(int code, std::string message) {
  StoreError error = StoreError::sqlite(code, std::move(message));
  // The low byte of an extended code is its primary code, so variants match too:
  // SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
  if ((code & 0xff) == SQLITE_CORRUPT) return std::move(error).wrap(kDamagedPart);
  return error;
}

}  // namespace

StoreError sqlite_error(sqlite3* db, int rc) {
  // The extended code says more than rc when both share a low byte: for rc 5 (SQLITE_BUSY) and an
  // extended 261 (SQLITE_BUSY_RECOVERY), 261 is kept. Without a handle there is only rc to go by.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errcode reflects the last API call; keep the code we were given
  // when the two disagree (an error from sqlite3_exec's own step).
  return said((code & 0xff) == (rc & 0xff) ? code : rc,
              message != nullptr ? message : sqlite3_errstr(rc));
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), in_use_(other.in_use_) {
  // The moved-from statement must hold nothing, or its destructor would finalize the statement
  // under the new owner, or hand it back to the cache while still in use.
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // A non-null in_use_ means the cache owns the statement. It is reset to end its run, and its
  // bindings are cleared separately because a reset keeps them and the next borrower would inherit
  // the old values.
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away before
  // the statement is stepped.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  // Only a missing value becomes NULL; an empty string is still bound as text of length 0.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_optional(int index, std::optional<int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<bool, StoreError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(sqlite_error(db_, rc));
}

// Steps to the end and drops any rows, since a statement that yields rows is not finished at its
// first one and a later step can still fail.
Result<void, StoreError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) return {};
  }
}

// Each sqlite3_column_* call looks the column up and settles the
// connection's error state again; a typed read takes the column's value
// once and asks it for its type and contents. The connections are used by
// one thread at a time (the store's locks), which is all the value's
// unprotected form asks of its caller.
namespace {
sqlite3_value* column_value(sqlite3_stmt* stmt, int column) {
  return sqlite3_column_value(stmt, column);
}
}  // namespace

bool Statement::is_null(int column) const {
  return sqlite3_value_type(column_value(stmt_, column)) == SQLITE_NULL;
}

namespace {
std::string column_name(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return name != nullptr ? name : std::to_string(column);
}
}  // namespace

// Returns a copy, which stays valid after the statement is stepped again or destroyed; text_view
// does not give that.
Result<std::string, StoreError> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view.ok()) return Err(std::move(view).error());
  return std::string(*view);
}

// The view points into memory SQLite owns, so it must be used or copied before the statement is
// stepped, reset or finalized.
Result<std::string_view, StoreError> Statement::text_view(int column) const {
  sqlite3_value* value = column_value(stmt_, column);
  // Checked first because SQLite would otherwise convert silently: an integer 42 would come back
  // as the text "42".
  if (sqlite3_value_type(value) != SQLITE_TEXT) {
    return Err(StoreError::api("the column " + column_name(stmt_, column) + " is not text"));
  }
  // The text is asked for before its byte count, because this call may convert the value to UTF-8
  // and the count must be that of the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(value)));
}

Result<int64_t, StoreError> Statement::integer(int column) const {
  sqlite3_value* value = column_value(stmt_, column);
  // Without this check SQLite would convert here as well, reading the text "12x" as 12.
  if (sqlite3_value_type(value) != SQLITE_INTEGER) {
    return Err(StoreError::api("the column " + column_name(stmt_, column) + " is not an integer"));
  }
  return static_cast<int64_t>(sqlite3_value_int64(value));
}

// NULL is a success with no value, while a value of another type is still an error.
Result<std::optional<std::string>, StoreError> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value.ok()) return Err(std::move(value).error());
  return std::optional<std::string>(std::move(value).value());
}

Result<std::optional<int64_t>, StoreError> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<int64_t>();
  auto value = integer(column);
  if (!value.ok()) return Err(std::move(value).error());
  return std::optional<int64_t>(*value);
}

Connection::~Connection() { close(); }

// Statements lent by cached must be gone before this runs, since their destructors use both the
// statement and the flag in its cache entry. Those from prepare may outlive it: sqlite3_close_v2
// puts off the real close until they are finalized. A second call finds an empty cache and a null
// handle and does nothing.
void Connection::close() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

StoreError closed_error() { return StoreError::message(kConnectionClosed); }

}  // namespace

Result<void, StoreError> Connection::execute(const std::string& sql) {
  if (db_ == nullptr) return Err(closed_error());
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  // SQLite allocated the message, so it is freed here, after the copy into text; freeing null does
  // nothing.
  sqlite3_free(message);
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return Err(said(code, std::move(text)));
}

Result<Statement, StoreError> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return Err(closed_error());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Err(sqlite_error(db_, rc));
  // SQLite reports success with no statement when the text holds only blanks or comments.
  if (stmt == nullptr) return Err(StoreError::api("the statement text is empty"));
  // Wrapped before the tail is checked, so that the error return below finalizes the statement.
  Statement statement(db_, stmt, nullptr);
  // The tail is what follows the first statement: "SELECT 1; " leaves a blank and passes, "SELECT
  // 1; SELECT 2" leaves " SELECT 2" and is refused.
  if (tail != nullptr &&
      std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return Err(StoreError::api("more than one statement in one text"));
  }
  return statement;
}

Result<Statement, StoreError> Connection::cached(const std::string& sql) {
  if (db_ == nullptr) return Err(closed_error());
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for a long time and reused.
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return Err(sqlite_error(db_, rc));
    if (stmt == nullptr) return Err(StoreError::api("the statement text is empty"));
    it = cache_.emplace(sql, Cached{stmt}).first;
  }
  it->second.in_use = true;
  // The Statement keeps a pointer to the flag inside the cache entry, so the entry has to stay in
  // place until the Statement is destroyed.
  return Statement(db_, it->second.stmt, &it->second.in_use);
}

// Finalizes the cached statements nobody holds; those lent out are skipped, as their holders still
// point at them.
void Connection::release_cached() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.in_use) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

// Reads the first column of the first row and ignores further rows; a query without a row is an
// error, not 0.
Result<int64_t, StoreError> Connection::query_integer(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement.ok()) return Err(std::move(statement).error());
  auto row = statement->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::api("the query returned no row"));
  return statement->integer(0);
}

Result<std::string, StoreError> Connection::query_text(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement.ok()) return Err(std::move(statement).error());
  auto row = statement->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::api("the query returned no row"));
  // The text must be a copy, because the statement is finalized on return.
  return statement->text(0);
}

Result<int64_t, StoreError> Connection::user_version() {
  return query_integer("PRAGMA user_version");
}

Result<void, StoreError> Connection::set_user_version(int64_t version) {
  return execute("PRAGMA user_version = " + std::to_string(version));
}

Result<void, StoreError> Connection::set_busy_timeout(int milliseconds) {
  if (db_ == nullptr) return Err(closed_error());
  // SQLite retries a locked database for up to this long before it reports SQLITE_BUSY; zero or
  // less turns the waiting off.
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return Err(sqlite_error(db_, rc));
  return {};
}

}  // namespace qm::store
