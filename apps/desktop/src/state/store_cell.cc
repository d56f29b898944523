/*
 * Holds one shared store with its install key, opens it on first use, and turns failures into a
 * status or a text. get opens through open_locked; start_fresh and restore are the other ways in,
 * and all of them pass the new store through hold. The state_ mutex guards the store, key, workers
 * and closed flag. failure_mu_ guards just the kept failure, which can therefore be read with or
 * without state_ held. Once a failure is kept, get returns it without trying to open again.
 */
#include "desktop/state/store_cell.h"

#include <atomic>
#include <cstdio>

#include "base/log.h"
#include "desktop/state/cut_turns.h"
#include "diagnostics/report_counters.h"
#include "keys/recovery_key.h"
#include "store/aside.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "tolvane_app::store";

// A path is bytes and need not be UTF-8, while the JSON library by default throws when it writes
// out invalid UTF-8.
std::string path_text(const std::filesystem::path& p) { return tools::utf8_lossy(p.string()); }

// A keychain-backed install-key store that owns its keychain.
class OwningKeychainKeyStore final : public keys::InstallKeyStore {
 public:
  explicit OwningKeychainKeyStore(std::shared_ptr<keys::Keychain> keychain)
      : keychain_(std::move(keychain)), inner_(*keychain_) {}
  Result<std::optional<keys::InstallKey>, keys::KeyError> get() override { return inner_.get(); }
  Result<void, keys::KeyError> set(const keys::InstallKey& key) override { return inner_.set(key); }

 private:
  // Must stay declared before inner_, which is built from it. Members are destroyed in reverse
  // order, so the keychain lives at least as long as inner_.
  std::shared_ptr<keys::Keychain> keychain_;
  keys::KeychainInstallKeyStore inner_;
};

}  // namespace

uint64_t store_open_failed_count() {
  return diagnostics::report_counters().count_of(diagnostics::ReportCode::store_open_failed);
}

tools::MemoryKey memory_key_for(const keys::InstallKey& install_key) {
  return keys::MemoryKey::derive(install_key);
}

nlohmann::ordered_json store_status_json(const StoreStatus& status) {
  nlohmann::ordered_json out;
  switch (status.state) {
    case StoreStatus::State::ready:
      out["state"] = "ready";
      if (status.moved_aside) out["moved_aside"] = *status.moved_aside;
      break;
    case StoreStatus::State::locked:
      out["state"] = "locked";
      out["reason"] = status.reason;
      out["path"] = status.path.value_or("");
      break;
    case StoreStatus::State::failed:
      out["state"] = "failed";
      out["kind"] = status.kind;
      out["message"] = status.message;
      // An unknown path is null here, while the locked state gives an empty text.
      out["path"] =
          status.path ? nlohmann::ordered_json(*status.path) : nlohmann::ordered_json(nullptr);
      out["start_fresh"] = status.start_fresh;
      break;
  }
  return out;
}

StoreCell::StoreCell(std::optional<std::filesystem::path> db_path,
                     std::shared_ptr<keys::Keychain> keychain)
    : db_path_(std::move(db_path)),
      keychain_(keychain),
      key_store_(std::make_shared<OwningKeychainKeyStore>(keychain)) {}

StoreCell::StoreCell(std::optional<std::filesystem::path> db_path,
                     std::shared_ptr<keys::InstallKeyStore> key_store)
    : db_path_(std::move(db_path)), key_store_(std::move(key_store)) {}

std::shared_ptr<StoreCell> StoreCell::for_app_data(std::shared_ptr<keys::Keychain> keychain) {
  auto path = store::events_db_path();
  std::optional<std::filesystem::path> db;
  // Without a path the cell is still made; the error comes out of open_locked at the first use.
  if (path.ok()) db = *path;
  return std::make_shared<StoreCell>(std::move(db), std::move(keychain));
}

std::optional<store::StoreError> StoreCell::kept_failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

Result<std::pair<std::shared_ptr<store::Store>, keys::InstallKey>, store::StoreError>
StoreCell::open_locked() {
  // Tested before store_, so a closed cell stops handing out the store even though it still holds
  // it.
  if (closed_) return Err(store::StoreError::message(store::kConnectionClosed));
  // A held store implies a key, because whoever calls hold sets key_ under the same lock.
  if (store_) return std::make_pair(store_, *key_);
  if (!db_path_) return Err(store::StoreError::message(kNoAppDataDirectory));
  // Runs with state_ held, so callers that arrive together wait here and then share the one store.
  auto opened = store::open_with_install_key(*db_path_, *key_store_);
  if (!opened.ok()) {
    // Just a split move is kept. After another failure the next get tries to open again, and each
    // failed try raises the counter.
    note_failure(opened.error());
    diagnostics::report_counters().count_store_open_failed();
    return Err(std::move(opened).error());
  }
  hold(std::move(opened->store));
  key_ = opened->install_key;
  return std::make_pair(store_, *key_);
}

Result<std::pair<std::shared_ptr<store::Store>, keys::InstallKey>, store::StoreError>
StoreCell::get() {
  if (auto kept = kept_failure()) return Err(std::move(*kept));
  std::lock_guard lock(state_);
  return open_locked();
}

Result<std::shared_ptr<store::Store>, std::string> StoreCell::handle() {
  auto got = get();
  if (!got.ok()) return Err(got.error().headline());
  return std::move(got->first);
}

Result<tools::MemoryKey, std::string> StoreCell::project_memory_key() {
  auto got = get();
  if (!got.ok()) return Err(got.error().headline());
  return memory_key_for(got->second);
}

void StoreCell::hold(std::shared_ptr<store::Store> store) {
  // Before anyone of this process can start a turn in it.
  close_cut_turns(store);
  store_ = std::move(store);
  store_->lend_workers(workers_);
}

void StoreCell::lend_workers(store::Workers workers) {
  std::lock_guard lock(state_);
  // Kept even while no store is open, so that hold can pass them on when one arrives.
  workers_ = std::move(workers);
  if (store_) store_->lend_workers(workers_);
}

// Gives null rather than opening the store. It doesn't look at closed_, so after close it still
// returns the held store.
std::shared_ptr<store::Store> StoreCell::if_open() const {
  std::lock_guard lock(state_);
  return store_;
}

// Goes through get, so asking for the status can itself open the store.
StoreStatus StoreCell::status() {
  StoreStatus status;
  auto got = get();
  if (got.ok()) {
    auto moved = got->first->kv_get(kMovedAsideKey);
    // A failed read of this key just leaves moved_aside out; the store still counts as open.
    if (moved.ok() && *moved) status.moved_aside = **moved;
    return status;
  }
  const store::StoreError& error = got.error();
  // An unlock error anywhere find can reach it means locked; other errors, a missing path among
  // them, mean failed.
  if (const auto* unlock = error.find<store::UnlockError>(); unlock != nullptr && db_path_) {
    status.state = StoreStatus::State::locked;
    status.reason = std::string(store::unlock_error_json(*unlock));
    status.path = path_text(*db_path_);
    return status;
  }
  status.state = StoreStatus::State::failed;
  status.kind = error.code();
  status.message = error.headline();
  if (db_path_) status.path = path_text(*db_path_);
  status.start_fresh = store::start_fresh_offered(error);
  return status;
}

// Returns the place the old files were moved to, or no value when a store is already open and
// nothing was moved.
Result<std::optional<std::string>, std::string> StoreCell::start_fresh() {
  // Read before state_ is locked, because status locks it too through get. The checks below are
  // repeated under the lock for that reason.
  const StoreStatus before = status();
  if (before.state == StoreStatus::State::ready) return std::optional<std::string>{};
  // A failed store needs start_fresh to have been offered; a locked one goes on without that test.
  if (before.state == StoreStatus::State::failed && !before.start_fresh) return Err(before.message);
  if (before_fresh_lock_) before_fresh_lock_();
  std::lock_guard lock(state_);
  // Another caller may have opened (or restored) the store since the status
  // was read; moving the files now would take a live database aside.
  if (store_) return std::optional<std::string>{};
  if (closed_) return Err(std::string(store::kConnectionClosed));
  if (auto kept = kept_failure()) return Err(kept->headline());
  if (!db_path_) return Err(std::string(kNoAppDataDirectory));
  const auto reason = before.state == StoreStatus::State::failed ? store::MoveReason::kDamaged
                                                                 : store::MoveReason::kLocked;
  auto fresh = store::start_fresh(*db_path_, *key_store_, reason);
  if (!fresh.ok()) {
    note_failure(fresh.error());
    return Err(fresh.error().headline());
  }
  hold(std::move(fresh->opened.store));
  key_ = fresh->opened.install_key;  // the old key's copy wipes itself
  return std::optional<std::string>(path_text(fresh->moved_to));
}

Result<void, std::string> StoreCell::restore(std::string_view recovery_key) {
  std::lock_guard lock(state_);
  // With a store already open this succeeds without looking at the recovery key.
  if (store_) return {};
  if (closed_) return Err(std::string(store::kConnectionClosed));
  if (auto kept = kept_failure()) return Err(kept->headline());
  if (!db_path_) return Err(std::string(kNoAppDataDirectory));
  auto restored = store::restore_from_recovery_key(*db_path_, *key_store_, recovery_key);
  if (!restored.ok()) {
    note_failure(restored.error());
    return Err(restored.error().headline());
  }
  hold(std::move(restored->store));
  key_ = restored->install_key;
  return {};
}

Result<std::string, std::string> StoreCell::recovery_key() {
  auto got = get();
  if (!got.ok()) return Err(got.error().headline());
  const keys::SecretText text = keys::recovery_key_encode(got->second);
  return std::string(text.str());
}

Result<void, std::string> StoreCell::dismiss_moved_aside() {
  auto store = handle();
  if (!store.ok()) return Err(store.error());
  auto deleted = (*store)->kv_delete(kMovedAsideKey);
  if (!deleted.ok()) return Err(deleted.error().headline());
  return {};
}

bool StoreCell::close(std::chrono::milliseconds most) {
  std::lock_guard lock(state_);
  // Set even when no store was ever opened, so a later get fails instead of opening one.
  closed_ = true;
  // Waits with state_ held, so other callers of the cell wait too. With no store there is nothing
  // to close, which counts as success.
  return store_ ? store_->close(most) : true;
}

// Remembers a failure just when a move aside left the database files split between two folders,
// since opening what remains in one of them would work on part of the data. Other errors return at
// once.
void StoreCell::note_failure(const store::StoreError& error) {
  const auto* split = error.find<store::SplitAside>();
  if (split == nullptr) return;
  std::string files = "[";
  for (size_t i = 0; i < split->files.size(); ++i) {
    if (i > 0) files += ", ";
    files += "\"" + split->files[i].first + "\"";
  }
  files += "]";
  std::fprintf(stderr,
               "store: a move aside couldn't put every file back; %s are now in two folders\n",
               files.c_str());
  log::error(kTarget, "a move aside couldn't put every file back", {{"files", files}});
  // Callers already hold state_, so the order is state_ and then failure_mu_. kept_failure lets go
  // of failure_mu_ before get takes state_, which keeps the two from deadlocking.
  std::lock_guard lock(failure_mu_);
  failure_ = error;
}

}  // namespace qm::desktop
