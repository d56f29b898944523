/*
 * Posts a form to a token endpoint and turns the answer into tokens or a failure. post_token_form
 * sends through the shared client, then splits by status: outside 200 to 299 a short error text
 * goes to the lenient read_token_refusal, otherwise a size-limited body goes to the strict
 * read_token_reply. Transport failures, refusals and unreadable replies all come back as a
 * TokenFailure.
 */
#include "connectors_common/token_reply.h"

#include "base/json.h"
#include "base/strict_json.h"
#include "connectors_common/http.h"

namespace qm::connectors {
namespace {

// A missing field and a JSON null both read as no value, while an empty string is kept as a value.
// Any other type is an error, which fails the whole reply.
Result<std::optional<std::string>, std::string> optional_text(const Json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(std::string(name) + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<TokenReply, std::string> read_token_reply(std::string_view body, bool with_id_token) {
  if (body.size() > kMaxTokenReply) return Err(std::string("the reply is too large"));
  auto parsed = parse_strict_json(body);
  if (!parsed.ok()) return Err(std::move(parsed).error().message);
  const Json& reply = *parsed;
  if (!reply.is_object()) return Err(std::string("the reply is not a JSON object"));
  TokenReply out;
  auto access = reply.find("access_token");
  if (access == reply.end()) return Err(std::string("access_token is missing"));
  if (!access->is_string()) return Err(std::string("access_token is not a string"));
  out.access_token = access->get<std::string>();
  auto expires = reply.find("expires_in");
  if (expires == reply.end()) return Err(std::string("expires_in is missing"));
  // Only a whole number written without sign, fraction or exponent reads as
  // unsigned; anything else would be a lifetime the provider never meant.
  if (!expires->is_number_unsigned())
    return Err(std::string("expires_in is not a whole number of seconds"));
  out.expires_in = expires->get<uint64_t>();
  auto refresh = optional_text(reply, "refresh_token");
  if (!refresh.ok()) return Err(std::move(refresh).error());
  out.refresh_token = std::move(*refresh);
  auto scope = optional_text(reply, "scope");
  if (!scope.ok()) return Err(std::move(scope).error());
  out.scope = std::move(*scope);
  // When no id token is asked for, the field is not looked at, so one of a wrong type does not
  // spoil the reply.
  if (with_id_token) {
    auto id = optional_text(reply, "id_token");
    if (!id.ok()) return Err(std::move(id).error());
    out.id_token = std::move(*id);
  }
  return out;
}

// Never fails: a refusal body may be an HTML page or empty, and the status still has to reach the
// caller. Each field is filled on its own, so a bad description does not cost the error code.
TokenRefusal read_token_refusal(std::string_view body) {
  TokenRefusal out;
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object
  // and so leaves by the next line.
  Json reply = Json::parse(body, nullptr, false);
  if (!reply.is_object()) return out;
  if (auto it = reply.find("error"); it != reply.end() && it->is_string())
    out.error = it->get<std::string>();
  if (auto it = reply.find("error_description"); it != reply.end() && it->is_string())
    out.description = it->get<std::string>();
  return out;
}

Result<TokenReply, TokenFailure> post_token_form(const std::string& url, const url::FormPairs& form,
                                                 bool with_id_token,
                                                 const CancellationToken& stop) {
  router::HttpRequest request;
  request.url = url;
  request.method = router::HttpMethod::post;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = url::form_encode(form);
  request.body_is_secret = true;
  auto reply = http_client().send(request, stop);
  if (!reply.ok()) {
    // A timeout flagged together with a cancellation is not put down to the server; it takes the
    // general path below.
    if (reply.error().timed_out && !reply.error().cancelled) {
      return Err(TokenFailure{ConnectorError(kTokenServerSlow)});
    }
    return Err(TokenFailure{from_http_failure(reply.error())});
  }
  const int status = (*reply)->status();
  if (status < 200 || status > 299) {
    const std::string text = read_error_text(**reply, Millis(30000), stop);
    // With no connector error set, the status and the refusal carry the answer, so the caller can
    // tell a server that said no from a request that failed.
    return Err(TokenFailure{std::nullopt, status, read_token_refusal(text)});
  }
  // read_limited_body hands this failure back as it stands, so its message ends up in the
  // invalid-response error below.
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the token reply is larger than " + router::size_text(kMaxTokenReply);
  auto body = read_limited_body(**reply, kMaxTokenReply, too_large, stop);
  if (!body.ok()) {
    // A reply that stopped coming is the server's slowness, not a download
    // that went quiet nor a reply that could not be read.
    if (body.error().timed_out) return Err(TokenFailure{ConnectorError(kTokenServerSlow)});
    return Err(TokenFailure{ConnectorError(kInvalidTokenResponse, body.error().text())});
  }
  auto token = read_token_reply(*body, with_id_token);
  if (!token.ok())
    return Err(TokenFailure{ConnectorError(kInvalidTokenResponse, std::move(token).error())});
  return std::move(*token);
}

}  // namespace qm::connectors
