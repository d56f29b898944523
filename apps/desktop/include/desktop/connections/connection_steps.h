// What the connection commands share: a provider's stored accounts, and the
// blocking steps a connector's sign-in command awaits while it runs on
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
#include "connectors_microsoft/app.h"
#include "desktop/app/runtime.h"
#include "desktop/app/worker_failure.h"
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

struct MicrosoftConfig {
  bool configured = false;
  std::vector<store::ConnectedAccount> accounts;
};

Result<std::shared_ptr<store::Store>, std::string> open_store_blocking(
    Runtime& runtime, std::shared_ptr<StoreCell> cell);
Result<std::vector<store::ConnectedAccount>, std::string> google_accounts_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store);
// `configured` from the settings (a build without a registration still
// lists its stored accounts).
Result<MicrosoftConfig, std::string> microsoft_config_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store,
    const connectors::microsoft::MicrosoftSettings& settings);

// The connectors' steps, each worded as its caller reports it: a worker
// that failed is "keychain task failed" or "store task failed", with the
// runtime's account of why as the cause.
using connectors::ConnectorError;
using connectors::google::GoogleError;

inline constexpr const char* kKeychainTaskFailed = "keychain task failed";

// The worker's value, or the caller's sentence with the runtime's account
// of why there was none as its cause.
template <class T>
Result<T, ConnectorError> connector_step(StepOutcome<T> outcome, const char* sentence) {
  if (outcome.is_panicked()) return Err(ConnectorError(sentence, outcome.panic_text()));
  if (outcome.is_cancelled()) return Err(ConnectorError(sentence, kWorkCancelled));
  return std::move(outcome).value();
}

// A refresh token's write or an entry's deletion, as the sign-ins and
// disconnects say a refusal.
Result<void, ConnectorError> stored_token(Result<void, keys::KeyError> written);
Result<void, ConnectorError> deleted_token(Result<void, keys::KeyError> deleted);

// The refresh token under the address, as Gmail's profile gave it.
Result<void, ConnectorError> store_google_token_blocking(Runtime& runtime,
                                                         std::shared_ptr<keys::Keychain> keychain,
                                                         const std::string& address,
                                                         const std::string& refresh_token);
struct SavedAccount {
  store::ConnectedAccount saved;
  std::optional<store::ConnectedAccount> replaced;  // the record it took the place of
};
// A new record of the provider for the account id (the label of a stored
// account of the same id, ASCII case ignored, kept; switched on; connected
// now) saved in place or appended.
Result<SavedAccount, ConnectorError> save_connected_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& provider,
    const std::string& account_id, const std::string& address, std::vector<std::string> scopes);
// The first stored account of the provider whose id equals `account_id`,
// ASCII case ignored.
Result<std::optional<store::ConnectedAccount>, ConnectorError> find_connected_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& provider,
    const std::string& account_id);
// The stored Google refresh token: the keychain's answer as it is.
Result<Result<std::optional<std::string>, keys::KeyError>, ConnectorError>
read_google_token_blocking(Runtime& runtime, std::shared_ptr<keys::Keychain> keychain,
                           const std::string& account);
// The main entry, then every part entry.
Result<void, ConnectorError> delete_google_token_blocking(Runtime& runtime,
                                                          std::shared_ptr<keys::Keychain> keychain,
                                                          const std::string& account);
Result<void, ConnectorError> remove_connected_account_blocking(Runtime& runtime,
                                                               std::shared_ptr<store::Store> store,
                                                               const std::string& provider,
                                                               const std::string& account_id);

}  // namespace qm::desktop
