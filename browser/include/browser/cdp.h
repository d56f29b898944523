// The client side of the browser's DevTools protocol over its debugging
// pipe pair: commands go out on one descriptor, replies and events come back
// on the other, each message ended by a NUL. One writer and one reader
// thread per connection, both joined when the connection goes. Any number of
// threads may call at once; replies are matched by id, events handed to the
// stream of their session. Every wait is bounded on the injected clock and
// ends early when the caller's token is cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancellation.h"
#include "base/json.h"
#include "browser/cdp_message.h"
#include "browser/error.h"

namespace qm::browser {

// The time limits of the connection run on this clock, so that tests can
// move time instead of waiting for it.
class CdpClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~CdpClock() = default;
  virtual Instant now() const = 0;
  // Waits on `cv` (with `lock` held on entry and return) until `done()`
  // holds, `deadline` has come, or `stop` is requested.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                    const std::stop_token& stop, Instant deadline,
                    const std::function<bool()>& done) const = 0;
};

std::shared_ptr<CdpClock> steady_cdp_clock();

// Waits on the clock until `deadline`, or until cancelled.
void pause_until(const CdpClock& clock, CdpClock::Instant deadline, const CancellationToken& token);

// The receiving end of one session's events.
class CdpEventStream {
 public:
  struct State;
  CdpEventStream() = default;
  explicit CdpEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The next event; none once the stream has ended and been drained, or when
  // the token is cancelled.
  std::optional<cdp::Event> next(const CancellationToken& token);

 private:
  std::shared_ptr<State> state_;
};

class CdpConnection;

// A command already queued whose reply is awaited later: the error at once
// when it could not be sent, else the reply within the wait's limit.
class PendingCall {
 public:
  PendingCall() = default;
  BResult<Json> wait(const CancellationToken& token = {},
                     std::chrono::nanoseconds limit = std::chrono::seconds(30));
  // Whether the command was sent, whatever its reply will be.
  bool sent() const { return !failure_; }

 private:
  friend class CdpConnection;
  std::shared_ptr<CdpConnection> connection_;
  std::string method_;
  uint64_t id_ = 0;
  std::shared_ptr<void> slot_;
  std::optional<Error> failure_;
};

// The failure of a call on a tab whose target went while it waited.
inline constexpr std::string_view kTabClosed = "the tab was closed";
// The failure of a call whose reply passed the message cap.
inline constexpr std::string_view kPageTooLarge = "The page is too large to read";

class CdpConnection {
 public:
  static constexpr std::chrono::seconds kCallLimit{30};
  struct Shared;

  // Takes both descriptors: commands are written to `to_browser`, messages
  // read from `from_browser`.
  CdpConnection(int to_browser, int from_browser, std::shared_ptr<CdpClock> clock,
                size_t max_message_bytes = cdp::kMaxMessageBytes);
  // Ends the connection and joins its threads.
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // The reply's result; or "the browser closed", method + " timed out",
  // method + " failed" (the browser's error, or why its reply could not be
  // read, as the cause), method + " was cancelled", kTabClosed (the
  // session's target detached while the call waited), kPageTooLarge (a reply
  // past the message cap, or past `max_reply_bytes` when that is given,
  // skipped unread). A reply is awaited for `limit` at most.
  BResult<Json> call(std::string_view method, const Json& params,
                     const std::optional<std::string>& session = std::nullopt,
                     const CancellationToken& token = {},
                     std::chrono::nanoseconds limit = kCallLimit, size_t max_reply_bytes = 0);
  // As call, with the result's JSON text unread, for replies too deep for
  // the bounded reader.
  BResult<std::string> call_text(std::string_view method, const Json& params,
                                 const std::optional<std::string>& session = std::nullopt,
                                 const CancellationToken& token = {});
  // Queues a command now and leaves its reply for later.
  static PendingCall begin(const std::shared_ptr<CdpConnection>& connection,
                           std::string_view method, const Json& params,
                           const std::optional<std::string>& session = std::nullopt,
                           size_t max_reply_bytes = 0);
  // Queues a command whose reply nobody awaits; dropped when closed.
  void send_no_reply(std::string_view method, const Json& params,
                     const std::optional<std::string>& session = std::nullopt);

  // A new stream for the session ("" for the browser's own events); an
  // earlier stream of the session ends.
  CdpEventStream subscribe(const std::string& session);
  void unsubscribe(const std::string& session);

  bool closed() const;
  // The id the next command takes.
  uint64_t next_id() const;
  // Ends the connection: every waiting call fails with "the browser closed".
  void close();

 private:
  friend class PendingCall;
  struct Slot;
  BResult<std::shared_ptr<Slot>> send(std::string_view method, const Json& params,
                                      const std::optional<std::string>& session, bool wants_text,
                                      size_t max_reply_bytes, uint64_t& id);
  BResult<std::shared_ptr<Slot>> await(std::string_view method, uint64_t id,
                                       std::shared_ptr<Slot> slot, const CancellationToken& token,
                                       std::chrono::nanoseconds limit);

  std::shared_ptr<CdpClock> clock_;
  std::shared_ptr<Shared> shared_;
  std::jthread writer_;
  std::jthread reader_;
};

}  // namespace qm::browser
