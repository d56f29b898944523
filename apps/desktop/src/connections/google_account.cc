/*
 * Connects a Google account through the system browser and disconnects one again. google_sign_in
 * binds a loopback port, opens the consent page and waits for the redirect; finish_sign_in then
 * trades the code for tokens and writes the keychain, the account row and the token cache, in that
 * order. google_disconnect marks the account as disconnected, tries to revoke the token, deletes
 * it and removes the row, and lifts the mark if a required step fails. Both share the record of
 * disconnected accounts: a completed sign-in clears the mark that a disconnect leaves.
 */
#include "desktop/connections/google_account.h"

#include "base/log.h"
#include "base/unicode.h"
#include "base/url.h"
#include "connectors_common/http.h"
#include "connectors_common/loopback.h"
#include "connectors_common/sign_in_values.h"
#include "connectors_google/records.h"
#include "connectors_google/tokens.h"
#include "desktop/connections/browser_sign_in.h"
#include "desktop/connections/connection_steps.h"

namespace qm::desktop {
namespace {

namespace google = connectors::google;
using connectors::PendingRedirect;
using connectors::RedirectOutcome;

constexpr const char* kGoogleTarget = "desktop::google";
constexpr const char* kTimedOut = "timed out waiting for the browser sign-in (3 minutes)";
constexpr const char* kScopePrefix = "https://www.googleapis.com/auth/";
constexpr const char* kScopes[] = {"calendar.readonly", "calendar.events", "gmail.readonly",
                                   "gmail.compose", "gmail.modify"};

// Used twice: for the consent URL, and as the granted scopes when the token reply names none. Each
// short name, such as "gmail.modify", gets the prefix.
std::vector<std::string> requested_scopes() {
  std::vector<std::string> out;
  for (const char* s : kScopes) out.push_back(std::string(kScopePrefix) + s);
  return out;
}

// The signed-in address from Gmail's profile.
Result<std::string, GoogleError> profile_address(const google::GoogleHosts& hosts,
                                                 const std::string& access_token,
                                                 const CancellationToken& stop) {
  auto profile = profile_json(hosts.gmail_base() + "/profile", access_token,
                              "could not read the Gmail profile for the connected account",
                              "the Gmail profile is not JSON", stop);
  if (!profile.ok()) return Err(std::move(profile).error());
  // The order matters: indexing by key throws on a value that is not an object or null, and on an
  // object without the key it would insert a null.
  if (!profile->is_object() || !profile->contains("emailAddress") ||
      !(*profile)["emailAddress"].is_string())
    return Err(GoogleError("Gmail profile had no email address"));
  return (*profile)["emailAddress"].get<std::string>();
}

// Everything after the code: the exchange, the address, the keychain, the
// account, the cache. The browser's tab waits for the outcome.
Result<store::ConnectedAccount, GoogleError> finish_sign_in(
    Runtime& runtime, std::shared_ptr<store::Store> store, const ConnectionServices& services,
    const google::GoogleClient& client, const std::string& code, const std::string& verifier,
    const std::string& redirect_uri, const CancellationToken& stop) {
  const auto& hosts = services.google_hosts;
  // redirect_uri must be the very string sent in the consent URL, and the verifier the one its
  // challenge was made from, or Google refuses the code.
  auto tokens = google::token_request(hosts,
                                      {{"client_id", client.client_id},
                                       {"client_secret", client.client_secret},
                                       {"code", code},
                                       {"code_verifier", verifier},
                                       {"grant_type", "authorization_code"},
                                       {"redirect_uri", redirect_uri}},
                                      stop);
  if (!tokens.ok()) return Err(std::move(tokens).error());
  // Checked before anything is written: without a refresh token the account would stop working
  // once the access token expires.
  if (!tokens->refresh_token)
    return Err(
        GoogleError("Google returned no refresh token \xE2\x80\x94 the consent screen may have "
                    "been dismissed"));
  auto address = profile_address(hosts, tokens->access_token, stop);
  if (!address.ok()) return Err(std::move(address).error());
  // The last look at the stop. The keychain and store steps below do not take it, so the limit
  // cannot end the sign-in between the two writes.
  if (stop.cancelled()) return Err(GoogleError(kTimedOut));
  // The token goes first, so a refused keychain write leaves no new account row without its token.
  auto stored =
      store_google_token_blocking(runtime, services.keychain, *address, *tokens->refresh_token);
  if (!stored.ok()) return Err(std::move(stored).error());
  // For Google the address serves as both the account id and the email.
  auto saved =
      save_connected_account_blocking(runtime, store, google::kProvider, *address, *address,
                                      granted_scopes(tokens->scope, requested_scopes()));
  if (!saved.ok()) return Err(std::move(saved).error());
  // A reconnect in other letter case wrote its token under the new
  // spelling; the old spelling's still-valid token would otherwise stay in
  // the keychain with no account left to disconnect it.
  if (saved->replaced && saved->replaced->account_id != saved->saved.account_id) {
    // A failure here is only logged, since the new token and the new row are already in place and
    // the sign-in itself has worked.
    auto old =
        delete_google_token_blocking(runtime, services.keychain, saved->replaced->account_id);
    if (!old.ok())
      log::warn(kGoogleTarget, "the old spelling's keychain entry was not deleted",
                {{"error", old.error().text()}});
  }
  // Lifts the mark an earlier disconnect of this address may have left, before the fresh access
  // token is cached.
  google::disconnected_google_accounts().forget(saved->saved.email);
  google::cache_google_token(saved->saved.email, tokens->access_token, tokens->expires_in);
  return std::move(saved->saved);
}

}  // namespace

std::string google_consent_url(const google::GoogleHosts& hosts, const std::string& client_id,
                               const std::string& redirect_uri, const std::string& challenge,
                               const std::string& state) {
  // Offline access asks for a refresh token, and the consent prompt makes Google issue one again
  // to a user who agreed before; finish_sign_in fails without it. Form encoding takes care of the
  // spaces that joined puts between the scopes.
  return hosts.authorize_url() + "?" +
         url::form_encode({{"client_id", client_id},
                           {"redirect_uri", redirect_uri},
                           {"response_type", "code"},
                           {"scope", joined(requested_scopes())},
                           {"code_challenge", challenge},
                           {"code_challenge_method", "S256"},
                           {"state", state},
                           {"access_type", "offline"},
                           {"prompt", "consent select_account"}});
}

Result<store::ConnectedAccount, GoogleError> google_sign_in(Runtime& runtime,
                                                            std::shared_ptr<store::Store> store,
                                                            const ConnectionServices& services,
                                                            const CancellationToken& stop) {
  auto client = google::google_client_config();
  if (!client.ok()) return Err(std::move(client).error());
  // The verifier stays here until the code is exchanged; only the challenge derived from it goes
  // through the browser.
  const std::string verifier = connectors::pkce_verifier();
  const std::string challenge = connectors::pkce_challenge(verifier);
  const std::string state = connectors::oauth_state();
  // Bound before the consent URL is built, because the port is part of the redirect URI: port
  // 51234 makes it end in ":51234".
  auto loopback = connectors::bind_loopback();
  if (!loopback.ok()) return Err(from_loopback(loopback.error()));
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(loopback->port);
  const std::string consent =
      google_consent_url(services.google_hosts, client->client_id, redirect_uri, challenge, state);
  // A sign-in that is already stopped opens no browser window.
  if (stop.cancelled()) return Err(GoogleError(kTimedOut));
  auto opened = services.open_browser(consent);
  if (!opened.ok()) return Err(GoogleError("could not open the browser: " + opened.error()));

  // The limit covers the wait and the page: it stops the wait, and every
  // request after the code, when it passes.
  SignInLimit limit(runtime, services.sign_in_limit, stop);
  auto waited = wait_for_browser(std::move(*loopback), state, limit, kTimedOut);
  if (!waited.ok()) return Err(std::move(waited).error());
  // From here the browser's connection is held open, so that the tab can be given a page that fits
  // the outcome.
  PendingRedirect pending = std::move(*waited);
  if (const auto* denied = std::get_if<RedirectOutcome::Error>(&pending.outcome.value)) {
    // Copied before pending is moved away on the next line, because denied points into it.
    const std::string error = denied->error;
    connectors::serve_redirect_connection(std::move(pending), "200 OK", kGoogleDeclinedPage);
    return Err(GoogleError("Google authorisation was declined in the browser (" + error + ")"));
  }
  const auto* code = std::get_if<RedirectOutcome::Code>(&pending.outcome.value);
  if (code == nullptr) return Err(GoogleError("OAuth state mismatch"));
  // code points into pending as well, so pending may be moved only after this call has returned.
  auto finished = finish_sign_in(runtime, store, services, *client, code->code, verifier,
                                 redirect_uri, limit.token());
  // A request cut off by the limit fails with its own error; the user is told of the timeout
  // instead. Only a failure is replaced: a sign-in that finished just as the limit passed still
  // counts.
  if (!finished.ok() && limit.passed()) finished = Err(GoogleError(kTimedOut));
  connectors::serve_redirect_connection(std::move(pending), "200 OK",
                                        finished.ok() ? kGoogleConnectedPage : kGoogleFailedPage);
  if (!finished.ok())
    log::info(kGoogleTarget, "the Google sign-in failed", {{"error", finished.error().text()}});
  return finished;
}

Result<void, GoogleError> google_disconnect(Runtime& runtime, std::shared_ptr<store::Store> store,
                                            const ConnectionServices& services,
                                            const std::string& account_id,
                                            const CancellationToken& stop) {
  // The lookup uses the trimmed id, while the message below quotes the id as it was given.
  const std::string trimmed(unicode::trim_white_space(account_id));
  auto found = find_connected_account_blocking(runtime, store, google::kProvider, trimmed);
  if (!found.ok()) return Err(std::move(found).error());
  if (!found->has_value())
    return Err(GoogleError("the Google account " + account_id + " is not connected"));
  const store::ConnectedAccount account = std::move(**found);
  auto& record = google::disconnected_google_accounts();
  // Marked before the token is touched, with the connection time of the row that was found.
  record.mark(account.email, account.connected_at);
  // Any failure after the mark has to leave through here, or an account that was not fully
  // disconnected would stay marked.
  auto fail = [&](GoogleError error) -> Result<void, GoogleError> {
    record.forget(account.email);
    return Err(std::move(error));
  };
  auto token = read_google_token_blocking(runtime, services.keychain, account.account_id);
  if (!token.ok()) return fail(std::move(token).error());
  // A refused keychain read, a missing token or a stop skips only the revocation; the local
  // deletion still runs.
  if (token->ok() && token->value().has_value() && !stop.cancelled()) {
    // Whatever Google answers, the disconnect goes on: the deletion and the
    // removal decide.
    router::HttpRequest revoke;
    revoke.url = services.google_hosts.revoke_url();
    revoke.method = router::HttpMethod::post;
    revoke.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    revoke.body = url::form_encode({{"token", *token->value()}});
    // The body carries the refresh token itself, so the request is flagged as secret.
    revoke.body_is_secret = true;
    (void)connectors::http_client().send(revoke, stop);
  }
  // The token goes before the row: if its deletion fails, the account is still listed and can be
  // disconnected again.
  auto deleted = delete_google_token_blocking(runtime, services.keychain, account.account_id);
  if (!deleted.ok()) return fail(std::move(deleted).error());
  auto removed =
      remove_connected_account_blocking(runtime, store, google::kProvider, account.account_id);
  if (!removed.ok()) return fail(std::move(removed).error());
  // The cached access token goes last. The mark stays after a success, until a new sign-in forgets
  // it.
  google::forget_google_token(account.email);
  return {};
}

}  // namespace qm::desktop
