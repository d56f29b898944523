#include "browser/cdp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/strict_json.h"
#include "base/thread.h"

namespace qm::browser {

constexpr std::string_view kCdpLogTarget = "browser::cdp";
constexpr std::string_view kBrowserClosed = "the browser closed";

struct CdpEventStream::State {
  struct Queued {
    cdp::Event event;
    size_t bytes = 0;
  };
  const cdp::EventFilter* filter = nullptr;
  mutable std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<Queued> events;
  size_t bytes = 0;
  size_t dropped = 0;
  bool ended = false;

  // Ends the stream; what still waits in it is nobody's any more.
  void end() {
    std::deque<Queued> left;
    {
      std::lock_guard lock(mutex);
      ended = true;
      left.swap(events);
      bytes = 0;
      cv.notify_all();
    }
  }

  // Never waits for the receiver: an event past the bound is dropped.
  void push(cdp::Event event, size_t size, bool lossy) {
    bool first_drop = false;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      const size_t bound = lossy ? kLossyBytes : kMaxBytes;
      if (!events.empty() && bytes + size > bound) {
        first_drop = dropped++ == 0;
      } else {
        bytes += size;
        events.push_back({std::move(event), size});
        cv.notify_one();
        return;
      }
    }
    if (first_drop)
      log::warn(kCdpLogTarget, "a session's events passed their bound and some were dropped",
                {{"method", event.method}});
  }
};

std::optional<cdp::Event> CdpEventStream::next(const CancellationToken& token) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  while (true) {
    state_->cv.wait(lock, token.stop_token(),
                    [&] { return !state_->events.empty() || state_->ended; });
    if (state_->events.empty()) return std::nullopt;
    State::Queued queued = std::move(state_->events.front());
    state_->events.pop_front();
    state_->bytes -= std::min(state_->bytes, queued.bytes);
    // Read here, on the receiver's thread, not on the reader every chat's
    // replies pass through.
    lock.unlock();
    std::string why;
    if (cdp::read_params(queued.event, &why)) return std::move(queued.event);
    log::warn(kCdpLogTarget, "a browser message was dropped",
              {{"reason", "the event's parameters could not be read: " + why}});
    lock.lock();
  }
}

size_t CdpEventStream::queued_bytes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

size_t CdpEventStream::dropped() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

struct CdpConnection::Slot {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool wants_text = false;
  size_t max_bytes = cdp::kMaxMessageBytes;  // a longer reply is skipped unread
  std::string session;                       // "" for the browser itself
  bool tab_closed = false;                   // the session's target went before its reply came
  bool done = false;
  std::optional<cdp::Reply> reply;  // none when done: no reply will come

  void complete(std::optional<cdp::Reply> value) {
    std::lock_guard lock(mutex);
    if (done) return;
    reply = std::move(value);
    done = true;
    cv.notify_all();
  }
  void end_with_tab() {
    std::lock_guard lock(mutex);
    if (done) return;
    tab_closed = true;
    done = true;
    cv.notify_all();
  }
};

// What the reader and writer threads share with the callers; the threads
// hold this, never the connection, so the connection may go from any thread.
struct CdpConnection::Shared {
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> next_id{1};

  std::mutex pending_mutex;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> pending;

  std::mutex routes_mutex;
  std::unordered_map<std::string, std::shared_ptr<CdpEventStream::State>> routes;
  // How many routes read every event whole, and how many each filter has:
  // together, which events anyone wants.
  size_t whole_routes = 0;
  std::unordered_map<const cdp::EventFilter*, size_t> filter_routes;

  std::mutex outgoing_mutex;
  std::condition_variable_any outgoing_cv;
  std::deque<std::string> outgoing;
  bool outgoing_closed = false;

  int to_browser = -1;
  int from_browser = -1;
  int wake_read = -1;  // written once to end the reader's wait
  int wake_write = -1;
  size_t max_message_bytes = cdp::kMaxMessageBytes;

  bool push(std::string text) {
    std::lock_guard lock(outgoing_mutex);
    if (outgoing_closed) return false;
    outgoing.push_back(std::move(text));
    outgoing_cv.notify_one();
    return true;
  }

  void shut_down() {
    closed.store(true);
    {
      std::lock_guard lock(outgoing_mutex);
      outgoing_closed = true;
      outgoing.clear();
      outgoing_cv.notify_all();
    }
    std::unordered_map<uint64_t, std::shared_ptr<Slot>> dropped;
    {
      std::lock_guard lock(pending_mutex);
      dropped.swap(pending);
    }
    for (auto& [id, slot] : dropped) slot->complete(std::nullopt);
    std::unordered_map<std::string, std::shared_ptr<CdpEventStream::State>> ended;
    {
      std::lock_guard lock(routes_mutex);
      ended.swap(routes);
      whole_routes = 0;
      filter_routes.clear();
    }
    for (auto& [session, stream] : ended) stream->end();
  }

  // With the routes lock held.
  void count_route(const CdpEventStream::State& route, int change) {
    size_t& count = route.filter == nullptr ? whole_routes : filter_routes[route.filter];
    if (change > 0)
      ++count;
    else if (count > 0)
      --count;
    if (route.filter != nullptr && count == 0) filter_routes.erase(route.filter);
  }

  bool anyone_wants(std::string_view method) {
    std::lock_guard lock(routes_mutex);
    if (whole_routes > 0) return true;
    for (const auto& [filter, count] : filter_routes)
      if (filter->find(method) != nullptr) return true;
    return false;
  }

  // The most a message may hold, from its head: a reply as much as its call
  // asked for, an event nobody handles nothing at all, any other event the
  // cap of events.
  size_t limit_of(std::string_view head) {
    const auto id = cdp::skipped_reply_id(head);
    if (!id) {
      // A target's detach ends the calls waiting on its session, whoever
      // listens.
      const auto method = cdp::event_method_of_head(head);
      if (method && *method != "Target.detachedFromTarget" && !anyone_wants(*method)) return 0;
      return std::min(max_message_bytes, cdp::kMaxEventBytes);
    }
    std::lock_guard lock(pending_mutex);
    const auto found = pending.find(*id);
    return found == pending.end() ? max_message_bytes : found->second->max_bytes;
  }

  // An event goes to its session's stream, read as that stream's filter
  // says, or whole for a stream without one.
  void route_event(cdp::EventParts parts) {
    if (parts.method == "Target.detachedFromTarget") end_session_calls(parts.params);
    std::shared_ptr<CdpEventStream::State> stream;
    {
      std::lock_guard lock(routes_mutex);
      const auto found = routes.find(parts.session);
      if (found != routes.end()) stream = found->second;
    }
    if (!stream) return;
    const std::string_view params = parts.params.empty() ? "{}" : parts.params;
    cdp::Event event;
    event.method = std::move(parts.method);
    event.session = std::move(parts.session);
    size_t size = event.method.size() + event.session.size();
    bool lossy = false;
    if (stream->filter != nullptr) {
      const cdp::MethodRule* rule = stream->filter->find(event.method);
      if (rule == nullptr) return;
      size_t kept = 0;
      auto picked = cdp::pick_fields(params, *rule, &kept);
      if (!picked) {
        log::warn(
            kCdpLogTarget, "a browser message was dropped",
            {{"reason", "the event's parameters could not be read"}, {"method", event.method}});
        return;
      }
      event.params = std::move(*picked);
      size += kept;
      lossy = rule->lossy;
    } else {
      event.params_text = std::string(params);
      size += params.size();
    }
    stream->push(std::move(event), size, lossy);
  }

  void handle(std::string_view text) {
    if (auto parts = cdp::split_event(text)) {
      route_event(std::move(*parts));
      return;
    }
    // Results stay text here; their callers read them.
    auto incoming = cdp::read_message_shallow(text);
    if (auto* reply = std::get_if<cdp::Reply>(&incoming)) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(pending_mutex);
        const auto found = pending.find(reply->id);
        if (found != pending.end()) {
          slot = std::move(found->second);
          pending.erase(found);
        }
      }
      if (slot) slot->complete(std::move(*reply));
      return;
    }
    if (std::holds_alternative<cdp::Event>(incoming)) {
      log::warn(kCdpLogTarget, "a browser message was dropped",
                {{"reason", "the event could not be read"}});
      return;
    }
    log::warn(kCdpLogTarget, "a browser message was dropped",
              {{"reason", std::get<cdp::Dropped>(incoming).reason}});
  }

  // A target that went (its tab closed, its chat deleted) answers nothing
  // more: the calls still waiting on its session end now, not at their
  // limit.
  void end_session_calls(std::string_view detached) {
    static const cdp::MethodRule kSession{"", {{"sessionId", cdp::Keep::text, 256}}};
    const auto params = cdp::pick_fields(detached.empty() ? "{}" : detached, kSession);
    if (!params) return;
    const auto session = params->find("sessionId");
    if (session == params->end() || !session->is_string() || session->get<std::string>().empty())
      return;
    std::vector<std::shared_ptr<Slot>> ended;
    {
      std::lock_guard lock(pending_mutex);
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->session == session->get<std::string>()) {
          ended.push_back(std::move(it->second));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& slot : ended) slot->end_with_tab();
  }

  // A message past the cap fails the call it answers and nothing else: a
  // page that makes one reply too large must not end every chat's browser.
  void handle_skipped(std::string_view head) {
    const auto id = cdp::skipped_reply_id(head);
    // An event nobody handles is skipped as a matter of course.
    if (!id && cdp::event_method_of_head(head)) return;
    log::warn(kCdpLogTarget, "a browser message passed the size limit and was skipped",
              {{"reply", id ? std::to_string(*id) : std::string("none")}});
    if (!id) return;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pending_mutex);
      const auto found = pending.find(*id);
      if (found == pending.end()) return;
      slot = std::move(found->second);
      pending.erase(found);
    }
    cdp::Reply reply;
    reply.id = *id;
    reply.too_large = true;
    slot->complete(std::move(reply));
  }

  void read_loop() {
    cdp::MessageSplitter splitter(max_message_bytes,
                                  [this](std::string_view head) { return limit_of(head); });
    std::vector<cdp::Piece> messages;
    std::vector<char> buffer(size_t{64} << 10);
    while (!closed.load()) {
      pollfd fds[2] = {{from_browser, POLLIN, 0}, {wake_read, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t got = ::read(from_browser, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      messages.clear();
      splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(got)), messages);
      for (const auto& message : messages) {
        if (message.skipped)
          handle_skipped(message.text);
        else
          handle(message.text);
      }
    }
    shut_down();
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(to_browser, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) {
        // A browser that stops reading must not hold the connection's end up.
        pollfd fds[2] = {{to_browser, POLLOUT, 0}, {wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  void write_loop(const std::stop_token& stop) {
    // A browser that has gone makes the pipe refuse; that must end this
    // connection, not the application.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (true) {
      std::string text;
      {
        std::unique_lock lock(outgoing_mutex);
        outgoing_cv.wait(lock, stop, [&] { return !outgoing.empty() || outgoing_closed; });
        if (outgoing.empty()) break;
        text = std::move(outgoing.front());
        outgoing.pop_front();
      }
      text.push_back('\0');
      if (!write_all(text)) {
        const timespec none{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &none);
        break;
      }
    }
    shut_down();
    const char wake = 1;
    (void)!::write(wake_write, &wake, 1);
  }
};

namespace {

std::string limit_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (size_t{1} << 10) && bytes % (size_t{1} << 10) == 0)
    return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The reply's result as JSON, read on the caller's thread: the reader left
// it as text.
BResult<Json> read_result(std::string_view method, cdp::Reply& reply) {
  if (reply.result) return std::move(*reply.result);
  if (!reply.result_text)
    return fail(std::string(method) + " failed", "the reply's result was not read");
  auto result = parse_strict_json(*reply.result_text);
  if (!result.ok()) return fail(std::string(method) + " failed", result.error().message);
  return std::move(*result);
}

class SteadyCdpClock final : public CdpClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
            const std::stop_token& stop, Instant deadline,
            const std::function<bool()>& done) const override {
    cv.wait_until(lock, stop, deadline, done);
  }
};

}  // namespace

std::shared_ptr<CdpClock> steady_cdp_clock() {
  static const auto clock = std::make_shared<SteadyCdpClock>();
  return clock;
}

void pause_until(const CdpClock& clock, CdpClock::Instant deadline,
                 const CancellationToken& token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  clock.wait(lock, cv, token.stop_token(), deadline, [] { return false; });
}

CdpConnection::CdpConnection(int to_browser, int from_browser, std::shared_ptr<CdpClock> clock,
                             size_t max_message_bytes)
    : clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {
  shared_->to_browser = to_browser;
  shared_->from_browser = from_browser;
  shared_->max_message_bytes = max_message_bytes;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    shared_->shut_down();
    return;
  }
  shared_->wake_read = wake[0];
  const int flags = ::fcntl(to_browser, F_GETFL);
  if (flags >= 0) ::fcntl(to_browser, F_SETFL, flags | O_NONBLOCK);
  shared_->wake_write = wake[1];
  writer_ = start_jthread("qm-cdp-write",
                          [shared = shared_](std::stop_token stop) { shared->write_loop(stop); });
  reader_ = start_jthread("qm-cdp-read", [shared = shared_] { shared->read_loop(); });
}

CdpConnection::~CdpConnection() {
  close();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  for (int fd :
       {shared_->to_browser, shared_->from_browser, shared_->wake_read, shared_->wake_write})
    if (fd >= 0) ::close(fd);
}

void CdpConnection::close() {
  shared_->shut_down();
  if (shared_->wake_write >= 0) {
    const char wake = 1;
    (void)!::write(shared_->wake_write, &wake, 1);
  }
  writer_.request_stop();
}

bool CdpConnection::closed() const { return shared_->closed.load(); }
uint64_t CdpConnection::next_id() const { return shared_->next_id.load(); }

BResult<std::shared_ptr<CdpConnection::Slot>> CdpConnection::send(
    std::string_view method, const Json& params, const std::optional<std::string>& session,
    bool wants_text, size_t max_reply_bytes, uint64_t& id) {
  if (shared_->closed.load()) return fail(std::string(kBrowserClosed));
  id = shared_->next_id.fetch_add(1);
  std::string text = cdp::encode_command(id, method, params, session);
  auto slot = std::make_shared<Slot>();
  slot->wants_text = wants_text;
  slot->session = session.value_or("");
  slot->max_bytes = max_reply_bytes == 0 ? shared_->max_message_bytes
                                         : std::min(max_reply_bytes, shared_->max_message_bytes);
  {
    std::lock_guard lock(shared_->pending_mutex);
    // Checked again under the lock: a close that drained the map before
    // this entry went in would otherwise leave it waiting for its limit.
    if (shared_->closed.load()) return fail(std::string(kBrowserClosed));
    shared_->pending[id] = slot;
  }
  if (!shared_->push(std::move(text))) {
    std::lock_guard lock(shared_->pending_mutex);
    shared_->pending.erase(id);
    return fail(std::string(kBrowserClosed));
  }
  return slot;
}

BResult<std::shared_ptr<CdpConnection::Slot>> CdpConnection::await(
    std::string_view method, uint64_t id, std::shared_ptr<Slot> slot,
    const CancellationToken& token, std::chrono::nanoseconds limit, bool keep_waiting) {
  const auto deadline = clock_->now() + limit;
  std::unique_lock lock(slot->mutex);
  clock_->wait(lock, slot->cv, token.stop_token(), deadline, [&] { return slot->done; });
  if (slot->done) {
    if (slot->tab_closed) return fail(std::string(kTabClosed));
    if (!slot->reply) return fail(std::string(kBrowserClosed));
    if (slot->reply->too_large)
      return fail(std::string(kPageTooLarge), std::string(method) + "'s reply passed its " +
                                                  limit_text(slot->max_bytes) + " limit");
    if (slot->reply->browser_error)
      return fail(std::string(method) + " failed", *slot->reply->browser_error);
    if (slot->reply->reading_error)
      return fail(std::string(method) + " failed", *slot->reply->reading_error);
    return slot;
  }
  lock.unlock();
  // A cancelled caller leaves its entry: the reply, when it comes, finds it
  // and is dropped with it.
  if (token.cancelled()) return fail(std::string(method) + " was cancelled");
  if (keep_waiting) return fail(std::string(method) + " timed out");
  {
    std::lock_guard pending_lock(shared_->pending_mutex);
    const auto found = shared_->pending.find(id);
    if (found != shared_->pending.end() && found->second == slot) shared_->pending.erase(found);
  }
  return fail(std::string(method) + " timed out");
}

BResult<Json> CdpConnection::call(std::string_view method, const Json& params,
                                  const std::optional<std::string>& session,
                                  const CancellationToken& token, std::chrono::nanoseconds limit,
                                  size_t max_reply_bytes) {
  if (token.cancelled()) return fail(std::string(method) + " was cancelled");
  uint64_t id = 0;
  auto slot = send(method, params, session, false, max_reply_bytes, id);
  if (!slot.ok()) return Err(std::move(slot).error());
  auto done = await(method, id, std::move(*slot), token, limit);
  if (!done.ok()) return Err(std::move(done).error());
  return read_result(method, *(*done)->reply);
}

BResult<std::string> CdpConnection::call_text(std::string_view method, const Json& params,
                                              const std::optional<std::string>& session,
                                              const CancellationToken& token) {
  if (token.cancelled()) return fail(std::string(method) + " was cancelled");
  uint64_t id = 0;
  auto slot = send(method, params, session, true, 0, id);
  if (!slot.ok()) return Err(std::move(slot).error());
  auto done = await(method, id, std::move(*slot), token, kCallLimit);
  if (!done.ok()) return Err(std::move(done).error());
  if (!(*done)->reply->result_text)
    return fail(std::string(method) + " failed", "the reply's result was not kept");
  return std::move(*(*done)->reply->result_text);
}

PendingCall CdpConnection::begin(const std::shared_ptr<CdpConnection>& connection,
                                 std::string_view method, const Json& params,
                                 const std::optional<std::string>& session,
                                 size_t max_reply_bytes) {
  PendingCall pending;
  pending.method_ = std::string(method);
  if (!connection) {
    pending.failure_ = Error{std::string(kBrowserClosed), {}};
    return pending;
  }
  pending.connection_ = connection;
  auto slot = connection->send(method, params, session, false, max_reply_bytes, pending.id_);
  if (!slot.ok()) {
    pending.failure_ = std::move(slot).error();
    return pending;
  }
  pending.slot_ = std::move(*slot);
  return pending;
}

BResult<Json> PendingCall::wait(const CancellationToken& token, std::chrono::nanoseconds limit,
                                bool keep_waiting) {
  if (failure_) return Err(*failure_);
  if (!connection_ || !slot_) return fail(std::string(kBrowserClosed));
  auto slot = std::static_pointer_cast<CdpConnection::Slot>(slot_);
  auto done = connection_->await(method_, id_, slot, token, limit, keep_waiting);
  if (!done.ok()) {
    bool answered_meanwhile = false;
    {
      std::lock_guard lock(slot->mutex);
      answered_meanwhile = slot->done;
    }
    const bool waits_on = keep_waiting && !answered_meanwhile && !token.cancelled();
    if (!waits_on) {
      slot_.reset();
      failure_ = done.error();
    }
    return Err(std::move(done).error());
  }
  slot_.reset();
  return read_result(method_, *(*done)->reply);
}

bool PendingCall::answered() const {
  if (!slot_) return true;
  const auto slot = std::static_pointer_cast<CdpConnection::Slot>(slot_);
  std::lock_guard lock(slot->mutex);
  return slot->done;
}

void CdpConnection::send_no_reply(std::string_view method, const Json& params,
                                  const std::optional<std::string>& session) {
  if (shared_->closed.load()) return;
  const uint64_t id = shared_->next_id.fetch_add(1);
  (void)shared_->push(cdp::encode_command(id, method, params, session));
}

CdpEventStream CdpConnection::subscribe(const std::string& session,
                                        const cdp::EventFilter* filter) {
  auto state = std::make_shared<CdpEventStream::State>();
  state->filter = filter;
  std::shared_ptr<CdpEventStream::State> previous;
  {
    std::lock_guard lock(shared_->routes_mutex);
    if (shared_->closed.load()) {
      state->ended = true;
      return CdpEventStream(state);
    }
    auto& route = shared_->routes[session];
    previous = std::exchange(route, state);
    if (previous) shared_->count_route(*previous, -1);
    shared_->count_route(*state, 1);
  }
  if (previous) previous->end();
  return CdpEventStream(state);
}

void CdpConnection::unsubscribe(const std::string& session) {
  std::shared_ptr<CdpEventStream::State> previous;
  {
    std::lock_guard lock(shared_->routes_mutex);
    const auto found = shared_->routes.find(session);
    if (found == shared_->routes.end()) return;
    previous = std::move(found->second);
    shared_->routes.erase(found);
    shared_->count_route(*previous, -1);
  }
  previous->end();
}

}  // namespace qm::browser
