/*
 * Converts turn end reasons and error kinds to their texts and back. The enum's numeric value is
 * the index into its table, so the tables must keep the order of the enums, and a new enumerator
 * needs its text at the same place. Reading is strict for reasons and lenient for error kinds.
 */
#include "core/model_types.h"

#include <array>

namespace qm::core {
namespace {

constexpr std::array<std::string_view, 7> kReasonTexts = {
    "complete", "awaiting_approval", "awaiting_user", "limit", "cancelled",
    "error",    "account_blocked"};
// The older capitalised texts still read; account_blocked never had one.
constexpr std::array<std::string_view, 6> kReasonOldTexts = {
    "Complete", "AwaitingApproval", "AwaitingUser", "Limit", "Cancelled", "Error"};
constexpr std::array<std::string_view, 14> kErrorKindTexts = {
    "provider",         "network",     "server_busy",     "server_error", "model_unavailable",
    "too_many_replies", "interrupted", "reply_cut_short", "account",      "context_overflow",
    "pre_model_policy", "images",      "turn_setup",      "unknown"};

}  // namespace

// The index isn't checked, so the reason must be one that the table covers.
std::string_view turn_end_reason_text(TurnEndReason reason) {
  return kReasonTexts[static_cast<size_t>(reason)];
}

std::string_view error_kind_text(ErrorKind kind) {
  return kErrorKindTexts[static_cast<size_t>(kind)];
}

Result<TurnEndReason> turn_end_reason_from_text(std::string_view text) {
  for (size_t i = 0; i < kReasonTexts.size(); ++i) {
    if (text == kReasonTexts[i]) return static_cast<TurnEndReason>(i);
  }
  // Positions agree with the current table: "Limit" and "limit" are both at index 3 and give the
  // same reason.
  for (size_t i = 0; i < kReasonOldTexts.size(); ++i) {
    if (text == kReasonOldTexts[i]) return static_cast<TurnEndReason>(i);
  }
  std::string accepted;
  for (auto t : kReasonTexts) accepted += (accepted.empty() ? "" : ", ") + std::string(t);
  for (auto t : kReasonOldTexts) accepted += ", " + std::string(t);
  return Err("unknown turn end reason `" + std::string(text) + "`, expected one of " + accepted);
}

ErrorKind error_kind_from_text(std::string_view text) {
  // Stops before the last entry, "unknown", because the fallback below returns that kind anyway.
  for (size_t i = 0; i + 1 < kErrorKindTexts.size(); ++i) {
    if (text == kErrorKindTexts[i]) return static_cast<ErrorKind>(i);
  }
  return ErrorKind::unknown;
}

}  // namespace qm::core
