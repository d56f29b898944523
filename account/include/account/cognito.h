// Requests to the Cognito user pool's identity provider API: JSON 1.1 POSTs
// naming the operation in X-Amz-Target, one attempt each, nothing logged.
// Replies are read strictly into the three records, within 1 MiB. The client
// is shared by every sign-in step and changes nothing while in use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/error.h"
#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "router-client/http_client.h"

namespace qm::account {

inline constexpr size_t kMaxCognitoReply = 1u << 20;
// The time one request has in all, from connecting to the reply's last byte.
inline constexpr std::chrono::milliseconds kCognitoRequestLimit{30000};

struct CognitoFailure {
  enum class Kind { unreachable, refused, bad_reply };
  Kind kind = Kind::unreachable;
  std::string name;            // refused: the error type, or "Http" and the status
  bool signup_closed = false;  // refused: the message held "signup_closed"
  // unreachable: how the exchange failed, so the sentence can say why.
  std::optional<router::HttpFailure> transport;

  bool refused_as(std::string_view type) const { return kind == Kind::refused && name == type; }
};

// The account error for a sign-in service that could not be reached or
// answered too slowly, worded from how its exchange failed.
AccountError unreachable_error(const CognitoFailure& failure);

struct AuthenticationResult {
  std::string access_token;
  std::string id_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 0;
};

struct InitiateAuthReply {
  std::optional<AuthenticationResult> authentication_result;
  std::optional<std::string> challenge_name;
  std::optional<std::string> session;
};

struct SessionReply {
  std::optional<std::string> session;
};

// The records from a reply's JSON; a refusal names what was wrong.
Result<AuthenticationResult, std::string> read_authentication_result(const Json& value);
Result<InitiateAuthReply, std::string> read_initiate_auth_reply(const Json& value);
Result<SessionReply, std::string> read_session_reply(const Json& value);

// The longest error type shown; the service's own are far shorter.
inline constexpr size_t kMaxErrorTypeLength = 128;

// The error type of a refused reply: the body's `__type` when a string, else
// the header's value; after the last "#", before the first ":". A name that
// is not visible ASCII or is longer than kMaxErrorTypeLength counts as none;
// empty when neither names one.
std::string cognito_error_type(const Json& body, const std::string* header);

class CognitoClient {
 public:
  // `settings` bring the trust; the client sets its own limits on them,
  // `request_limit` per request in all.
  CognitoClient(std::string endpoint, std::string client_id, router::HttpSettings settings,
                std::chrono::milliseconds request_limit = kCognitoRequestLimit);

  const std::string& endpoint() const { return endpoint_; }

  // One request; the 2xx body as JSON (an empty one as {}), or the failure.
  Result<Json, CognitoFailure> call(std::string_view operation, Json body,
                                    const CancellationToken& stop);

  Result<SessionReply, CognitoFailure> sign_up(const std::string& email,
                                               const CancellationToken& stop);
  Result<SessionReply, CognitoFailure> confirm_sign_up(const std::string& email,
                                                       const std::string& code,
                                                       const std::optional<std::string>& session,
                                                       const CancellationToken& stop);
  // The challenge session of an EMAIL_OTP challenge; any other reply, one
  // with tokens included, is a bad reply.
  Result<std::string, CognitoFailure> initiate_auth(const std::string& email,
                                                    const CancellationToken& stop);
  Result<InitiateAuthReply, CognitoFailure> initiate_auth_after_confirm(
      const std::string& email, const std::string& session, const CancellationToken& stop);
  Result<InitiateAuthReply, CognitoFailure> respond_to_challenge(const std::string& email,
                                                                 const std::string& code,
                                                                 const std::string& session,
                                                                 const CancellationToken& stop);
  Result<InitiateAuthReply, CognitoFailure> refresh(const std::string& refresh_token,
                                                    const CancellationToken& stop);
  Result<void, CognitoFailure> resend_confirmation_code(const std::string& email,
                                                        const CancellationToken& stop);
  Result<void, CognitoFailure> revoke_token(const std::string& refresh_token,
                                            const CancellationToken& stop);

 private:
  std::string endpoint_;
  std::string client_id_;
  router::HttpClient http_;
};

// The settings of the account service's clients: `trust`'s roots,
// `request_limit` per request in all, no redirect followed.
router::HttpSettings account_http_settings(
    router::HttpSettings trust_from,
    std::chrono::milliseconds request_limit = kCognitoRequestLimit);

}  // namespace qm::account
