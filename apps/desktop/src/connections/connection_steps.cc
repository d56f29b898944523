/*
 * Runs the blocking store and keychain work of the connections on the runtime's workers and hands
 * back each result. A step can fail in two ways: the worker gave no value, or the work ran and was
 * refused. The status helpers report both as text, while the sign-in and disconnect steps use
 * ConnectorError. The work captures shared pointers and copies of strings, so it does not lean on
 * the caller's references.
 */
#include "desktop/connections/connection_steps.h"

#include "base/ascii.h"
#include "base/time_text.h"
#include "connectors_google/records.h"
#include "desktop/app/worker_failure.h"
#include "desktop/state/store_cell.h"
#include "keys/secret_steps.h"
#include "keys/split_secret.h"
#include "store/provider_accounts.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::connections";

// The worker's value, or the prefix and the runtime's description of why
// it gave none (what the step threw, or that it never ran).
template <class T>
Result<T, std::string> awaited(StepOutcome<T> outcome, const char* prefix) {
  // Both ways of having no value are ruled out before value() is called.
  if (outcome.is_panicked()) return Err(prefix + outcome.panic_text());
  if (outcome.is_cancelled()) return Err(prefix + std::string(kWorkCancelled));
  return std::move(outcome).value();
}

}  // namespace

// The return type has no room for an error, so a caller cannot tell from an empty list why it is
// empty.
std::vector<store::ConnectedAccount> provider_accounts(store::Store& store,
                                                       std::string_view provider) {
  return store::provider_accounts(store, provider, kTarget);
}

Result<std::shared_ptr<store::Store>, std::string> open_store_blocking(
    Runtime& runtime, std::shared_ptr<StoreCell> cell) {
  // The outer result only says whether the worker finished; what handle() answered is passed on by
  // the last line.
  auto opened = awaited(runtime.run_blocking([cell] { return cell->handle(); }), kStoreTaskFailed);
  if (!opened.ok()) return Err(std::move(opened).error());
  return std::move(*opened);
}

Result<std::vector<store::ConnectedAccount>, std::string> google_accounts_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store) {
  return awaited(runtime.run_blocking([store] { return provider_accounts(*store, "google"); }),
                 kGoogleStatusTaskFailed);
}

Result<MicrosoftConfig, std::string> microsoft_config_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store,
    const connectors::microsoft::MicrosoftSettings& settings) {
  // Worked out before the step, so that the worker captures a plain bool and not the caller's
  // settings reference.
  const bool configured = connectors::microsoft::microsoft_app_configured(settings);
  return awaited(runtime.run_blocking([store, configured] {
    return MicrosoftConfig{configured, provider_accounts(*store, "microsoft")};
  }),
                 kMicrosoftStatusTaskFailed);
}

}  // namespace qm::desktop

namespace qm::desktop {
namespace {

namespace google = connectors::google;

constexpr const char* kStoreTaskFailed2 = "store task failed";

}  // namespace

Result<void, ConnectorError> store_google_token_blocking(Runtime& runtime,
                                                         std::shared_ptr<keys::Keychain> keychain,
                                                         const std::string& address,
                                                         const std::string& refresh_token) {
  // The token is written with split_secret_set and must be read back with its partner
  // split_secret_get, under the same service and address, as read_google_token_blocking does.
  auto written = connector_step(runtime.run_blocking([keychain, address, refresh_token] {
    return keys::split_secret_set(*keychain, google::kKeychainService, address, refresh_token);
  }),
                                kKeychainTaskFailed);
  // This covers only a worker that gave no value. The keychain's own answer is still inside, and
  // stored_token turns it into the result.
  if (!written.ok()) return Err(std::move(written).error());
  return stored_token(std::move(*written));
}

// The Microsoft sign-in, which writes its token under its own lock, uses this too, so both
// providers report a refused write in the same words.
Result<void, ConnectorError> stored_token(Result<void, keys::KeyError> written) {
  if (!written.ok())
    return Err(ConnectorError("could not store the refresh token in the OS keychain",
                              written.error().full_text()));
  return {};
}

// Returns the new row together with the one it replaced, because the Google sign-in has to clean
// up after an id that was spelled differently.
Result<SavedAccount, ConnectorError> save_connected_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& provider,
    const std::string& account_id, const std::string& address, std::vector<std::string> scopes) {
  auto saved = connector_step(
      runtime.run_blocking([store, provider, account_id, address,
                            scopes = std::move(scopes)]() -> Result<SavedAccount, std::string> {
        SavedAccount out;
        for (auto& account : provider_accounts(*store, provider)) {
          if (ascii_iequals(account.account_id, account_id)) {
            out.replaced = std::move(account);
            break;
          }
        }
        out.saved.provider = provider;
        out.saved.account_id = account_id;
        out.saved.email = address;
        // The label is the one value carried over from the replaced row. The others are written
        // anew, so a reconnect also switches a disabled account back on.
        if (out.replaced) out.saved.label = out.replaced->label;
        out.saved.scopes = scopes;
        out.saved.connected_at =
            format_rfc3339_utc_offset(std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now()));
        out.saved.enabled = true;
        auto done = store->save_connected_account(out.saved);
        if (!done.ok()) return Err(done.error().headline());
        return out;
      }),
      kStoreTaskFailed2);
  if (!saved.ok()) return Err(std::move(saved).error());
  // The outer result is the worker's and the inner one the store's; both must be ok before the
  // double dereference below.
  if (!saved->ok()) return Err(ConnectorError(std::move(*saved).error()));
  return std::move(**saved);
}

// Matches as save_connected_account_blocking does, without regard to ASCII letter case. No
// matching row is an empty optional, not an error.
Result<std::optional<store::ConnectedAccount>, ConnectorError> find_connected_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& provider,
    const std::string& account_id) {
  return connector_step(runtime.run_blocking([store, provider, account_id] {
    std::optional<store::ConnectedAccount> found;
    for (auto& account : provider_accounts(*store, provider)) {
      if (ascii_iequals(account.account_id, account_id)) {
        found = std::move(account);
        break;
      }
    }
    return found;
  }),
                        kStoreTaskFailed2);
}

// Both layers go to the caller: the outer error means the step gave no value, the inner one that
// the keychain refused. google_disconnect stops on the first but carries on after the second.
Result<Result<std::optional<std::string>, keys::KeyError>, ConnectorError>
read_google_token_blocking(Runtime& runtime, std::shared_ptr<keys::Keychain> keychain,
                           const std::string& account) {
  return connector_step(runtime.run_blocking([keychain, account] {
    return keys::split_secret_get(*keychain, google::kKeychainService, account);
  }),
                        kKeychainTaskFailed);
}

Result<void, ConnectorError> delete_google_token_blocking(Runtime& runtime,
                                                          std::shared_ptr<keys::Keychain> keychain,
                                                          const std::string& account) {
  // The store is bound to the same keychain service that the Google set and get name, so all three
  // work on the same entries.
  auto deleted = connector_step(
      keys::secret_delete_blocking(
          runtime, keys::shared_secret_store(keychain, google::kKeychainService), account),
      kKeychainTaskFailed);
  if (!deleted.ok()) return Err(std::move(deleted).error());
  return deleted_token(std::move(*deleted));
}

// Kept apart from the step so that microsoft_disconnect, which deletes while holding its token
// lock, can use it too.
Result<void, ConnectorError> deleted_token(Result<void, keys::KeyError> deleted) {
  if (!deleted.ok())
    return Err(ConnectorError("could not delete the keychain entry", deleted.error().full_text()));
  return {};
}

// Both disconnects pass the id of the row they found, in its stored spelling, and not the text
// they were given.
Result<void, ConnectorError> remove_connected_account_blocking(Runtime& runtime,
                                                               std::shared_ptr<store::Store> store,
                                                               const std::string& provider,
                                                               const std::string& account_id) {
  auto removed = connector_step(
      runtime.run_blocking([store, provider, account_id]() -> Result<void, std::string> {
        auto done = store->remove_connected_account(provider, account_id);
        if (!done.ok()) return Err(done.error().headline());
        return {};
      }),
      kStoreTaskFailed2);
  if (!removed.ok()) return Err(std::move(removed).error());
  // The worker finished, but the store refused the removal; its headline becomes the error text.
  if (!removed->ok()) return Err(ConnectorError(std::move(*removed).error()));
  return {};
}

}  // namespace qm::desktop
