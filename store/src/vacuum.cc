/*
 * Reads the connection's temp_store, switches it to FILE, runs VACUUM, then puts the setting back
 * whether or not VACUUM succeeded.
 */
#include "vacuum.h"

#include <string>

namespace qm::store {
namespace {

Result<int64_t, StoreError> temp_store_setting(Connection& db) {
  auto stmt = db.prepare("PRAGMA temp_store");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return Err(StoreError::api("PRAGMA temp_store returned no row"));
  return stmt->integer(0);
}

}  // namespace

Result<void, StoreError> vacuum_through_temporary_file(Connection& db) {
  auto setting = temp_store_setting(db);
  if (!setting.ok()) return Err(std::move(setting).error());
  if (auto file = db.execute("PRAGMA temp_store=FILE"); !file.ok()) return file;
  // SQLite refuses VACUUM inside an open transaction, so the caller must not hold one.
  auto vacuumed = db.execute("VACUUM");
  // 0, 1 or 2, as SQLite itself answered.
  auto back = db.execute("PRAGMA temp_store=" + std::to_string(*setting));
  // A VACUUM error takes precedence over one from the restore.
  if (!vacuumed.ok()) return vacuumed;
  return back;
}

}  // namespace qm::store
