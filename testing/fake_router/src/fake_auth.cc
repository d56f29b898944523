/*
 * Hands out tokens named after a generation counter that moves on when the current token is
 * refused, with one mutex over the counters, failure and records.
 */
#include "fake_router/fake_auth.h"

namespace qm::testing {

Result<std::string, router::RouterError> FakeAuth::access_token(const CancellationToken&) {
  std::lock_guard lock(mutex_);
  if (failure_) return Err(*failure_);
  ++handed_out_;
  return "token-" + std::to_string(generation_);
}

void FakeAuth::token_refused(const std::string& token, bool retried, const CancellationToken&) {
  std::lock_guard lock(mutex_);
  refused_.emplace_back(token, retried);
  // Only the current token's refusal moves on: if "token-1" is refused twice, the second is
  // recorded but the token stays "token-2".
  if (token == "token-" + std::to_string(generation_)) ++generation_;
}

void FakeAuth::note_refusal(router::RouterCode code) {
  std::lock_guard lock(mutex_);
  noted_.push_back(code);
}

void FakeAuth::fail_with(router::RouterError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<std::pair<std::string, bool>> FakeAuth::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::vector<router::RouterCode> FakeAuth::noted() const {
  std::lock_guard lock(mutex_);
  return noted_;
}

int FakeAuth::tokens_handed_out() const {
  std::lock_guard lock(mutex_);
  return handed_out_;
}

}  // namespace qm::testing
