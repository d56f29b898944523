/*
 * Posts a form to Google's token endpoint and gives back either the parsed token or a GoogleError
 * with text for the reader.
 */
#include "connectors_google/tokens.h"

namespace qm::connectors::google {

Result<TokenResponse, std::string> read_token_response(std::string_view body) {
  return connectors::read_token_reply(body, false);
}

GoogleError token_refusal_error(int status, const TokenRefusal& refusal) {
  // In OAuth this code means the grant itself is no longer accepted, so the text asks for a new
  // connection.
  if (refusal.error == "invalid_grant") {
    return GoogleError("Google rejected the stored credentials (" + refusal.description +
                       ") \xE2\x80\x94 disconnect and reconnect");
  }
  return GoogleError("Google token endpoint returned " + router::status_text(status) + ": " +
                     refusal.error + " " + refusal.description);
}

Result<TokenResponse, GoogleError> token_request(const GoogleHosts& hosts,
                                                 const url::FormPairs& form,
                                                 const CancellationToken& stop) {
  auto token = connectors::post_token_form(hosts.token_url(), form, false, stop);
  if (token.ok()) return std::move(*token);
  auto failure = std::move(token).error();
  // An error already made by the post is passed on unchanged; only otherwise is one built from the
  // status and refusal.
  if (failure.error) return Err(std::move(*failure.error));
  return Err(token_refusal_error(failure.status, failure.refusal));
}

}  // namespace qm::connectors::google
