// An account's access token: the cache, else the refresh of the caller that
// leads the account's flight, done under the one token lock.
#include <thread>

#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "connectors_microsoft/tokens.h"
#include "keys/secret_steps.h"

namespace qm::connectors::microsoft {
namespace {

constexpr const char* kStopped = "the token refresh was stopped";

template <class T>
std::string task_failure(const StepOutcome<T>& outcome) {
  return outcome.is_panicked() ? outcome.panic_text() : "the task was cancelled";
}

// The refresh itself, the lock held: the stored (or unsaved) refresh token
// redeemed, a rotated one written back before the access token is cached.
RefreshFlights::Outcome refresh_locked(Runtime& runtime, const MicrosoftApp& app,
                                       const std::string& id, const std::string& key,
                                       MicrosoftTokenLock::Guard& guard,
                                       const CancellationToken& stop) {
  auto& unsaved = guard.unsaved_tokens();
  // Whoever held the lock may have disconnected or refreshed this account.
  if (auto gone = ensure_not_disconnected(id); !gone.ok()) return Err(std::move(gone).error());
  if (auto cached = cached_microsoft_token(id)) return std::move(*cached);

  std::string stored;
  const bool was_unsaved = unsaved.count(key) > 0;
  if (was_unsaved) {
    // Microsoft replaced the keychain's token already; this one is valid.
    stored = unsaved[key];
  } else {
    auto read = guard.read_entry({&runtime, app.keychain, id}, stop);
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
  if (stop.cancelled()) return Err(MicrosoftError(kStopped));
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
    auto written = keys::secret_set_blocking(runtime, app.keychain, id, keep);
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

}  // namespace

Result<std::string, MicrosoftError> MicrosoftConnector::refresh(
    const MicrosoftApp& app, std::string_view account_id, const CancellationToken& stop) const {
  const std::string id(account_id);
  const std::string key = lower_key(id);
  auto& flights = microsoft_refresh_flights();
  RefreshFlights::Turn turn;
  for (;;) {
    if (auto gone = ensure_not_disconnected(id); !gone.ok()) return Err(std::move(gone).error());
    if (auto cached = cached_microsoft_token(id)) return std::move(*cached);
    turn = flights.follow_or_lead(key);
    if (turn.leads) break;
    // Another caller is refreshing this account: its token or its failure,
    // or when it stopped before it had either, a turn of our own.
    bool stopped = false;
    auto outcome = RefreshFlights::wait(*turn.flight, stop, stopped);
    if (stopped) return Err(MicrosoftError(kStopped));
    if (!outcome) continue;
    if (auto gone = ensure_not_disconnected(id); !gone.ok()) return Err(std::move(gone).error());
    return std::move(*outcome);
  }
  std::optional<RefreshFlights::Outcome> outcome;
  // Landed with the outcome, unless this caller stopped (its failure is its
  // own, and the followers look again); only the first landing counts.
  struct Landing {
    RefreshFlights& flights;
    const std::string& key;
    const std::shared_ptr<RefreshFlights::Flight>& flight;
    const std::optional<RefreshFlights::Outcome>& outcome;
    const CancellationToken& stop;
    void land() const { flights.land(key, flight, stop.cancelled() ? std::nullopt : outcome); }
    // Every other way out: a work that never ran or threw.
    ~Landing() { land(); }
  } landing{flights, key, turn.flight, outcome, stop};
  const std::thread::id callers_thread = std::this_thread::get_id();
  const MicrosoftTokenLock::Work work = [&](MicrosoftTokenLock::Guard& guard) {
    outcome = refresh_locked(runtime_, app, id, key, guard, stop);
    // On this caller's own thread the followers are woken now, not after
    // the works queued behind this one as well. Run on the thread of the
    // holder it was queued behind, it leaves them to this caller once woken,
    // since each thread woken here delays the work behind it; when none
    // waits, they are woken here with this caller rather than after it, by
    // it.
    if (std::this_thread::get_id() == callers_thread || !guard.works_behind()) landing.land();
  };
  if (!microsoft_token_lock().run(work, runtime_, stop,
                                  MicrosoftTokenLock::EntryRead{&runtime_, app.keychain, id})) {
    return Err(MicrosoftError(kStopped));
  }
  // A copy: the landing hands the followers the same outcome.
  return *outcome;
}

}  // namespace qm::connectors::microsoft
