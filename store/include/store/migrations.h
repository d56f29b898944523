// The database's schema and how a file of any older version is brought to
// the current one. The schema version is `PRAGMA user_version` and equals the
// number of migrations applied; this build knows fourteen. Every migration can
// run again on a database that already has its effect, because an older
// build sets a newer file back to its own version and this build then
// re-applies what lies above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

inline constexpr int kSchemaVersion = 14;

using Migration = Result<void, StoreError> (*)(Connection& connection);

// The fourteen migrations in order; entry n-1 produces version n.
const std::vector<Migration>& store_migrations();

// Runs the migrations above the file's version inside one immediate
// transaction (busy timeout 60 s meanwhile, 5 s afterwards) and returns the
// version found. A newer file is set back to `count`.
Result<int64_t, StoreError> run_migrations(Connection& connection,
                                           const std::vector<Migration>& migrations, int count);

// An exclusive lock on "<database name>.migrate.lock" beside the database,
// held while the object lives.
class MigrationLock {
 public:
  explicit MigrationLock(int fd) : fd_(fd) {}
  MigrationLock(MigrationLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MigrationLock& operator=(MigrationLock&&) = delete;
  ~MigrationLock();

 private:
  int fd_;
};
Result<MigrationLock, StoreError> lock_migration(const std::filesystem::path& database);

// When the file is an older, non-empty database: takes the migration lock
// and, if the file is still older once it holds it, saves a snapshot. The
// caller keeps the lock until run_migrations returns.
Result<std::optional<MigrationLock>, StoreError> snapshot_before_migrating(
    Connection& connection, const std::filesystem::path& database, int count);

// The single migrations, by the version they produce.
Result<void, StoreError> migrate_events_and_kv(Connection& connection);
Result<void, StoreError> migrate_drop_events_session_index(Connection& connection);
Result<void, StoreError> migrate_sessions(Connection& connection);
Result<void, StoreError> migrate_tasks(Connection& connection);
Result<void, StoreError> migrate_chat_text(Connection& connection);
Result<void, StoreError> migrate_task_kind_and_dashboard(Connection& connection);
Result<void, StoreError> migrate_task_shared_and_run_project(Connection& connection);
Result<void, StoreError> migrate_queued_runs_index(Connection& connection);
Result<void, StoreError> migrate_last_slots(Connection& connection);
// The linked-folder records move out of the key-value table into their own.
Result<void, StoreError> migrate_linked_folders(Connection& connection);

}  // namespace qm::store
