#include "mcp/auth.h"

#include "base/json_limits.h"
#include "base/url.h"
#include "connectors_common/http.h"
#include "mcp/client.h"
#include "router-client/http_client.h"

namespace qm::mcp::auth {

namespace {

constexpr const char* kUnreadable = "the sign-in server's token reply is not readable";

}  // namespace

Form refresh_form(const Stored& stored) {
  Form form = {{"grant_type", "refresh_token"},
               {"refresh_token", stored.refresh_token},
               {"client_id", stored.client.client_id},
               {"resource", stored.resource}};
  if (stored.client.client_secret) form.emplace_back("client_secret", *stored.client.client_secret);
  return form;
}

Form code_form(std::string code, std::string redirect_uri, std::string verifier,
               std::string resource, const Client& client) {
  Form form = {{"grant_type", "authorization_code"},      {"code", std::move(code)},
               {"redirect_uri", std::move(redirect_uri)}, {"code_verifier", std::move(verifier)},
               {"resource", std::move(resource)},         {"client_id", client.client_id}};
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
  return form;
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
  auto sent = http.send(request, stop);
  if (!sent) {
    McpFailure failure("could not reach the sign-in server", {sent.error().text()});
    failure.cancelled = sent.error().cancelled;
    return Err(std::move(failure));
  }
  router::HttpResponse& reply = **sent;
  const int status = reply.status();
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the reply is larger than " + router::size_text(kMaxTokenReply);
  auto body = connectors::read_limited_body(reply, kMaxTokenReply, too_large, stop);
  if (status >= 200 && status <= 299) {
    if (!body) return Err(McpFailure(kUnreadable, {body.error().text()}));
    auto tokens = read_tokens(*body);
    if (!tokens) return Err(McpFailure(kUnreadable, {tokens.error()}));
    // The token goes into a request header: anything but visible ASCII
    // there could end the header or start another.
    if (tokens->access_token.empty() || !visible_ascii(tokens->access_token, false)) {
      return Err(McpFailure(kUnreadable, {"the access token is not visible ASCII"}));
    }
    return std::move(*tokens);
  }
  Json parsed = nullptr;
  if (body) {
    if (auto json = parse_json_bounded(*body)) parsed = std::move(*json);
  }
  if (status == 400 || status == 401) return Err(McpFailure::reconnect());
  return Err(McpFailure("the sign-in server answered " + router::status_text(status) + ": " +
                        oauth_error_code(parsed)));
}

}  // namespace qm::mcp::auth
