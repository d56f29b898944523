/*
 * Opens the store on first use and shares that handle with later callers. mu_ is held during the
 * open as well, so callers that arrive together don't open the database twice. A failure isn't
 * remembered, so the next handle call tries again.
 */
#include "desktop/store_cell.h"

namespace qm::desktop {

// key_store_ is built from the member because the parameter has been moved from; this needs
// keychain_ to be declared before it.
StoreCell::StoreCell(std::optional<std::filesystem::path> db_path, std::shared_ptr<keys::Keychain> keychain)
    : db_path_(std::move(db_path)), keychain_(std::move(keychain)), key_store_(*keychain_) {}

std::shared_ptr<StoreCell> StoreCell::for_app_data(std::shared_ptr<keys::Keychain> keychain) {
  auto path = store::events_db_path();
  std::optional<std::filesystem::path> db;
  if (path.ok()) db = *path;
  return std::make_shared<StoreCell>(std::move(db), std::move(keychain));
}

Result<std::shared_ptr<store::Store>, std::string> StoreCell::handle() {
  std::lock_guard lock(mu_);
  if (store_) return store_;
  if (!db_path_) return Err(std::string(kNoAppDataDirectory));
  auto opened = store::open_with_install_key(*db_path_, key_store_);
  if (!opened.ok()) return Err(opened.error().headline());
  store_ = std::move(opened->store);
  return store_;
}

std::shared_ptr<store::Store> StoreCell::if_open() const {
  std::lock_guard lock(mu_);
  return store_;
}

}  // namespace qm::desktop
