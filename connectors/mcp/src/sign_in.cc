// The browser sign-in and the disconnect of one MCP server. The browser's
// tab is answered only once the new sign-in is kept, so it never reports a
// connection that the exchange or the keychain then refused. No token,
// code, verifier or state goes into a sentence or a log line.
#include "base/log.h"
#include "base/time_text.h"
#include "base/unicode.h"
#include "connectors_common/loopback.h"
#include "connectors_common/sign_in_values.h"
#include "mcp/account_steps.h"
#include "mcp/auth.h"
#include "mcp/connection.h"
#include "mcp/discovery.h"
#include "mcp/tool.h"
#include "store/store.h"

namespace qm::mcp {

namespace {

constexpr const char* kSignInTarget = "mcp::sign_in";
constexpr const char* kBrowserTimedOut = "timed out waiting for the browser sign-in (3 minutes)";

// The cancelled flag, not the wording, marks a stop. Both sign_in and disconnect return this when
// the caller's token ended the work, so that a stop can be told from a real failure.
McpFailure stopped_failure() {
  McpFailure failure("the sign-in was stopped");
  failure.cancelled = true;
  return failure;
}

std::string connected_page(const std::string& display_name) {
  return "Quenmoor is connected to " + display_name +
         ". You can close this tab and return to the app.";
}

std::string failed_page(const std::string& display_name) {
  return "Quenmoor couldn't finish connecting to " + display_name +
         ". Go back to the app to see why. You can close this tab.";
}

}  // namespace

// Runs the whole sign-in on the calling thread, blocking at each step. This body writes nothing to
// the keychain before save_stored_blocking, so a return before that point leaves an earlier
// sign-in in place. After the save, a failed connect or probe costs only the label, while a failed
// account write is still returned as an error.
Result<store::ConnectedAccount, McpFailure> McpConnection::sign_in(const SignInContext& context,
                                                                   const CancellationToken& stop) {
  Runtime& runtime = context.runtime;
  const std::string& name = def_->display_name;

  // 1. Where to sign in.
  auto found = discovery::discover(*this, stop);
  if (!found) return Err(std::move(found).error());
  const Discovery discovery = std::move(*found);

  // 2. and 3. The listener, then a client of its own for this sign-in.
  auto loopback = connectors::bind_loopback();
  if (!loopback) {
    return Err(McpFailure("could not bind the loopback listener", {loopback.error().text()}));
  }
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(loopback->port) + "/callback";
  // The optional endpoint is dereferenced in the registration call below, so this check must stay
  // ahead of it.
  if (!discovery.auth.registration_endpoint) {
    return Err(McpFailure("the sign-in server does not let apps register themselves"));
  }
  if (stop.cancelled()) return Err(stopped_failure());
  auto client =
      auth::register_client(*http_, *discovery.auth.registration_endpoint, redirect_uri, stop);
  if (!client) return Err(std::move(client).error());

  // 4. to 6. The browser.
  const std::string verifier = connectors::pkce_verifier();
  const std::string state = connectors::oauth_state();
  const std::string address = auth::authorization_url(
      discovery.auth, client->client_id, redirect_uri, connectors::pkce_challenge(verifier), state,
      discovery.resource, discovery.scope);
  if (stop.cancelled()) return Err(stopped_failure());
  auto opened = context.open_browser(address);
  if (!opened) return Err(open_browser_error(opened.error()));

  // 7. The redirect, within the browser's time from here.
  auto limit = std::make_shared<CancellationSource>();
  OnCancel follow(stop, [limit] { limit->cancel(); });
  const auto timer =
      runtime.after(context.browser_limit, [limit](const CancellationToken&) { limit->cancel(); });
  // Cancels the timer on every return path. The timer may still fire during the exchange, which
  // does no harm there: it cancels only limit, and the later steps watch stop.
  struct TimerGuard {
    Runtime& runtime;
    TimerQueue::Id id;
    ~TimerGuard() { runtime.cancel_timer(id); }
  } timer_guard{runtime, timer};
  // Id 0 is taken to mean that no timer was set. Cancelling at once ends the wait, which would
  // otherwise have no time limit.
  if (timer == 0) limit->cancel();
  auto callback =
      auth::callback_page(std::move(*loopback), state, discovery.auth, name, limit->token());
  if (!callback) {
    if (callback.error().cancelled) {
      // The limit token is cancelled in both cases, so stop has to be asked first. If it is not
      // cancelled, the time ran out.
      if (stop.cancelled()) return Err(stopped_failure());
      return Err(McpFailure(kBrowserTimedOut));
    }
    log::info(kSignInTarget, "the browser sign-in ended", {{"error", callback.error().text()}});
    return Err(std::move(callback).error());
  }
  // The browser's connection stays open from here on. Each later path has to call answer_browser
  // exactly once, because the lambda moves pending away.
  connectors::PendingRedirect pending = std::move(callback->pending);
  auto answer_browser = [&](bool ok) {
    connectors::serve_redirect_connection(std::move(pending), "200 OK",
                                          ok ? connected_page(name) : failed_page(name));
  };

  // 8. and 9. The exchange.
  auto tokens = auth::token_request(
      *http_, discovery.auth.token_endpoint,
      auth::code_form(callback->code, redirect_uri, verifier, discovery.resource, *client), stop);
  if (!tokens) {
    answer_browser(false);
    return Err(std::move(tokens).error());
  }
  // The access token runs out and only the refresh token is put in the keychain record, so without
  // one there is nothing to keep.
  if (!tokens->refresh_token) {
    answer_browser(false);
    return Err(McpFailure(name + " gave no lasting sign-in, so Quenmoor cannot stay connected"));
  }

  // 10. to 17. Kept under the session lock.
  auto guard = lock_session(stop);
  if (!guard) {
    answer_browser(false);
    return Err(stopped_failure());
  }
  // Read before the save overwrites it, or the old refresh token could no longer be revoked. A
  // failed read only skips that revocation.
  auto previous = load_stored_blocking(runtime, keychain_, account_name());
  Stored record;
  record.resource = discovery.resource;
  record.auth = discovery.auth;
  record.client = *client;
  record.refresh_token = *tokens->refresh_token;
  auto saved = save_stored_blocking(runtime, keychain_, account_name(), record);
  answer_browser(saved.ok());
  if (!saved) return Err(std::move(saved).error());
  // Comes after the save, so that a refused write leaves the earlier sign-in unrevoked. The
  // outcome is not looked at.
  if (previous && *previous) auth::revoke_refresh_token(*http_, **previous, stop);

  McpSession& session = guard->session();
  // The old client and tool statuses belong to the earlier sign-in. Clearing them makes connect
  // start a new session with the token just received.
  session.access_token = tokens->access_token;
  session.expires_at = token_expiry(tokens->expires_in);
  session.client.reset();
  session.tool_status.clear();
  // The fallback label, for example "Notion workspace". It stays when the connect fails, there is
  // no probe tool, or the reply names no workspace.
  std::string label = name + " workspace";
  if (connect(*guard, stop) && !def_->probe_tool.empty() && session.client) {
    const Json params = {{"name", def_->probe_tool}, {"arguments", Json::object()}};
    if (auto probe = session.client->request("tools/call", params, stop)) {
      if (auto workspace = workspace_name(tool_result_text(probe->result))) label = *workspace;
    }
  }
  // Releases the session before the store is written, so that tool calls need not wait for the
  // database.
  guard.reset();

  // 18. to 20. Recorded.
  store::ConnectedAccount account;
  account.provider = def_->id;
  account.account_id = def_->id;
  // This field carries the workspace label, not a mail address.
  account.email = label;
  account.scopes =
      discovery.scope ? connectors::split_scopes(*discovery.scope) : std::vector<std::string>();
  // The time also identifies this connection: disconnect copies connected_at into its mark, and
  // forget_disconnect compares the two.
  account.connected_at = format_rfc3339_utc_offset(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  account.enabled = true;
  auto recorded = save_mcp_account_blocking(runtime, context.store, account, def_->id);
  if (!recorded) return Err(std::move(recorded).error());
  // Cleared only once the account is recorded. Until then a mark left by an earlier disconnect
  // keeps call_tool refusing.
  update_shared([](McpShared& s) {
    s.needs_reconnect = false;
    s.disconnected.reset();
  });
  return account;
}

// Revokes and removes the sign-in, then the account. Either one alone is enough to go on, so a
// half-removed connection can still be disconnected.
Result<void, McpFailure> McpConnection::disconnect(Runtime& runtime,
                                                   std::shared_ptr<store::Store> store,
                                                   const CancellationToken& stop) {
  auto account = find_provider_account_blocking(runtime, store, def_->id);
  if (!account) return Err(std::move(account).error());
  auto loaded = load_stored_blocking(runtime, keychain_, account_name());
  std::optional<Stored> record;
  // An unreadable keychain counts as no record here. The account can then still be disconnected,
  // but nothing is revoked.
  if (loaded && *loaded) record = std::move(**loaded);
  if (!*account && !record) return Err(McpFailure(def_->display_name + " is not connected"));

  const std::string mark = *account ? (*account)->connected_at : std::string();
  // Set before waiting for the lock, so that calls already queued for the session see it when they
  // get in. Without an account the mark is empty text but still set, and call_tool tests only
  // whether it is set.
  update_shared([&](McpShared& s) { s.disconnected = mark; });
  auto guard = lock_session(stop);
  if (!guard) {
    update_shared([](McpShared& s) { s.disconnected.reset(); });
    return Err(stopped_failure());
  }
  // The outcome is ignored, so a server that cannot be reached does not keep the sign-in on this
  // machine.
  if (record) auth::revoke_refresh_token(*http_, *record, stop);

  Result<void, McpFailure> outcome = delete_stored_blocking(runtime, keychain_, account_name());
  // The account goes only after the keychain entry is gone. If the deletion fails, the account
  // stays and disconnect can be tried again.
  if (outcome) outcome = remove_provider_account_blocking(runtime, store, def_->id);

  McpSession& session = guard->session();
  session.access_token.reset();
  session.client.reset();
  session.tool_status.clear();
  guard.reset();

  // On success the mark stays, so that calls from a turn already running are still refused. On
  // failure it is taken back.
  update_shared([&](McpShared& s) {
    if (outcome) {
      s.needs_reconnect = false;
      s.off.clear();
    } else {
      s.disconnected.reset();
    }
  });
  return outcome;
}

}  // namespace qm::mcp
