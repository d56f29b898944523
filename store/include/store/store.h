// Store: the one handle through which the program reads and writes the
// encrypted database. It owns one connection behind one plain mutex; every
// store operation takes the lock for its whole duration (a multi-statement
// transaction included), so operations never interleave on the connection.
// Shared by reference counting; lives until the program ends.
//
// Thread safety: all members may be called from any thread; they block on the
// lock and on SQLite's busy timeout, so callers run them on blocking workers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "keys/install_key.h"
#include "keys/secret_bytes.h"
#include "store/aside.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

class Store {
 public:
  // Opens (creating when needed) the database at `path` with `key`: folder,
  // interrupted-move check, plain-database move aside, key check, keyed
  // connection, pragmas (WAL, synchronous NORMAL, foreign keys, secure
  // delete, temporary storage in memory, no memory mapping), snapshot and
  // migrations, and the notices of what it did.
  static Result<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path,
                                                         const keys::DatabaseKey& key);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `f(Connection&)` under the connection lock and returns its result.
  template <class F>
  auto with_connection(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    return f(connection_);
  }

  // Runs `f(Connection&)` under the lock inside BEGIN IMMEDIATE ... COMMIT
  // (ROLLBACK on failure). `f` returns a Result<T, StoreError>.
  template <class F>
  auto immediate(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    return connection_.transaction("BEGIN IMMEDIATE", [&] { return f(connection_); });
  }
  template <class F>
  auto deferred(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    return connection_.transaction("BEGIN DEFERRED", [&] { return f(connection_); });
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  Store(Connection connection, std::filesystem::path path, int lock_fd);

  std::mutex mutex_;
  Connection connection_;
  std::filesystem::path path_;
  int lock_fd_;  // shared lock on the database file while the store is open
};

// "PRAGMA wal_checkpoint(TRUNCATE)", its row ignored.
Result<void, StoreError> checkpoint_truncate(Connection& connection);

// ---- opening the encrypted database ----

// $XDG_DATA_HOME (default ~/.local/share) joined with "Tolvane Co".
Result<std::filesystem::path, StoreError> app_data_dir();
Result<std::filesystem::path, StoreError> events_db_path();

// The first 16 bytes, or nothing when the file is missing or shorter.
Result<std::optional<std::array<uint8_t, 16>>, StoreError> read_database_header(const std::filesystem::path& path);
// Whether the file has 16 bytes that are not SQLite's plain header.
Result<bool, StoreError> looks_encrypted(const std::filesystem::path& path);
Result<void, StoreError> ensure_database_file(const std::filesystem::path& path);

Result<Connection, StoreError> open_keyed_connection(const std::filesystem::path& path, const keys::DatabaseKey& key);
// Read-only, immutable: takes no lock and makes no journal.
Result<Connection, StoreError> open_read_only_keyed(const std::filesystem::path& path, const keys::DatabaseKey& key);
Result<bool, StoreError> key_reads_schema(const std::filesystem::path& path, const keys::DatabaseKey& key);
Result<bool, StoreError> key_opens_part(const std::filesystem::path& path, const keys::DatabaseKey& key);

// What every successful open gives: the store and the install key it was
// opened with (for the project-memory key and the recovery key).
struct OpenedStore {
  std::shared_ptr<Store> store;
  keys::InstallKey install_key;
};

Result<OpenedStore, StoreError> open_with_install_key(const std::filesystem::path& path,
                                                      keys::InstallKeyStore& key_store);
Result<OpenedStore, StoreError> restore_from_recovery_key(const std::filesystem::path& path,
                                                          keys::InstallKeyStore& key_store,
                                                          std::string_view recovery_key);
struct FreshStore {
  OpenedStore opened;
  std::filesystem::path moved_to;
};
Result<FreshStore, StoreError> start_fresh(const std::filesystem::path& path, keys::InstallKeyStore& key_store,
                                           MoveReason reason);

}  // namespace qm::store
