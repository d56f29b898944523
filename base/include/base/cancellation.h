// Cancellation: a CancellationSource cancels, any number of CancellationTokens
// observe. Built on std::stop_source: cancelling is safe from any thread,
// before or after anyone waits, and every wait wakes on cancel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qm {

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;
  explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

  bool cancelled() const { return token_.stop_requested(); }
  const std::stop_token& stop_token() const { return token_; }

  // Sleeps up to `timeout`; answers true when cancelled before it ran out.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  std::stop_token token_;
};

class CancellationSource {
 public:
  CancellationSource() = default;

  CancellationToken token() const { return CancellationToken(source_.get_token()); }
  // Idempotent; runs the registered callbacks of every token once.
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

// Runs `fn` once when the token is cancelled (at once if it already is), for
// as long as this object lives. `fn` runs on the cancelling thread.
class OnCancel {
 public:
  OnCancel(const CancellationToken& token, std::function<void()> fn)
      : callback_(token.stop_token(), std::move(fn)) {}
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace qm
