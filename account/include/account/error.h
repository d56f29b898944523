// The account side's one error value: a code from one vocabulary of words
// (the account service's own codes and six that arise only here) and a
// finished sentence for the user. It keeps no cause: what failed below it is
// dropped once the code and sentence are chosen. Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "router-client/http_client.h"
#include "router-client/router.h"

namespace qm::account {

using router::RouterCode;

enum class LocalCode : uint8_t {
  wrong_code,
  code_expired,
  new_code_needed,
  network,
  not_configured,
  adopted_by_other,
};

// A code of the service, or one of this computer's.
using AccountErrorCode = std::variant<RouterCode, LocalCode>;

std::string_view code_word(const AccountErrorCode& code);
// The code a word stands for (all 29 words, compared exactly), or none.
std::optional<AccountErrorCode> code_from_word(std::string_view word);

inline constexpr const char* kUnreadableReply =
    "Quenmoor's servers sent a reply this version can't read.";

struct AccountError {
  AccountErrorCode code = RouterCode::internal;
  std::string message;

  static AccountError make(AccountErrorCode code, std::string message) {
    return AccountError{code, std::move(message)};
  }
  static AccountError sign_in_needed();
  static AccountError network();
  static AccountError not_configured();
  // A failed send or body read: a body over its limit is a reply this
  // version cannot read; every other failure, time-outs included, has the
  // network's code, its sentence saying what happened where that is known
  // (the servers slow to answer, their certificate refused).
  static AccountError from_transport(const router::HttpFailure& failure);
  // internal "The request was stopped.": the caller's Stop came first.
  static AccountError stopped();
  // A reply that did not decode into the record expected.
  static AccountError unreadable_reply();

  bool is(AccountErrorCode other) const { return code == other; }
  std::string_view word() const { return code_word(code); }
  // {"code":word,"message":sentence}, compact, in that order.
  std::string to_json() const;
  // The sentence, a blank and the word in parentheses.
  std::string text() const;
};

// "Quenmoor's sign-in service failed (<type>)." with the code internal.
AccountError sign_in_service_failed(std::string_view error_type);

// The error object of the account service's refusals.
struct ApiError {
  RouterCode code = RouterCode::unknown;
  std::string message;
};

// The longest error body read.
inline constexpr size_t kMaxErrorBody = 64 * 1024;
// {"error":{"code":...,"message":...}}: one JSON value, other keys ignored,
// a key given twice, a missing member or a wrong type refused; the code a
// word or {"word":null}; an unknown word reads as unknown. The refusal is a
// short description of what was wrong.
Result<ApiError, std::string> read_error_body(std::string_view bytes);

}  // namespace qm::account
