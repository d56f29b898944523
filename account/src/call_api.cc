/*
 * Sends one authorised call to the account service and returns the reply's text. Each pass gets a
 * token from refresh, sends the request and sorts the reply by status; a first 401 expires the
 * token and starts a second pass, and a second 401 goes to refused_fresh_token. Other refusals are
 * noted by their code and returned.
 */
#include "account/service.h"
#include "connectors_common/http.h"

namespace qm::account {

namespace {

router::HttpFailure too_large_failure(size_t limit) {
  router::HttpFailure failure;
  failure.too_large = true;
  failure.message = "the reply is larger than " + router::size_text(limit);
  return failure;
}

// A refused reply's body, read within the error body's limit; one that
// cannot be read counts as empty.
std::string refusal_body(router::HttpResponse& reply, const CancellationToken& stop) {
  auto bytes =
      connectors::read_limited_body(reply, kMaxErrorBody, too_large_failure(kMaxErrorBody), stop);
  return bytes ? std::move(bytes).value() : std::string();
}

}  // namespace

Result<std::string, AccountError> AccountService::call_api_text(
    router::HttpMethod method, const std::vector<std::string>& segments,
    const std::optional<std::string>& body, const CancellationToken& stop) {
  auto address = api_url(config_.api_base_url, segments);
  if (!address) return Err(address.error());
  // Only a 401 on the first pass leads to a second; each other outcome returns at once. The
  // address is built once, since only the token changes between passes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = refresh(stop);
    if (!token) return Err(token.error());
    router::HttpRequest request = api_request(method, *address, body);
    request.headers.push_back({"X-Quenmoor-Authorization", "Bearer " + *token});
    request.credential_headers.push_back("X-Quenmoor-Authorization");
    // Stop is checked right before the request goes out.
    if (stop.cancelled()) return Err(AccountError::stopped());
    auto sent = api_http_.send(request, stop);
    if (!sent) return Err(AccountError::from_transport(sent.error()));
    router::HttpResponse& reply = **sent;
    const int status = reply.status();
    if (status == 401 && attempt == 0) {
      expire_token(*token, stop);
      continue;
    }
    // The token was renewed after the first 401, so this refusal is not put down to an old token.
    // If refused_fresh_token itself fails, its error is returned in place of the service's.
    if (status == 401) {
      AccountError refused = api_error_from_reply(status, refusal_body(reply, stop));
      auto signed_out = refused_fresh_token(stop);
      if (!signed_out) return Err(signed_out.error());
      return Err(std::move(refused));
    }
    if (status < 200 || status > 299) {
      AccountError refused = api_error_from_reply(status, refusal_body(reply, stop));
      // The code is a variant; only a refusal that holds a RouterCode is noted.
      if (const auto* code = std::get_if<RouterCode>(&refused.code)) note_refusal(*code);
      return Err(std::move(refused));
    }
    auto bytes =
        connectors::read_limited_body(reply, kMaxApiReply, too_large_failure(kMaxApiReply), stop);
    if (!bytes) return Err(AccountError::from_transport(bytes.error()));
    // An empty success becomes the JSON text "null", so a caller that parses the reply still gets
    // a valid document.
    if (bytes->empty()) return std::string("null");
    return std::move(bytes).value();
  }
  return Err(AccountError::network());
}

}  // namespace qm::account
