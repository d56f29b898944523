/*
 * Wraps SQLite's C calls in prepared statements and result values, and gives failures their short
 * code names. A Stmt is prepared, bound, stepped and read column by column, and its destructor
 * finalizes it. Columns are read strictly: a value of another storage class is an error, not
 * converted.
 */
#include "feature_sql.h"

namespace qm::store {

std::string DbFailure::code() const {
  switch (kind_) {
    case DbFailure::Kind::sqlite:
      // The low byte of an extended SQLite code is its primary code, so variants share one name:
      // SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10, SQLITE_IOERR, hence "io".
      switch (sqlite_code_ & 0xFF) {
        case SQLITE_PERM: return "permission_denied";
        case SQLITE_BUSY: return "busy";
        case SQLITE_LOCKED: return "locked";
        case SQLITE_NOMEM: return "out_of_memory";
        case SQLITE_READONLY: return "read_only";
        case SQLITE_IOERR: return "io";
        case SQLITE_CORRUPT: return "corrupt";
        case SQLITE_FULL: return "disk_full";
        case SQLITE_CANTOPEN: return "cannot_open";
        case SQLITE_CONSTRAINT: return "constraint";
        case SQLITE_NOTADB: return "not_a_database";
        default: return "sqlite";
      }
    case DbFailure::Kind::api: return "sqlite_api";
    case DbFailure::Kind::decode:
      switch (decode_) {
        case JsonReadError::Kind::data: return "decode_data";
        case JsonReadError::Kind::eof: return "decode_eof";
        case JsonReadError::Kind::syntax: return "decode_syntax";
      }
      return "decode_syntax";
    case DbFailure::Kind::timestamp: return "timestamp";
    case DbFailure::Kind::message: return "other";
  }
  return "other";
}

}  // namespace qm::store

namespace qm::store::fsql {

// Must be called straight after the failing call, because the connection keeps only its latest
// error.
DbFailure last_error(sqlite3* db) {
  return DbFailure::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// The length is passed along, so sql needs no terminating zero. Pass one statement: SQLite
// compiles only the first in the text.
Result<Stmt, DbFailure> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Err(last_error(db));
  // Empty text or a lone comment compiles without error but gives no statement.
  if (stmt == nullptr) return Err(DbFailure::api("the statement text holds no statement"));
  return Stmt(db, stmt);
}

Stmt::~Stmt() {
  // Null after a move, when the new owner finalizes the statement instead.
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the text may go away after this call.
  // Parameter indexes start at 1, column indexes at 0.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Stmt& Stmt::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Stmt& Stmt::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool, DbFailure> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(last_error(db_));
}

// Needed even for statements without rows, since a write takes effect only when stepped.
Status Stmt::run() {
  while (true) {
    auto r = step();
    if (!r.ok()) return Err(std::move(r).error());
    if (!*r) return {};
  }
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

namespace {
std::string column_name(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  // SQLite can return no name, for instance when out of memory; the column's number then stands in
  // for it in the message.
  return name ? name : std::to_string(column);
}
}  // namespace

// The storage class is tested before the value is fetched, because fetching can convert it.
Result<std::string, DbFailure> Stmt::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return Err(DbFailure::api("the column " + column_name(stmt_, column) + " is not text"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The byte count is asked for after the text, so it matches the UTF-8 form just fetched, and
  // zero bytes inside the text are kept.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Only NULL becomes none; a number or blob is still an error.
Result<std::optional<std::string>, DbFailure> Stmt::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto t = text(column);
  if (!t.ok()) return Err(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

Result<int64_t, DbFailure> Stmt::integer(int column) const {
  // A 7 stored as text or as a real number is refused, not converted.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return Err(DbFailure::api("the column " + column_name(stmt_, column) + " is not an integer"));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<int64_t>, DbFailure> Stmt::optional_integer(int column) const {
  if (is_null(column)) return std::optional<int64_t>();
  auto v = integer(column);
  if (!v.ok()) return Err(std::move(v).error());
  return std::optional<int64_t>(*v);
}

// Runs the statements in order and stops at the first failure. Outside a transaction, those before
// it stay in effect.
Status exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The failure is built before the message is freed. SQLite may leave the message null, in
    // which case the general text for the code is used.
    DbFailure f = DbFailure::sqlite(sqlite3_extended_errcode(db), message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return Err(std::move(f));
  }
  return {};
}

}  // namespace qm::store::fsql
