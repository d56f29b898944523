// StoreCell: the application's one handle on the encrypted store, opened on
// first use rather than at start-up, so that a missing or locked database
// never holds up the window. The open store is kept beside the install key
// that opened it for the rest of the process (the key is wiped when it is
// replaced or released); a failed open is tried again on the next use,
// except a move aside that left the files in two folders, which is kept and
// answered from then on. The cell also carries the unlock screen's actions:
// status, start fresh, restore with a recovery key, show the recovery key,
// dismiss the moved-aside note.
//
// Thread safety: every member may be called from any thread and blocks
// (keychain, migrations, file moves), so callers run them on a blocking
// worker, never on the GTK main thread. Two locks: `state_` (held for the
// whole of an open, a start fresh or a restore) before `failure_mu_`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "keys/install_key.h"
#include "keys/keychain.h"
#include "store/store.h"
#include "tools/memory.h"

namespace qm::desktop {

inline constexpr const char* kNoAppDataDirectory = "No app data directory";
inline constexpr const char* kMovedAsideKey = "tolvane.plain-database-moved-aside";

// What the interface's unlock screen shows, tagged by `state`.
struct StoreStatus {
  enum class State { ready, locked, failed };
  State state = State::ready;
  std::optional<std::string> moved_aside;  // ready
  std::string reason;                      // locked: key_missing or wrong_key
  std::optional<std::string> path;         // locked, failed
  std::string kind;                        // failed: the error's code
  std::string message;                     // failed
  bool start_fresh = false;                // failed
};
nlohmann::ordered_json store_status_json(const StoreStatus& status);

// The error reports' count of "store_open_failed": the first failed open of
// the process, not yet reported.
uint64_t store_open_failed_count();

// The project-memory key of an install key.
tools::MemoryKey memory_key_for(const keys::InstallKey& install_key);

class StoreCell {
 public:
  // `db_path` is the database file, or none when the application data folder
  // cannot be found; the install key is read from `keychain`.
  StoreCell(std::optional<std::filesystem::path> db_path, std::shared_ptr<keys::Keychain> keychain);
  // The same over any install-key store (tests count and fail its reads).
  StoreCell(std::optional<std::filesystem::path> db_path,
            std::shared_ptr<keys::InstallKeyStore> key_store);

  // The cell for the database of the application data folder.
  static std::shared_ptr<StoreCell> for_app_data(std::shared_ptr<keys::Keychain> keychain);

  StoreCell(const StoreCell&) = delete;
  StoreCell& operator=(const StoreCell&) = delete;

  // The open store and a copy of its key, opening it now when needed.
  Result<std::pair<std::shared_ptr<store::Store>, keys::InstallKey>, store::StoreError> get();
  // The open store, or the failure's sentence ("No app data directory"...).
  Result<std::shared_ptr<store::Store>, std::string> handle();
  // The project-memory key, or the failure's sentence.
  Result<tools::MemoryKey, std::string> project_memory_key();
  // The store if it is open already; never opens it.
  std::shared_ptr<store::Store> if_open() const;
  // Lends the store (the open one and any opened later) threads for
  // decoding long reads; an empty one takes them back.
  void lend_workers(store::Workers workers);

  StoreStatus status();
  // Null when nothing was moved (the store is open), else the folder that
  // now holds the old files; or the failure's sentence.
  Result<std::optional<std::string>, std::string> start_fresh();
  Result<void, std::string> restore(std::string_view recovery_key);
  Result<std::string, std::string> recovery_key();
  Result<void, std::string> dismiss_moved_aside();
  // Keeps a split move-aside failure for the rest of the process.
  void note_failure(const store::StoreError& error);
  // For the program's end, once nothing more is to be written: the open
  // store's log goes into the database file and its connections close
  // (store::Store::close, waiting at most `most`), and nothing is opened
  // from then on. False when a read or write still held the store.
  bool close(std::chrono::milliseconds most);

  const std::optional<std::filesystem::path>& db_path() const { return db_path_; }

  // Runs between start_fresh's status and its lock; tests open the store
  // there the way another caller could.
  void set_before_fresh_lock_for_testing(std::function<void()> hook) {
    before_fresh_lock_ = std::move(hook);
  }

 private:
  std::optional<store::StoreError> kept_failure() const;
  Result<std::pair<std::shared_ptr<store::Store>, keys::InstallKey>, store::StoreError>
  open_locked();
  // Keeps `store` as the open store, lent the cell's workers; under state_.
  void hold(std::shared_ptr<store::Store> store);

  const std::optional<std::filesystem::path> db_path_;
  const std::shared_ptr<keys::Keychain> keychain_;
  const std::shared_ptr<keys::InstallKeyStore> key_store_;
  mutable std::mutex state_;
  std::shared_ptr<store::Store> store_;
  std::optional<keys::InstallKey> key_;
  mutable std::mutex failure_mu_;
  std::optional<store::StoreError> failure_;
  std::function<void()> before_fresh_lock_;
  store::Workers workers_;  // under state_
  bool closed_ = false;     // under state_
};

}  // namespace qm::desktop
