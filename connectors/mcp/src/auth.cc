/*
 * Runs the HTTP side of an OAuth sign-in: it registers a client, builds the URL the browser opens,
 * checks the redirect that comes back, trades a code or refresh token for tokens, and revokes a
 * refresh token. The form builders only gather fields; token_request and revoke_refresh_token
 * encode and send them. Registration and token requests share post_bounded, which caps the reply's
 * size, and an endpoint must pass require_https before anything is posted to it. Nothing is kept
 * between calls, so the caller carries client, verifier, state and tokens from step to step.
 */
#include "mcp/auth.h"

#include "base/json_limits.h"
#include "base/url.h"
#include "connectors_common/http.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "router-client/http_client.h"

namespace qm::mcp::auth {

namespace {

// Counts the code points that shown_text keeps, not bytes, so a long error in the redirect cannot
// swamp the message.
constexpr size_t kDeclinedChars = 60;
// Shared by the ways a 2xx token reply can fail: body not read whole, body not parsed, access
// token unfit for a header. The attached cause tells them apart.
constexpr const char* kUnreadable = "the sign-in server's token reply is not readable";

// One POST to the sign-in server: its status and its body of at most
// `limit` bytes (none, with the reason, when it could not be read whole).
struct BoundedReply {
  int status = 0;
  std::optional<std::string> body;
  std::string problem;
};

// Fails only when no response came at all. A body that breaks off or passes the limit still gives
// a reply, with the reason in problem, because callers act on a refusal's status even without its
// body.
Result<BoundedReply, McpFailure> post_bounded(router::HttpClient& http,
                                              const router::HttpRequest& request, size_t limit,
                                              const CancellationToken& stop) {
  auto sent = http.send(request, stop);
  if (!sent) {
    McpFailure failure("could not reach the sign-in server", {sent.error().text()});
    failure.cancelled = sent.error().cancelled;
    return Err(std::move(failure));
  }
  BoundedReply out;
  out.status = (*sent)->status();
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the reply is larger than " + router::size_text(limit);
  auto body = connectors::read_limited_body(**sent, limit, too_large, stop);
  if (body)
    out.body = std::move(*body);
  else
    out.problem = body.error().text();
  return out;
}

// The error code of a refusal's body (null when it is none or not JSON).
std::string refusal_code(const std::optional<std::string>& body) {
  // Stays null for a missing or unparsable body, so a refusal that comes with an HTML page still
  // gets a message built around its status.
  Json parsed = nullptr;
  if (body) {
    if (auto json = parse_json_bounded(*body)) parsed = std::move(*json);
  }
  return oauth_error_code(parsed);
}

}  // namespace

Form refresh_form(const Stored& stored) {
  Form form = {{"grant_type", "refresh_token"},
               {"refresh_token", stored.refresh_token},
               {"client_id", stored.client.client_id},
               {"resource", stored.resource}};
  // Registration asks for a client without a secret, but a server may issue one anyway; it is sent
  // only when the stored client has it.
  if (stored.client.client_secret) form.emplace_back("client_secret", *stored.client.client_secret);
  return form;
}

Form code_form(std::string code, std::string redirect_uri, std::string verifier,
               std::string resource, const Client& client) {
  // The redirect URI has to be the one that went into authorization_url, and the verifier the one
  // its challenge was made from, or the server refuses the exchange.
  Form form = {{"grant_type", "authorization_code"},      {"code", std::move(code)},
               {"redirect_uri", std::move(redirect_uri)}, {"code_verifier", std::move(verifier)},
               {"resource", std::move(resource)},         {"client_id", client.client_id}};
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
  return form;
}

Form revocation_form(const Stored& stored) {
  Form form = {{"token", stored.refresh_token},
               {"token_type_hint", "refresh_token"},
               {"client_id", stored.client.client_id}};
  if (stored.client.client_secret) form.emplace_back("client_secret", *stored.client.client_secret);
  return form;
}

Json registration_body(const std::string& redirect_uri) {
  Json body = Json::object();
  body["client_name"] = kClientName;
  body["redirect_uris"] = Json::array({redirect_uri});
  body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
  body["response_types"] = Json::array({"code"});
  // Asks for a public client, which proves itself with the PKCE verifier in code_form rather than
  // with a secret.
  body["token_endpoint_auth_method"] = "none";
  return body;
}

Result<Client, McpFailure> read_registration(std::string_view body) {
  auto client = read_client(body);
  if (!client) {
    return Err(
        McpFailure("the sign-in server's registration reply is not readable", {client.error()}));
  }
  return std::move(*client);
}

Result<Client, McpFailure> register_client(router::HttpClient& http, std::string_view endpoint,
                                           const std::string& redirect_uri,
                                           const CancellationToken& stop) {
  auto checked = require_https(endpoint);
  if (!checked) return Err(std::move(checked).error());
  router::HttpRequest request;
  request.url = std::string(endpoint);
  request.method = router::HttpMethod::post;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = registration_body(redirect_uri).dump();
  auto reply = post_bounded(http, request, kMaxRegistrationReply, stop);
  if (!reply) return Err(std::move(reply).error());
  // A success whose body was lost or cannot be parsed is still a failure here, because no later
  // step can run without the client id.
  if (reply->status >= 200 && reply->status <= 299) {
    if (!reply->body) {
      return Err(
          McpFailure("the sign-in server's registration reply is not readable", {reply->problem}));
    }
    return read_registration(*reply->body);
  }
  return Err(McpFailure("the sign-in server refused to register Quenmoor (" +
                        router::status_text(reply->status) + ": " + refusal_code(reply->body) +
                        ")"));
}

std::string authorization_url(const AuthServer& auth, const std::string& client_id,
                              const std::string& redirect_uri, const std::string& challenge,
                              const std::string& state, const std::string& resource,
                              const std::optional<std::string>& scope) {
  Form pairs = {{"response_type", "code"},
                {"client_id", client_id},
                {"redirect_uri", redirect_uri},
                {"code_challenge", challenge},
                {"code_challenge_method", "S256"},
                {"state", state},
                {"resource", resource}};
  if (scope) pairs.emplace_back("scope", *scope);
  const std::string added = url::form_encode(pairs);
  // The endpoint's own query stays in front; a fragment stays last.
  std::string base = auth.authorization_endpoint;
  std::string fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  // For an endpoint E there are three cases: E gets a question mark, E?x=1 gets an ampersand, and
  // E? or E?x=1& get nothing, as the separator is already there. So E?x=1#top is split into E?x=1
  // and #top, and ends as E?x=1&response_type=code, the other pairs, then #top.
  const auto question = base.find('?');
  if (question == std::string::npos) {
    base += "?";
  } else if (question + 1 != base.size() && base.back() != '&') {
    base += "&";
  }
  return base + added + fragment;
}

// Waits for the browser, then checks in a fixed order: issuer, decline, code. Each refused
// redirect is answered before the return, while success leaves the browser's connection unanswered
// in out.pending, so the caller can choose the page once it knows how the token exchange went.
Result<Callback, McpFailure> callback_page(connectors::Loopback loopback, const std::string& state,
                                           const AuthServer& auth, const std::string& display_name,
                                           const CancellationToken& stop) {
  auto waited = connectors::wait_for_redirect(std::move(loopback), state, stop);
  if (!waited) {
    McpFailure failure(waited.error().message, waited.error().causes);
    failure.cancelled = waited.error().cancelled;
    return Err(std::move(failure));
  }
  connectors::PendingRedirect pending = std::move(*waited);
  // Comes before the outcome is looked at, so neither a code nor a decline from another server is
  // believed. With iss_in_callback set, a redirect without an issuer is refused as well; with it
  // unset, an issuer is not compared even when present.
  if (auth.iss_in_callback && (!pending.iss || !same_url(*pending.iss, auth.issuer))) {
    connectors::serve_redirect_connection(std::move(pending), "400 Bad Request",
                                          "This sign-in came from the wrong server.");
    return Err(McpFailure("the sign-in came back from another server than " + display_name +
                          "'s, so Quenmoor refused it"));
  }
  using Outcome = connectors::RedirectOutcome;
  if (const auto* denied = std::get_if<Outcome::Error>(&pending.outcome.value)) {
    // Whatever the redirect carried goes into the sentence and the log.
    const std::string error = shown_text(denied->error, kDeclinedChars);
    connectors::serve_redirect_connection(
        std::move(pending), "200 OK",
        display_name + " access was declined. You can close this tab.");
    return Err(McpFailure(display_name + " access was declined in the browser (" + error + ")"));
  }
  const auto* code = std::get_if<Outcome::Code>(&pending.outcome.value);
  if (code == nullptr) {
    connectors::serve_redirect_connection(std::move(pending), "400 Bad Request", "State mismatch.");
    return Err(McpFailure("OAuth state mismatch"));
  }
  Callback out;
  // The same order matters here: code points into pending, which the next line moves.
  out.code = code->code;
  out.pending = std::move(pending);
  return out;
}

// Best effort: each way out is silent and the result of the request is dropped, so a caller cannot
// rely on the token being dead afterwards.
void revoke_refresh_token(router::HttpClient& http, const Stored& stored,
                          const CancellationToken& stop) {
  if (!stored.auth.revocation_endpoint) return;
  // A record changed behind the app must not send a live token in the
  // clear or to a host the sign-in never accepted.
  if (!require_https(*stored.auth.revocation_endpoint)) return;
  if (stop.cancelled()) return;
  router::HttpRequest request;
  request.url = *stored.auth.revocation_endpoint;
  request.method = router::HttpMethod::post;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = url::form_encode(revocation_form(stored));
  request.body_is_secret = true;
  (void)http.send(request, stop);
}

Result<Tokens, McpFailure> token_request(router::HttpClient& http, std::string_view endpoint,
                                         const Form& form, const CancellationToken& stop) {
  auto checked = require_https(endpoint);
  if (!checked) return Err(std::move(checked).error());
  router::HttpRequest request;
  request.url = std::string(endpoint);
  request.method = router::HttpMethod::post;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = url::form_encode(form);
  request.body_is_secret = true;
  auto reply = post_bounded(http, request, kMaxTokenReply, stop);
  if (!reply) return Err(std::move(reply).error());
  const int status = reply->status;
  if (status >= 200 && status <= 299) {
    if (!reply->body) return Err(McpFailure(kUnreadable, {reply->problem}));
    auto tokens = read_tokens(*reply->body);
    if (!tokens) return Err(McpFailure(kUnreadable, {tokens.error()}));
    // The token goes into a request header: anything but visible ASCII
    // there could end the header or start another.
    if (tokens->access_token.empty() || !visible_ascii(tokens->access_token, false)) {
      return Err(McpFailure(kUnreadable, {"the access token is not visible ASCII"}));
    }
    return std::move(*tokens);
  }
  // A refused grant or client comes back as 400 or 401, and sending the same form again would not
  // help. McpConnection::access_token looks for this failure and rereads the keychain; a 429 or
  // 500 stays an ordinary error and leaves the sign-in standing.
  if (status == 400 || status == 401) return Err(McpFailure::reconnect());
  return Err(McpFailure("the sign-in server answered " + router::status_text(status) + ": " +
                        refusal_code(reply->body)));
}

}  // namespace qm::mcp::auth
