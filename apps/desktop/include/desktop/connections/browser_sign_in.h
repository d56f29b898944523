// What the browser sign-ins share (Google, Microsoft): the time limit of
// one sign-in, which stops the wait for the browser and every step after
// the code when it passes, the wait itself, the granted scopes and the
// profile read with the new access token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_common/error.h"
#include "connectors_common/loopback.h"

namespace qm::desktop {

using connectors::ConnectorError;

// The listener's error as a connector's.
ConnectorError from_loopback(const connectors::LoopbackError& error);

// A timer from its making: its token is cancelled when the limit passes or
// `stop` is; the timer goes with it.
class SignInLimit {
 public:
  SignInLimit(Runtime& runtime, std::chrono::milliseconds limit, const CancellationToken& stop);
  ~SignInLimit();
  SignInLimit(const SignInLimit&) = delete;
  SignInLimit& operator=(const SignInLimit&) = delete;

  CancellationToken token() const { return source_->token(); }
  // The limit passed (rather than the caller stopping).
  bool passed() const { return source_->cancelled() && !stop_.cancelled(); }

 private:
  Runtime& runtime_;
  CancellationToken stop_;
  std::shared_ptr<CancellationSource> source_;
  OnCancel follow_;
  TimerQueue::Id timer_;
};

// The redirect of the sign-in whose state is `state`, within the limit:
// `timed_out` when the limit passes first, else the listener's error.
Result<connectors::PendingRedirect, ConnectorError> wait_for_browser(connectors::Loopback loopback,
                                                                     const std::string& state,
                                                                     const SignInLimit& limit,
                                                                     const char* timed_out);

// The words joined by single spaces.
std::string joined(const std::vector<std::string>& words);

// The granted scopes as stored: the reply's, split on white space, or the
// requested ones when the reply names none.
std::vector<std::string> granted_scopes(const std::optional<std::string>& scope,
                                        std::vector<std::string> requested);

// The signed-in account's profile: a GET with the access token as a bearer
// token. `refused` for a status from 400 to 599, `not_json` for a body that
// is not JSON, the HTTP client's own failure otherwise; at most
// kMaxProfile bytes of it are read.
inline constexpr size_t kMaxProfile = 64 * 1024;
Result<Json, ConnectorError> profile_json(const std::string& url, const std::string& access_token,
                                          const char* refused, const char* not_json,
                                          const CancellationToken& stop);

}  // namespace qm::desktop
