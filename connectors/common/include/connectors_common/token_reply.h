// What every OAuth connector shares of a token endpoint: its reply read
// strictly, its error reply read leniently, and the one POST of a form.
// The wording of a refusal is each connector's own. Any thread; the POST
// blocks the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/url.h"
#include "connectors_common/error.h"

namespace qm::connectors {

struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 0;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;  // read only when asked for
};

// The most of a token reply that is read.
inline constexpr size_t kMaxTokenReply = 64 * 1024;

inline constexpr const char* kInvalidTokenResponse = "invalid token response";
// A token request whose reply did not come within its limit.
inline constexpr const char* kTokenServerSlow =
    "the sign-in server took too long to answer. Try again";

// One JSON object, white space around it only, no member twice,
// `access_token` a string, `expires_in` a whole number from 0 to 2^64 - 1
// written without fraction or exponent, `refresh_token` and `scope` (and,
// with `with_id_token`, `id_token`) a string or null. Other members are
// skipped. The error says what was wrong (never the body).
Result<TokenReply, std::string> read_token_reply(std::string_view body, bool with_id_token);

struct TokenRefusal {
  std::string error = "unknown_error";  // the body's `error` when a string
  std::string description;              // the body's `error_description` when a string
};
// An error reply; a body that is not a JSON object gives the defaults.
TokenRefusal read_token_refusal(std::string_view body);

struct TokenFailure {
  // The failure as it is to be said: the HTTP client's own, or "invalid
  // token response" for a success reply that could not be read...
  std::optional<ConnectorError> error;
  // ...or, when there is none, the endpoint's refusal for the connector
  // to word.
  int status = 0;
  TokenRefusal refusal;
};

// POSTs the form, URL-encoded, through the shared API client, with no
// header but its type and nothing logged of its body. One attempt.
Result<TokenReply, TokenFailure> post_token_form(const std::string& url, const url::FormPairs& form,
                                                 bool with_id_token,
                                                 const CancellationToken& stop = {});

}  // namespace qm::connectors
