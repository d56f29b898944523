// StoreCell: the application's one handle on the encrypted store, opened on
// first use rather than at start-up, so that a missing or locked database
// never holds up the window. The first successful open is kept for the rest of
// the process; a failed open is tried again on the next use, except that a
// missing application data folder is final.
//
// Thread safety: `handle` may be called from any thread and blocks while the
// store opens (reading the install key and running migrations), so callers
// run it on a blocking worker, never on the GTK main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "keys/install_key.h"
#include "keys/keychain.h"
#include "store/store.h"

namespace qm::desktop {

inline constexpr const char* kNoAppDataDirectory = "No app data directory";

class StoreCell {
 public:
  // `db_path` is the database file, or none when the application data folder
  // cannot be found; the install key is read from `keychain`.
  StoreCell(std::optional<std::filesystem::path> db_path, std::shared_ptr<keys::Keychain> keychain);

  // The cell for the database of the application data folder.
  static std::shared_ptr<StoreCell> for_app_data(std::shared_ptr<keys::Keychain> keychain);

  StoreCell(const StoreCell&) = delete;
  StoreCell& operator=(const StoreCell&) = delete;

  // The open store, opening it now when it is not open yet. Failure: the
  // opening error's sentence, or "No app data directory".
  Result<std::shared_ptr<store::Store>, std::string> handle();

  // The store if it is open already; never opens it.
  std::shared_ptr<store::Store> if_open() const;

  const std::optional<std::filesystem::path>& db_path() const { return db_path_; }

 private:
  const std::optional<std::filesystem::path> db_path_;
  const std::shared_ptr<keys::Keychain> keychain_;
  keys::KeychainInstallKeyStore key_store_;
  mutable std::mutex mu_;  // held for the whole of one open
  std::shared_ptr<store::Store> store_;
};

}  // namespace qm::desktop
