#include "desktop/connections/google_account.h"

#include "base/log.h"
#include "base/unicode.h"
#include "base/url.h"
#include "connectors_common/http.h"
#include "connectors_common/loopback.h"
#include "connectors_common/sign_in_values.h"
#include "connectors_google/records.h"
#include "connectors_google/tokens.h"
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
constexpr size_t kMaxProfile = 64 * 1024;

std::vector<std::string> requested_scopes() {
  std::vector<std::string> out;
  for (const char* s : kScopes) out.push_back(std::string(kScopePrefix) + s);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// The granted scopes as stored: the reply's, split on white space, or the
// five requested when the reply names none.
std::vector<std::string> granted_scopes(const std::optional<std::string>& scope) {
  if (!scope) return requested_scopes();
  return connectors::split_scopes(*scope);
}

GoogleError from_loopback(const connectors::LoopbackError& error) {
  GoogleError out(error.message);
  out.causes = error.causes;
  return out;
}

// The signed-in address from Gmail's profile.
Result<std::string, GoogleError> profile_address(const google::GoogleHosts& hosts,
                                                 const std::string& access_token,
                                                 const CancellationToken& stop) {
  router::HttpRequest request;
  request.url = hosts.gmail_base() + "/profile";
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  auto reply = connectors::http_client().send(request, stop);
  if (!reply.ok()) return Err(google::from_http_failure(reply.error()));
  if ((*reply)->status() >= 400 && (*reply)->status() <= 599)
    return Err(GoogleError("could not read the Gmail profile for the connected account"));
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the Gmail profile is larger than " + router::size_text(kMaxProfile);
  auto body = connectors::read_limited_body(**reply, kMaxProfile, too_large, stop);
  if (!body.ok()) return Err(google::from_http_failure(body.error()));
  Json profile = Json::parse(*body, nullptr, false);
  if (profile.is_discarded()) return Err(GoogleError("the Gmail profile is not JSON"));
  if (!profile.is_object() || !profile.contains("emailAddress") ||
      !profile["emailAddress"].is_string())
    return Err(GoogleError("Gmail profile had no email address"));
  return profile["emailAddress"].get<std::string>();
}

// Everything after the code: the exchange, the address, the keychain, the
// account, the cache. The browser's tab waits for the outcome.
Result<store::ConnectedAccount, GoogleError> finish_sign_in(
    Runtime& runtime, std::shared_ptr<store::Store> store, const ConnectionServices& services,
    const google::GoogleClient& client, const std::string& code, const std::string& verifier,
    const std::string& redirect_uri, const CancellationToken& stop) {
  const auto& hosts = services.google_hosts;
  auto tokens = google::token_request(hosts,
                                      {{"client_id", client.client_id},
                                       {"client_secret", client.client_secret},
                                       {"code", code},
                                       {"code_verifier", verifier},
                                       {"grant_type", "authorization_code"},
                                       {"redirect_uri", redirect_uri}},
                                      stop);
  if (!tokens.ok()) return Err(std::move(tokens).error());
  if (!tokens->refresh_token)
    return Err(
        GoogleError("Google returned no refresh token \xE2\x80\x94 the consent screen may have "
                    "been dismissed"));
  auto address = profile_address(hosts, tokens->access_token, stop);
  if (!address.ok()) return Err(std::move(address).error());
  if (stop.cancelled()) return Err(GoogleError(kTimedOut));
  auto stored =
      store_google_token_blocking(runtime, services.keychain, *address, *tokens->refresh_token);
  if (!stored.ok()) return Err(std::move(stored).error());
  auto saved =
      save_google_account_blocking(runtime, store, *address, granted_scopes(tokens->scope));
  if (!saved.ok()) return Err(std::move(saved).error());
  // A reconnect in other letter case wrote its token under the new
  // spelling; the old spelling's still-valid token would otherwise stay in
  // the keychain with no account left to disconnect it.
  if (saved->replaced && saved->replaced->account_id != saved->saved.account_id) {
    auto old =
        delete_google_token_blocking(runtime, services.keychain, saved->replaced->account_id);
    if (!old.ok())
      log::warn(kGoogleTarget, "the old spelling's keychain entry was not deleted",
                {{"error", old.error().text()}});
  }
  google::disconnected_google_accounts().forget(saved->saved.email);
  google::cache_google_token(saved->saved.email, tokens->access_token, tokens->expires_in);
  return std::move(saved->saved);
}

}  // namespace

std::string google_consent_url(const google::GoogleHosts& hosts, const std::string& client_id,
                               const std::string& redirect_uri, const std::string& challenge,
                               const std::string& state) {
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
  const std::string verifier = connectors::pkce_verifier();
  const std::string challenge = connectors::pkce_challenge(verifier);
  const std::string state = connectors::oauth_state();
  auto loopback = connectors::bind_loopback();
  if (!loopback.ok()) return Err(from_loopback(loopback.error()));
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(loopback->port);
  const std::string consent =
      google_consent_url(services.google_hosts, client->client_id, redirect_uri, challenge, state);
  if (stop.cancelled()) return Err(GoogleError(kTimedOut));
  auto opened = services.open_browser(consent);
  if (!opened.ok()) return Err(GoogleError("could not open the browser: " + opened.error()));

  // The limit covers the wait and the page: it stops the wait, and every
  // request after the code, when it passes.
  auto limit_source = std::make_shared<CancellationSource>();
  CancellationSource& limit = *limit_source;
  OnCancel follow(stop, [limit_source] { limit_source->cancel(); });
  const auto timer = runtime.after(
      services.sign_in_limit, [limit_source](const CancellationToken&) { limit_source->cancel(); });
  struct TimerGuard {
    Runtime& runtime;
    TimerQueue::Id id;
    ~TimerGuard() { runtime.cancel_timer(id); }
  } guard{runtime, timer};
  if (timer == 0) limit.cancel();

  auto waited = connectors::wait_for_redirect(runtime, std::move(*loopback), state, limit.token());
  if (!waited.ok()) {
    if (waited.error().cancelled) return Err(GoogleError(kTimedOut));
    return Err(from_loopback(waited.error()));
  }
  PendingRedirect pending = std::move(*waited);
  if (const auto* denied = std::get_if<RedirectOutcome::Error>(&pending.outcome.value)) {
    const std::string error = denied->error;
    connectors::serve_redirect_connection(std::move(pending), "200 OK", kGoogleDeclinedPage);
    return Err(GoogleError("Google authorisation was declined in the browser (" + error + ")"));
  }
  const auto* code = std::get_if<RedirectOutcome::Code>(&pending.outcome.value);
  if (code == nullptr) return Err(GoogleError("OAuth state mismatch"));
  auto finished = finish_sign_in(runtime, store, services, *client, code->code, verifier,
                                 redirect_uri, limit.token());
  if (!finished.ok() && limit.cancelled() && !stop.cancelled())
    finished = Err(GoogleError(kTimedOut));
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
  const std::string trimmed(unicode::trim_white_space(account_id));
  auto found = find_google_account_blocking(runtime, store, trimmed);
  if (!found.ok()) return Err(std::move(found).error());
  if (!found->has_value())
    return Err(GoogleError("the Google account " + account_id + " is not connected"));
  const store::ConnectedAccount account = std::move(**found);
  auto& record = google::disconnected_google_accounts();
  record.mark(account.email, account.connected_at);
  auto fail = [&](GoogleError error) -> Result<void, GoogleError> {
    record.forget(account.email);
    return Err(std::move(error));
  };
  auto token = read_google_token_blocking(runtime, services.keychain, account.account_id);
  if (!token.ok()) return fail(std::move(token).error());
  if (token->ok() && token->value().has_value() && !stop.cancelled()) {
    // Whatever Google answers, the disconnect goes on: the deletion and the
    // removal decide.
    router::HttpRequest revoke;
    revoke.url = services.google_hosts.revoke_url();
    revoke.method = router::HttpMethod::post;
    revoke.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    revoke.body = url::form_encode({{"token", *token->value()}});
    revoke.body_is_secret = true;
    (void)connectors::http_client().send(revoke, stop);
  }
  auto deleted = delete_google_token_blocking(runtime, services.keychain, account.account_id);
  if (!deleted.ok()) return fail(std::move(deleted).error());
  auto removed = remove_google_account_blocking(runtime, store, account.account_id);
  if (!removed.ok()) return fail(std::move(removed).error());
  google::forget_google_token(account.email);
  return {};
}

}  // namespace qm::desktop
