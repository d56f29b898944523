#include "connectors_microsoft/connector.h"

#include "connectors_microsoft/state.h"
#include "connectors_microsoft/tokens.h"
#include "keys/secret_steps.h"

namespace qm::connectors::microsoft {
namespace {

template <class T>
std::string task_failure(const StepOutcome<T>& outcome) {
  return outcome.is_panicked() ? outcome.panic_text() : "the task was cancelled";
}

}  // namespace

MicrosoftConnector::MicrosoftConnector(MicrosoftSettings settings,
                                       std::shared_ptr<keys::Keychain> keychain, Runtime& runtime,
                                       const std::vector<store::ConnectedAccount>& accounts,
                                       GraphClients clients)
    : settings_(std::move(settings)),
      keychain_(std::move(keychain)),
      runtime_(runtime),
      graph_(
          settings_.graph_root,
          [this](std::string_view account_id, const CancellationToken& stop) {
            return access_token(account_id, stop);
          },
          clients.api, clients.transfer) {
  for (const auto& account : accounts) {
    if (account.enabled && account.provider == kProvider)
      account_ids_.insert(lower_key(account.account_id));
  }
}

Result<std::string, MicrosoftError> MicrosoftConnector::access_token(
    std::string_view account_id, const CancellationToken& stop) const {
  auto app = microsoft_app(settings_, keychain_);
  if (!app.ok()) return Err(std::move(app).error());
  return refresh(*app, account_id, stop);
}

Result<std::string, MicrosoftError> MicrosoftConnector::refresh(
    const MicrosoftApp& app, std::string_view account_id, const CancellationToken& stop) const {
  const std::string id(account_id);
  const std::string key = lower_key(id);
  auto& flights = microsoft_refresh_flights();
  for (;;) {
    if (auto gone = ensure_not_disconnected(id); !gone.ok()) return Err(std::move(gone).error());
    if (auto cached = cached_microsoft_token(id)) return std::move(*cached);
    auto flight = flights.follow_or_lead(key);
    if (!flight) break;
    // Another caller is refreshing this account: its token, or its failure
    // and a turn of our own.
    if (!RefreshFlights::wait(*flight, stop))
      return Err(MicrosoftError("the token refresh was stopped"));
  }
  struct Landing {
    RefreshFlights& flights;
    const std::string& key;
    ~Landing() { flights.land(key); }
  } landing{flights, key};
  auto guard = microsoft_token_lock().acquire(stop);
  if (!guard) return Err(MicrosoftError("the token refresh was stopped"));
  // Whoever held the lock may have disconnected or refreshed this account.
  if (auto gone = ensure_not_disconnected(id); !gone.ok()) return Err(std::move(gone).error());
  if (auto cached = cached_microsoft_token(id)) return std::move(*cached);

  auto& unsaved = guard->unsaved_tokens();
  std::string stored;
  const bool was_unsaved = unsaved.count(key) > 0;
  if (was_unsaved) {
    // Microsoft replaced the keychain's token already; this one is valid.
    stored = unsaved[key];
  } else {
    auto read = keys::secret_get_blocking(runtime_, app.keychain, id, stop);
    if (!read.ok()) return Err(MicrosoftError(kKeychainTaskFailed, task_failure(read)));
    auto entry = std::move(read).value();
    if (!entry.ok())
      return Err(MicrosoftError("could not read the OS keychain", entry.error().full_text()));
    if (!entry->has_value()) {
      return Err(MicrosoftError("the Microsoft refresh token for " + id +
                                " is missing from the OS keychain \xE2\x80\x94 reconnect that "
                                "account under Connections"));
    }
    stored = std::move(**entry);
  }
  if (stop.cancelled()) return Err(MicrosoftError("the token refresh was stopped"));
  auto reply = token_request(app,
                             {{"client_id", app.client_id},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", stored},
                              {"scope", scope_text()}},
                             stop);
  if (!reply.ok()) return Err(std::move(reply).error());
  const bool rotated = reply->refresh_token && *reply->refresh_token != stored;
  if (rotated || was_unsaved) {
    const std::string keep = rotated ? *reply->refresh_token : stored;
    // Written even when the caller has stopped waiting: the old token may
    // already be void at Microsoft.
    auto written = keys::secret_set_blocking(runtime_, app.keychain, id, keep);
    std::optional<MicrosoftError> failed;
    if (!written.ok()) {
      failed = MicrosoftError(kKeychainTaskFailed, task_failure(written));
    } else if (!written.value().ok()) {
      failed = MicrosoftError("could not store Microsoft's new refresh token in the OS keychain",
                              written.value().error().full_text());
    }
    if (failed) {
      unsaved[key] = keep;
      return Err(std::move(*failed));
    }
    unsaved.erase(key);
  }
  cache_microsoft_token(id, reply->access_token, reply->expires_in);
  return std::move(reply->access_token);
}

}  // namespace qm::connectors::microsoft
