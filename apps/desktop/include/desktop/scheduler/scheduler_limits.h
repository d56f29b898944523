// How far one run of a saved task may go: its time limit and the text that
// says it was reached (time_limit), the run's turn handle (RunStop: the
// token every stop goes through, the reason set once at the time limit, the
// lock that keeps the run's own chat writes apart, and the seal that shuts
// the chat to a turn the driver gave up on), and the event sink that
// rewrites what a time-limit stop leaves in the chat (LimitedEventSink).
//
// Thread safety: a RunStop and its clones may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/cancellation.h"
#include "core/event_sink.h"
#include "store/schedule.h"

namespace qm::desktop {

inline constexpr const char* kTimeLimitToolReason =
    "The run reached its time limit before the tool ran";
inline constexpr const char* kRunSealed =
    "This run has ended, so nothing more is written to its chat.";

struct TimeLimit {
  std::chrono::seconds duration;
  std::string text;
};
// 0 minutes counts as 1; "It ran past its N-minute limit".
TimeLimit time_limit(const store::RunLimits& limits);

class RunStop {
 public:
  // A new handle with a token of its own.
  RunStop();
  // A new handle whose token is also cancelled when `outer` is.
  static RunStop around(const CancellationToken& outer);

  CancellationToken token() const { return shared_->source.token(); }
  bool cancelled() const { return shared_->source.cancelled(); }
  // Sets the reason unless one is set, then cancels the token: whoever sees
  // the token cancelled after a time-limit stop finds the reason set.
  void stop(const std::string& reason);
  // Cancels the token without a reason (a stop by the user).
  void cancel() { shared_->source.cancel(); }
  std::optional<std::string> reason() const;

  // Held while the run's turn is prepared and while its chat is closed.
  std::mutex& event_lock() const { return shared_->event_lock; }

  // After seal() every append through a LimitedEventSink of this run fails;
  // an append already under way finishes first.
  void seal();
  bool sealed() const;

  // Clones share the token, the reason, the lock and the seal.
  bool same_as(const RunStop& other) const { return shared_ == other.shared_; }

 private:
  friend class LimitedEventSink;
  struct Shared {
    CancellationSource source;
    std::optional<OnCancel> link;
    mutable std::mutex reason_mu;
    std::optional<std::string> reason;
    mutable std::mutex event_lock;
    mutable std::shared_mutex seal_mu;
    bool sealed = false;
  };
  std::shared_ptr<Shared> shared_;
};

// A sink in front of another that only changes what is appended: reads
// and error codes are the inner sink's.
class FrontEventSink : public core::EventSink {
 public:
  explicit FrontEventSink(std::shared_ptr<core::EventSink> inner) : inner_(std::move(inner)) {}

  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& session_id,
                                                                      int64_t first_seq) override {
    return inner_->events_from(session_id, first_seq);
  }
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(
      const Uuid& project_id) override {
    return inner_->sessions(project_id);
  }
  std::string error_code(const core::SinkError& error) const override {
    return inner_->error_code(error);
  }

 protected:
  std::shared_ptr<core::EventSink> inner_;
};

// The chat's sink behind the run's stop filter and seal.
class LimitedEventSink final : public FrontEventSink {
 public:
  LimitedEventSink(std::shared_ptr<core::EventSink> inner, RunStop stop)
      : FrontEventSink(std::move(inner)), stop_(std::move(stop)) {}

  Result<int64_t, core::SinkError> append(const Uuid& session_id, core::Event event) override;

 private:
  Result<int64_t, core::SinkError> append_filtered(const Uuid& session_id, core::Event event);

  RunStop stop_;
};

}  // namespace qm::desktop
