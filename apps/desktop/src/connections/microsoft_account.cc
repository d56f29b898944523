/*
 * Connects a Microsoft account through the system browser and disconnects one again.
 * microsoft_sign_in opens the authorize page and waits on a loopback port;
 * finish_microsoft_sign_in exchanges the code, works out who signed in, and writes the keychain,
 * the account row and the token cache, in that order. Both directions change the stored refresh
 * token only under the shared token lock, and both use the record of disconnected accounts, which
 * a disconnect marks and a completed sign-in clears.
 */
#include "desktop/connections/microsoft_account.h"

#include "base/log.h"
#include "base/unicode.h"
#include "base/url.h"
#include "connectors_common/loopback.h"
#include "connectors_common/sign_in_values.h"
#include "connectors_microsoft/state.h"
#include "connectors_microsoft/tokens.h"
#include "desktop/connections/browser_sign_in.h"
#include "desktop/connections/connection_steps.h"
#include "keys/secret_steps.h"

namespace qm::desktop {
namespace {

namespace microsoft = connectors::microsoft;
using connectors::PendingRedirect;
using connectors::RedirectOutcome;

constexpr const char* kMicrosoftTarget = "desktop::microsoft";

// The list form is for granted_scopes, as the fallback when the token reply names no scopes; the
// requests themselves send scope_text().
std::vector<std::string> microsoft_scopes() {
  return std::vector<std::string>(std::begin(microsoft::kScopes), std::end(microsoft::kScopes));
}

// The refresh token under the account id, under the token lock, which goes
// as soon as the write has ended. The token of a refused rotation write
// kept for this account goes too: this one replaces it.
Result<void, ConnectorError> store_microsoft_token(Runtime& runtime,
                                                   const microsoft::MicrosoftApp& app,
                                                   const std::string& account_id,
                                                   const std::string& refresh_token,
                                                   const CancellationToken& stop) {
  // No guard means the stop came while waiting for the lock. The token passed in is that of the
  // sign-in limit, hence the timeout text.
  auto guard = microsoft::microsoft_token_lock().acquire(stop);
  if (!guard) return Err(ConnectorError(kMicrosoftTimedOut));
  // The kept tokens are filed under the lower_key form of the id, so the erase here and the one in
  // microsoft_disconnect must both go through it.
  guard->unsaved_tokens().erase(microsoft::lower_key(account_id));
  auto written =
      connector_step(keys::secret_set_blocking(runtime, app.keychain, account_id, refresh_token),
                     kKeychainTaskFailed);
  // Covers a worker that gave no value; stored_token then judges the keychain's own answer.
  if (!written.ok()) return Err(std::move(written).error());
  return stored_token(std::move(*written));
}

// Everything after the code: the exchange, who signed in, the keychain,
// the account, the cache. The browser's tab waits for the outcome.
Result<store::ConnectedAccount, ConnectorError> finish_microsoft_sign_in(
    Runtime& runtime, std::shared_ptr<store::Store> store, const microsoft::MicrosoftApp& app,
    const std::string& code, const std::string& verifier, const std::string& redirect_uri,
    const CancellationToken& stop) {
  // No client secret is sent. The verifier ties this exchange to the authorize request that
  // carried its challenge.
  auto tokens = microsoft::token_request(app,
                                         {{"client_id", app.client_id},
                                          {"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", redirect_uri},
                                          {"code_verifier", verifier},
                                          {"scope", microsoft::scope_text()}},
                                         stop);
  if (!tokens.ok()) return Err(std::move(tokens).error());
  // This and the id_token check come before any write, so an incomplete reply leaves the keychain
  // and the store as they were.
  if (!tokens->refresh_token)
    return Err(ConnectorError(
        "Microsoft returned no refresh token \xE2\x80\x94 the offline_access permission may have "
        "been refused"));
  if (!tokens->id_token) return Err(ConnectorError("Microsoft returned no id_token"));
  auto claims = microsoft::microsoft_id_claims(*tokens->id_token);
  if (!claims.ok()) return Err(std::move(claims).error());
  auto profile = profile_json(app.profile_url, tokens->access_token,
                              "could not read the Microsoft profile for the connected account",
                              "the Microsoft profile is not JSON", stop);
  if (!profile.ok()) return Err(std::move(profile).error());
  // The id and the address are worked out separately, each from the claims and the profile
  // together. The id is the key for the keychain, the row and the cache, while the address is only
  // saved as the email; for Google one string does both.
  auto id = microsoft::account_key(*claims, *profile);
  if (!id.ok()) return Err(std::move(id).error());
  auto address = microsoft::account_address(*claims, *profile);
  if (!address.ok()) return Err(std::move(address).error());
  // After this check the stop can still end the wait for the token lock, but not the keychain or
  // store write, as neither takes it.
  if (stop.cancelled()) return Err(ConnectorError(kMicrosoftTimedOut));
  // The token is written before the row, so a refused write adds no account that lacks one.
  auto stored = store_microsoft_token(runtime, app, *id, *tokens->refresh_token, stop);
  if (!stored.ok()) return Err(std::move(stored).error());
  auto saved = save_connected_account_blocking(runtime, store, microsoft::kProvider, *id, *address,
                                               granted_scopes(tokens->scope, microsoft_scopes()));
  if (!saved.ok()) return Err(std::move(saved).error());
  // The record is keyed by account id here, where Google's uses the email. The mark is lifted
  // before the new access token is cached.
  microsoft::disconnected_microsoft_accounts().forget(saved->saved.account_id);
  microsoft::cache_microsoft_token(saved->saved.account_id, tokens->access_token,
                                   tokens->expires_in);
  return std::move(saved->saved);
}

}  // namespace

std::string microsoft_authorize_url(const microsoft::MicrosoftApp& app,
                                    const std::string& redirect_uri, const std::string& challenge,
                                    const std::string& state) {
  // The query response mode puts the code into the redirect's query string, which reaches the
  // loopback listener; a browser never sends a URL fragment to a server.
  return app.authorize_url + "?" +
         url::form_encode({{"client_id", app.client_id},
                           {"response_type", "code"},
                           {"response_mode", "query"},
                           {"redirect_uri", redirect_uri},
                           {"scope", microsoft::scope_text()},
                           {"code_challenge", challenge},
                           {"code_challenge_method", "S256"},
                           {"state", state},
                           {"prompt", "select_account"}});
}

Result<store::ConnectedAccount, ConnectorError> microsoft_sign_in(
    Runtime& runtime, std::shared_ptr<store::Store> store, const ConnectionServices& services,
    const CancellationToken& stop) {
  // Comes first, so that a build without a usable app registration fails before a port is bound or
  // a browser opened.
  auto app = microsoft::microsoft_app(services.microsoft, services.keychain);
  if (!app.ok()) return Err(std::move(app).error());
  const std::string verifier = connectors::pkce_verifier();
  const std::string challenge = connectors::pkce_challenge(verifier);
  const std::string state = connectors::oauth_state();
  auto loopback = connectors::bind_loopback();
  if (!loopback.ok()) return Err(from_loopback(loopback.error()));
  // "localhost" may reach either address; without ::1, 127.0.0.1 serves alone.
  (void)connectors::add_ipv6_loopback_listener(*loopback);
  // The port is known only after the bind. The same string goes into the authorize URL and the
  // token request, and the two must match.
  const std::string redirect_uri = "http://localhost:" + std::to_string(loopback->port);
  const std::string authorize = microsoft_authorize_url(*app, redirect_uri, challenge, state);
  // A sign-in stopped by now opens no browser window.
  if (stop.cancelled()) return Err(ConnectorError(kMicrosoftTimedOut));
  auto opened = services.open_browser(authorize);
  if (!opened.ok()) return Err(ConnectorError("could not open the browser: " + opened.error()));

  // The limit starts once the browser has been opened. Its token then covers the wait, the
  // requests after the code and the wait for the token lock.
  SignInLimit limit(runtime, services.sign_in_limit, stop);
  auto waited = wait_for_browser(std::move(*loopback), state, limit, kMicrosoftTimedOut);
  if (!waited.ok()) return Err(std::move(waited).error());
  PendingRedirect pending = std::move(*waited);
  if (const auto* denied = std::get_if<RedirectOutcome::Error>(&pending.outcome.value)) {
    // Some errors have a ready sentence, which goes both to the tab and to the caller. For the
    // others the text is put together: "access_denied" with the first line "User declined" ends in
    // "(access_denied: User declined)".
    const auto sentence = microsoft::aadsts_message(denied->error, denied->description);
    const std::string failure =
        sentence ? *sentence
                 : "Microsoft sign-in was declined in the browser (" + denied->error + ": " +
                       microsoft::description_first_line(denied->description) + ")";
    // failure had to be built before this call, because denied points into pending, which is moved
    // away here.
    connectors::serve_redirect_connection(
        std::move(pending), "200 OK",
        sentence ? *sentence + " You can close this tab." : kMicrosoftDeclinedPage);
    return Err(ConnectorError(failure));
  }
  const auto* code = std::get_if<RedirectOutcome::Code>(&pending.outcome.value);
  if (code == nullptr) return Err(ConnectorError("OAuth state mismatch"));
  // code points into pending, so the page can be served only after this call has returned.
  auto finished = finish_microsoft_sign_in(runtime, store, *app, code->code, verifier, redirect_uri,
                                           limit.token());
  // Once the limit has passed, a failure is told as the timeout, whatever error the cut-off step
  // gave; a success is left alone.
  if (!finished.ok() && limit.passed()) finished = Err(ConnectorError(kMicrosoftTimedOut));
  // Served only now, so that the tab shows whether the account was really saved and not merely
  // that a code arrived.
  connectors::serve_redirect_connection(
      std::move(pending), "200 OK", finished.ok() ? kMicrosoftConnectedPage : kMicrosoftFailedPage);
  if (!finished.ok())
    log::info(kMicrosoftTarget, "the Microsoft sign-in failed",
              {{"error", finished.error().text()}});
  return finished;
}

// No request goes to Microsoft: the disconnect removes the refresh token, the account row and the
// cached token on this side only.
Result<void, ConnectorError> microsoft_disconnect(Runtime& runtime,
                                                  std::shared_ptr<store::Store> store,
                                                  const ConnectionServices& services,
                                                  const std::string& account_id,
                                                  const CancellationToken& stop) {
  const std::string trimmed(unicode::trim_white_space(account_id));
  auto found = find_connected_account_blocking(runtime, store, microsoft::kProvider, trimmed);
  if (!found.ok()) return Err(std::move(found).error());
  if (!found->has_value())
    return Err(ConnectorError("the Microsoft account " + account_id + " is not connected"));
  // The steps below use the id from this row, in its stored spelling, and not the argument.
  const store::ConnectedAccount account = std::move(**found);
  auto& record = microsoft::disconnected_microsoft_accounts();
  // From here no refresh of the account starts, whether it waits for the
  // lock already or comes later.
  record.mark(account.account_id);
  // Takes back the mark, so that refreshes are possible again for an account that was not fully
  // disconnected. Every failure after the mark has to leave through here.
  auto fail = [&](ConnectorError error) -> Result<void, ConnectorError> {
    record.forget(account.account_id);
    return Err(std::move(error));
  };
  {
    // The enclosing block gives the lock back before the store step, which does not need it.
    auto guard = microsoft::microsoft_token_lock().acquire(stop);
    if (!guard) return fail(ConnectorError("the disconnect was stopped"));
    // A token kept from a refused rotation write goes along with the keychain entry, so that none
    // outlives the disconnect.
    guard->unsaved_tokens().erase(microsoft::lower_key(account.account_id));
    auto deleted = connector_step(
        keys::secret_delete_blocking(
            runtime, keys::shared_secret_store(services.keychain, microsoft::kKeychainService),
            account.account_id),
        kKeychainTaskFailed);
    // Two separate failures: first the step that gave no value, then the keychain that refused the
    // deletion.
    if (!deleted.ok()) return fail(std::move(deleted).error());
    if (auto refused = deleted_token(std::move(*deleted)); !refused.ok())
      return fail(std::move(refused).error());
  }
  auto removed =
      remove_connected_account_blocking(runtime, store, microsoft::kProvider, account.account_id);
  if (!removed.ok()) return fail(std::move(removed).error());
  // The cached token goes last, and the mark stays until the account signs in again.
  microsoft::forget_token(account.account_id);
  return {};
}

}  // namespace qm::desktop
