// Google's token endpoint: its reply read strictly, its refusals worded,
// and the one exchange through which the sign-in redeems a code and the
// refresh a refresh token. Any thread; the exchange blocks the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/url.h"
#include "connectors_google/client_config.h"
#include "connectors_google/errors.h"
#include "router-client/http_client.h"

namespace qm::connectors::google {

// The HTTP client's failure as it stands: its own words, its causes.
inline GoogleError from_http_failure(const router::HttpFailure& failure) {
  GoogleError error(failure.message);
  error.causes = failure.causes;
  return error;
}

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 0;
  std::optional<std::string> scope;
};

// The most of a token reply that is read.
inline constexpr size_t kMaxTokenReply = 64 * 1024;

inline constexpr const char* kInvalidTokenResponse = "invalid token response";

// One JSON object, white space around it only, no member twice,
// `access_token` a string, `expires_in` a whole number from 0 to 2^64 - 1
// written without fraction or exponent, `refresh_token` and `scope` a
// string or null. Other members are skipped. The error says what was wrong
// (never the body).
Result<TokenResponse, std::string> read_token_response(std::string_view body);

struct TokenRefusal {
  std::string error = "unknown_error";  // the body's `error` when a string
  std::string description;              // the body's `error_description` when a string
};
// Google's error reply; a body that is not JSON gives the defaults.
TokenRefusal read_token_refusal(std::string_view body);
// "Google rejected the stored credentials (...) — disconnect and reconnect"
// for `invalid_grant`, else "Google token endpoint returned <status>: ...".
GoogleError token_refusal_error(int status, const TokenRefusal& refusal);

// POSTs the form to the token endpoint through the shared API client: the
// reply, the refusal's sentence, "invalid token response", or the HTTP
// client's own failure. One attempt; nothing is retried.
Result<TokenResponse, GoogleError> token_request(const GoogleHosts& hosts,
                                                 const url::FormPairs& form,
                                                 const CancellationToken& stop = {});

}  // namespace qm::connectors::google
