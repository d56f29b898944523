// What the connection commands share: a provider's stored accounts, and the
// three blocking steps a connector's sign-in command awaits while it runs on
// the asynchronous runtime (the store opened, the Google accounts read, the
// Microsoft configuration read). Each step hands its one call to a blocking
// worker, so a sign-in that waits minutes for the browser holds none; a
// worker that panicked or was cancelled answers its prefix and the
// runtime's description.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connectors_google/errors.h"
#include "desktop/app/runtime.h"
#include "keys/keychain.h"
#include "store/store.h"

namespace qm::desktop {

class StoreCell;

inline constexpr const char* kStoreTaskFailed = "Store task failed: ";
inline constexpr const char* kGoogleStatusTaskFailed = "Google status task failed: ";
inline constexpr const char* kMicrosoftStatusTaskFailed = "Microsoft status task failed: ";

// The stored accounts of `provider` in their stored order. A list that cannot
// be read is logged and counts as none, so a settings page still opens.
std::vector<store::ConnectedAccount> provider_accounts(store::Store& store,
                                                       std::string_view provider);

// Whether this build carries a Microsoft application registration: it does
// not, so Microsoft sign-in is off while stored accounts are still listed.
bool microsoft_app_configured();

struct MicrosoftConfig {
  bool configured = false;
  std::vector<store::ConnectedAccount> accounts;
};

Result<std::shared_ptr<store::Store>, std::string> open_store_blocking(
    Runtime& runtime, std::shared_ptr<StoreCell> cell);
Result<std::vector<store::ConnectedAccount>, std::string> google_accounts_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store);
Result<MicrosoftConfig, std::string> microsoft_config_blocking(Runtime& runtime,
                                                               std::shared_ptr<store::Store> store);

// The Google steps, each worded as its caller reports it: a worker that
// failed is "keychain task failed" or "store task failed".
using connectors::google::GoogleError;

// The refresh token under the address, as Gmail's profile gave it.
Result<void, GoogleError> store_google_token_blocking(Runtime& runtime,
                                                      std::shared_ptr<keys::Keychain> keychain,
                                                      const std::string& address,
                                                      const std::string& refresh_token);
struct SavedGoogleAccount {
  store::ConnectedAccount saved;
  std::optional<store::ConnectedAccount> replaced;  // the record it took the place of
};
// A new record for the address (the label of a stored account of the same
// address kept, switched on, connected now) saved in place or appended.
Result<SavedGoogleAccount, GoogleError> save_google_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& address,
    std::vector<std::string> scopes);
// The first stored Google account whose id equals `account_id`, ASCII case
// ignored.
Result<std::optional<store::ConnectedAccount>, GoogleError> find_google_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& account_id);
// The stored refresh token: the keychain's answer as it is.
Result<Result<std::optional<std::string>, keys::KeyError>, GoogleError> read_google_token_blocking(
    Runtime& runtime, std::shared_ptr<keys::Keychain> keychain, const std::string& account);
// The main entry, then every part entry.
Result<void, GoogleError> delete_google_token_blocking(Runtime& runtime,
                                                       std::shared_ptr<keys::Keychain> keychain,
                                                       const std::string& account);
Result<void, GoogleError> remove_google_account_blocking(Runtime& runtime,
                                                         std::shared_ptr<store::Store> store,
                                                         const std::string& account_id);

}  // namespace qm::desktop
