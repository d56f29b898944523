// The pure parts of signing in with an e-mailed code: the address's form,
// the claims of an id token, and the sentences for failed Cognito calls.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/cognito.h"
#include "account/error.h"
#include "base/result.h"

namespace qm::account {

// Trimmed, ASCII letters lower-cased, or bad_request "Enter a valid email
// address.".
Result<std::string, AccountError> normalize_email(std::string_view text);
// The code with every white-space character removed, or wrong_code when
// nothing or anything but ASCII digits is left.
Result<std::string, AccountError> clean_code(std::string_view text);

struct IdClaims {
  std::string sub;
  std::string email;
};

// The longest id token read.
inline constexpr size_t kMaxIdToken = 64 * 1024;
// The payload's claims (strict URL-safe base64, no padding), or none.
std::optional<IdClaims> id_token_claims(std::string_view token);

enum class CognitoStep { email, code };

AccountError cognito_error_message(const CognitoFailure& failure, CognitoStep step);
AccountError initiate_auth_error_message(const CognitoFailure& failure);
AccountError adopted_by_other_message(std::string_view address);
AccountError wrong_code_error();

// Whether two addresses are one, ASCII letters compared without case.
bool same_address(std::string_view a, std::string_view b);

}  // namespace qm::account
