/*
 * Cleans what a person types at sign-in, reads the claims out of an ID token and turns failures
 * into messages for the screen. Address and code either come back fully normalised or as an
 * AccountError, never half cleaned. A failure of the auth-initiating request goes through
 * initiate_auth_error_message, which settles a few cases itself and hands the others to
 * cognito_error_message for the email step. No state is kept between calls.
 */
#include "account/sign_in.h"

#include <sodium.h>

#include "base/strict_json.h"
#include "base/unicode.h"

namespace qm::account {

namespace {

AccountError bad_address() {
  return AccountError::make(RouterCode::bad_request, "Enter a valid email address.");
}

// Works byte by byte without the locale. Bytes of multi-byte UTF-8 characters lie above 'Z', so
// they pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string, AccountError> normalize_email(std::string_view text) {
  // Validity comes first because the trimming and the character walk below read the text as UTF-8.
  if (!unicode::is_valid(text)) return Err(bad_address());
  std::string address(unicode::trim_white_space(text));
  for (char& c : address) c = ascii_lower(c);
  // The limit counts bytes after trimming, so blanks around the address do not use it up.
  if (address.size() > 254) return Err(bad_address());
  for (size_t i = 0; i < address.size();) {
    const char32_t c = unicode::next(address, i);
    if (unicode::is_white_space(c) || unicode::is_control(c)) return Err(bad_address());
  }
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0) return Err(bad_address());
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos ||
      domain.starts_with('.') || address.ends_with('.'))
    return Err(bad_address());
  return address;
}

Result<std::string, AccountError> clean_code(std::string_view text) {
  if (!unicode::is_valid(text)) return Err(wrong_code_error());
  std::string code;
  for (size_t i = 0; i < text.size();) {
    const char32_t c = unicode::next(text, i);
    // White space is dropped wherever it stands, so "123 456" becomes "123456". Other characters
    // outside ASCII 0 to 9 refuse the whole code, which also keeps the cast to char lossless.
    if (unicode::is_white_space(c)) continue;
    if (c < '0' || c > '9') return Err(wrong_code_error());
    code.push_back(static_cast<char>(c));
  }
  if (code.empty()) return Err(wrong_code_error());
  return code;
}

std::optional<IdClaims> id_token_claims(std::string_view token) {
  if (token.size() > kMaxIdToken) return std::nullopt;
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // The second dot is optional; without it the rest of the token is the payload. Trailing '='
  // signs are cut off because the NO_PADDING variant refuses them.
  if (const size_t second = payload.find('.'); second != std::string_view::npos)
    payload = payload.substr(0, second);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // Base64 turns four characters into three bytes, so a buffer as long as the payload is large
  // enough. It is cut to the decoded length afterwards.
  std::string bytes(payload.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                        payload.data(), payload.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  bytes.resize(length);
  auto parsed = parse_strict_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto sub = parsed->find("sub");
  // A token without a non-empty string sub gives no claims at all, so callers never get an empty
  // identity.
  if (sub == parsed->end() || !sub->is_string() || sub->get<std::string>().empty())
    return std::nullopt;
  IdClaims claims{sub->get<std::string>(), {}};
  const auto email = parsed->find("email");
  // The email may be missing, but one of another JSON type rejects the whole token.
  if (email != parsed->end()) {
    if (!email->is_string()) return std::nullopt;
    claims.email = email->get<std::string>();
  }
  return claims;
}

AccountError wrong_code_error() {
  return AccountError::make(LocalCode::wrong_code,
                            "That code isn't right. Check the email and try again.");
}

// Order matters: unreachable and bad_reply are settled before the error name is looked at, and
// signup_closed wins over whatever name came with it. Several names mean different things per
// step: NotAuthorizedException is an account that cannot sign in at the email step, but a used-up
// code later.
AccountError cognito_error_message(const CognitoFailure& failure, CognitoStep step) {
  using Kind = CognitoFailure::Kind;
  const bool email = step == CognitoStep::email;
  if (failure.kind == Kind::unreachable) return unreachable_error(failure);
  if (failure.kind == Kind::bad_reply)
    return AccountError::make(RouterCode::internal,
                              "Quenmoor's sign-in service sent an unexpected reply.");
  if (failure.signup_closed)
    return AccountError::make(RouterCode::signup_closed, "Quenmoor is invite-only for now.");
  const std::string& name = failure.name;
  const auto used_up = [] {
    return AccountError::make(LocalCode::new_code_needed,
                              "That code can't be used any more. Send a new code.");
  };
  const auto cannot_sign_in = [] {
    return AccountError::make(RouterCode::unauthenticated,
                              "This email can't sign in to Quenmoor. Contact support.");
  };
  if (name == "ExpiredCodeException")
    return AccountError::make(LocalCode::code_expired, "That code has expired. Send a new code.");
  if (name == "CodeMismatchException") return wrong_code_error();
  if (name == "UserNotFoundException")
    return email ? cannot_sign_in()
                 : AccountError::make(LocalCode::new_code_needed,
                                      "That sign-in can't be finished. Send a new code.");
  if (name == "NotAuthorizedException") return email ? cannot_sign_in() : used_up();
  if (name == "LimitExceededException" || name == "TooManyRequestsException")
    return AccountError::make(
        LocalCode::new_code_needed,
        "Too many codes were asked for. Wait a few minutes, then send a new code.");
  // The parameter at fault is what the person just typed: the address at the email step, the code
  // otherwise.
  if (name == "InvalidParameterException") return email ? bad_address() : wrong_code_error();
  if (name == "TooManyFailedAttemptsException") return used_up();
  if (name == "CodeDeliveryFailureException")
    return AccountError::make(RouterCode::internal,
                              "Quenmoor couldn't send the code email. Try again in a few minutes.");
  if (name == "UserLambdaValidationException")
    return AccountError::make(
        RouterCode::internal,
        "Quenmoor couldn't finish setting up this account. Try again in a few minutes.");
  return sign_in_service_failed(name);
}

AccountError initiate_auth_error_message(const CognitoFailure& failure) {
  using Kind = CognitoFailure::Kind;
  if (failure.kind == Kind::unreachable) return unreachable_error(failure);
  // These two must be caught before delegating: cognito_error_message would report an unexpected
  // reply or blame the address.
  if (failure.kind == Kind::bad_reply || failure.refused_as("InvalidParameterException"))
    return AccountError::make(
        LocalCode::not_configured,
        "Signing in with an emailed code isn't switched on for Quenmoor yet. Try again later.");
  return cognito_error_message(failure, CognitoStep::email);
}

AccountError adopted_by_other_message(std::string_view address) {
  // Without a known address the sentence still reads properly, with "another account" in both
  // places.
  const std::string who = address.empty() ? "another account" : std::string(address);
  return AccountError::make(LocalCode::adopted_by_other,
                            "The chats on this computer belong to " + who + ". Sign in as " + who +
                                "; using more than one account on a computer is coming later.");
}

bool same_address(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace qm::account
