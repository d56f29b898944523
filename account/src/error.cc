/*
 * Turns failures into AccountError values, each a code with a sentence for the user, and moves
 * codes to and from their wire words. A code is either the router's or a local one: the local
 * words sit in a table here, the others come from the router's functions. Transport failures go
 * through from_transport, which picks the sentence, while read_error_body turns a server's error
 * body into an ApiError or a reason for refusing it.
 */
#include "account/error.h"

#include <array>

#include "base/json.h"
#include "base/strict_json.h"

namespace qm::account {

namespace {

// A LocalCode's numeric value is its index here, in both directions, so the enum and this table
// must change order together.
constexpr std::array<std::string_view, 6> kLocalWords = {
    "wrong_code", "code_expired",   "new_code_needed",
    "network",    "not_configured", "adopted_by_other",
};

}  // namespace

std::string_view code_word(const AccountErrorCode& code) {
  if (const auto* router_code = std::get_if<RouterCode>(&code))
    return router::router_code_word(*router_code);
  return kLocalWords[static_cast<size_t>(std::get<LocalCode>(code))];
}

std::optional<AccountErrorCode> code_from_word(std::string_view word) {
  for (size_t i = 0; i < kLocalWords.size(); ++i)
    if (kLocalWords[i] == word) return AccountErrorCode(static_cast<LocalCode>(i));
  const RouterCode code = router::router_code_from_text(word);
  // Unknown is a code of its own as well as the answer for unrecognised text, so it stands only
  // when the word was literally "unknown"; otherwise the caller gets no code.
  if (code == RouterCode::unknown && word != "unknown") return std::nullopt;
  return AccountErrorCode(code);
}

AccountError AccountError::sign_in_needed() {
  return make(RouterCode::unauthenticated, "Sign in to Quenmoor.");
}

AccountError AccountError::network() {
  return make(LocalCode::network,
              "Quenmoor's servers couldn't be reached. Check your internet connection and try "
              "again.");
}

AccountError AccountError::not_configured() {
  return make(LocalCode::not_configured, "Quenmoor accounts aren't set up in this build.");
}

AccountError AccountError::from_transport(const router::HttpFailure& failure) {
  // Tested first, so an oversized reply becomes an internal error whatever other flags are set.
  if (failure.too_large) return unreadable_reply();
  // Still the network's code, so callers treat it alike; the sentence says
  // what the user can do about this failure rather than blaming the line.
  if (failure.certificate_dates) {
    return make(LocalCode::network,
                "Quenmoor couldn't check its servers' certificate. The date and time on this "
                "computer may be wrong: check them and try again.");
  }
  // Comes after the date test because a failure with both flags set should get the advice about
  // the clock.
  if (failure.certificate) {
    return make(LocalCode::network,
                "Quenmoor couldn't check its servers' certificate, so nothing was sent. Try "
                "again later.");
  }
  // A timeout that was also cancelled falls through to the general network sentence.
  if (failure.timed_out && !failure.cancelled) {
    return make(LocalCode::network, "Quenmoor's servers didn't answer in time. Try again.");
  }
  return network();
}

AccountError AccountError::stopped() {
  return make(RouterCode::internal, "The request was stopped.");
}

AccountError AccountError::unreadable_reply() {
  return make(RouterCode::internal, kUnreadableReply);
}

std::string AccountError::to_json() const {
  return "{\"code\":" + to_json_text(Json(std::string(word()))) +
         ",\"message\":" + to_json_text(Json(message)) + "}";
}

std::string AccountError::text() const { return message + " (" + std::string(word()) + ")"; }

AccountError sign_in_service_failed(std::string_view error_type) {
  return AccountError::make(RouterCode::internal,
                            "Quenmoor's sign-in service failed (" + std::string(error_type) + ").");
}

Result<ApiError, std::string> read_error_body(std::string_view bytes) {
  if (bytes.size() > kMaxErrorBody) return Err(std::string("the error body is too long"));
  auto parsed = parse_strict_json(bytes);
  if (!parsed) return Err(parsed.error().message);
  const Json& body = *parsed;
  if (!body.is_object()) return Err(std::string("the error body is not an object"));
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object())
    return Err(std::string("the error body has no error object"));
  const auto code = error->find("code");
  const auto message = error->find("message");
  if (code == error->end() || message == error->end() || !message->is_string())
    return Err(std::string("the error object lacks its code or message"));
  std::string word;
  // Both "removed" and {"removed":null} yield the word removed.
  if (code->is_string()) {
    word = code->get<std::string>();
  } else if (code->is_object() && code->size() == 1 && code->begin().value().is_null()) {
    word = code->begin().key();
  } else {
    return Err(std::string("the error code is neither a word nor {\"word\":null}"));
  }
  // Unlike code_from_word, this doesn't refuse an unrecognised word: whatever code the router's
  // lookup gives is kept with the message.
  return ApiError{router::router_code_from_text(word), message->get<std::string>()};
}

}  // namespace qm::account
