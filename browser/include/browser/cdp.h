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
#include "browser/event_fields.h"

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

// The receiving end of one session's events. What waits in it is held to a
// bound in bytes: past the first, lossy events are dropped; past the
// second, every event; one event always fits an empty stream.
class CdpEventStream {
 public:
  static constexpr size_t kLossyBytes = size_t{1} << 20;
  static constexpr size_t kMaxBytes = size_t{8} << 20;
  struct State;
  CdpEventStream() = default;
  explicit CdpEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The next event; none once the stream has ended (what still waited in it
  // is dropped with it), or when the token is cancelled.
  std::optional<cdp::Event> next(const CancellationToken& token);
  // What waits to be taken, and how many events were dropped at the bound.
  size_t queued_bytes() const;
  size_t dropped() const;

 private:
  std::shared_ptr<State> state_;
};

class CdpConnection;

// A command already queued whose reply is awaited later: the error at once
// when it could not be sent, else the reply within the wait's limit.
class PendingCall {
 public:
  PendingCall() = default;
  // With `keep_waiting`, a wait that passes its limit leaves the call
  // waiting for its reply, to be waited for again or asked whether it came.
  BResult<Json> wait(const CancellationToken& token = {},
                     std::chrono::nanoseconds limit = std::chrono::seconds(30),
                     bool keep_waiting = false);
  // Whether the command was sent, whatever its reply will be.
  bool sent() const { return !failure_; }
  // Whether its reply came (or none ever will), without waiting.
  bool answered() const;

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
  // earlier stream of the session ends. With a filter, the stream gets only
  // the events it names, each read only for the fields it names (the rest
  // of the message is never parsed), and an event that no stream wants is
  // skipped unread as it comes; without one, every event whole.
  CdpEventStream subscribe(const std::string& session, const cdp::EventFilter* filter = nullptr);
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
                                       std::chrono::nanoseconds limit, bool keep_waiting = false);

  std::shared_ptr<CdpClock> clock_;
  std::shared_ptr<Shared> shared_;
  std::jthread writer_;
  std::jthread reader_;
};

}  // namespace qm::browser
