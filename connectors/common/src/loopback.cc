#include "connectors_common/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "base/unicode.h"
#include "base/url.h"

namespace qm::connectors {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// Readable once signalled, for good: every task that polls it wakes.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }
  int get() const { return fd_.get(); }
  bool ok() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

enum class Ready { fd, woken, timed_out, failed };

// Waits until `fd` is readable, `wake_fd` is, or the deadline passes.
Ready wait_readable(int fd, std::optional<Clock::time_point> deadline, int wake_fd) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return Ready::timed_out;
      const auto left = std::chrono::ceil<Millis>(*deadline - now).count();
      timeout = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::failed;
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Ready::woken;
    if (fds[0].revents != 0) return Ready::fd;
  }
}

// The query pairs of a request line's target, or none when the line has
// no target that reads as an address.
std::optional<url::FormPairs> request_query(std::string_view line) {
  const std::u32string chars = unicode::decode(line);
  std::vector<std::u32string> words;
  std::u32string word;
  for (const char32_t c : chars) {
    if (unicode::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (words.size() == 2) break;
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty() && words.size() < 2) words.push_back(std::move(word));
  if (words.size() < 2) return std::nullopt;
  const auto address = url::parse("http://localhost" + unicode::encode(words[1]));
  if (!address) return std::nullopt;
  if (!address->query) return url::FormPairs{};
  return url::form_decode(*address->query);
}

// What an accept loop and the connection tasks hand the wait, under one lock.
struct WaitState {
  std::mutex mutex;
  std::condition_variable changed;
  WakeFd wake;
  bool ending = false;
  std::deque<UniqueFd> accepted;  // the channel, at most kRedirectChannel
  size_t live_accepts = 0;
  std::optional<std::string> first_accept_end;  // the first accept loop's end: its error, or ""
  size_t live_connections = 0;
  std::deque<std::optional<LoopbackConnection>> finished;

  void end() {
    {
      std::lock_guard lock(mutex);
      ending = true;
    }
    wake.signal();
    changed.notify_all();
  }
  void accept_loop_ended(std::string error) {
    {
      std::lock_guard lock(mutex);
      if (!first_accept_end) first_accept_end = std::move(error);
      --live_accepts;
    }
    changed.notify_all();
  }
  void connection_ended(std::optional<LoopbackConnection> result) {
    {
      std::lock_guard lock(mutex);
      // After the end, a late result is dropped with its connection, unanswered.
      if (!ending) finished.push_back(std::move(result));
      --live_connections;
    }
    changed.notify_all();
  }
};

// Accepts connections into the channel until the wait ends (no error) or
// accepting fails (the error's text).
std::string loopback_accept_loop(int listener, WaitState& state) {
  for (;;) {
    const Ready ready = wait_readable(listener, std::nullopt, state.wake.get());
    if (ready == Ready::woken) return {};
    if (ready == Ready::failed) return errno_text(errno);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      return errno_text(errno);
    }
    UniqueFd connection(fd);
    std::unique_lock lock(state.mutex);
    // A full channel holds the accepting back: the rest wait in the backlog.
    state.changed.wait(lock,
                       [&] { return state.ending || state.accepted.size() < kRedirectChannel; });
    if (state.ending) return {};
    state.accepted.push_back(std::move(connection));
    lock.unlock();
    state.changed.notify_all();
  }
}

}  // namespace

std::string LoopbackError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

Result<Loopback, LoopbackError> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return Err(LoopbackError{"could not bind the loopback listener", {errno_text(errno)}});
  Loopback loopback;
  loopback.listeners.emplace_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    return Err(LoopbackError{"could not bind the loopback listener", {errno_text(errno)}});
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Err(LoopbackError{errno_text(errno), {}});
  }
  loopback.port = ntohs(addr.sin_port);
  return loopback;
}

bool add_ipv6_loopback_listener(Loopback& loopback) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  UniqueFd owned(fd);
  const int only_v6 = 1;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(loopback.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    return false;
  loopback.listeners.push_back(std::move(owned));
  return true;
}

RequestLineReader::Step RequestLineReader::feed(std::string_view bytes) {
  if (buffer_.size() > kRedirectLineCap) return Step::give_up;
  const size_t searched_from = buffer_.empty() ? 0 : buffer_.size() - 1;
  buffer_.append(bytes);
  if (buffer_.size() < 2) return Step::more;
  const size_t end = buffer_.find("\r\n", searched_from);
  if (end == std::string::npos) return Step::more;
  line_ = unicode::lossy(std::string_view(buffer_).substr(0, end));
  return Step::line;
}

std::optional<std::string> read_redirect_request(int connection,
                                                 std::optional<Clock::time_point> deadline,
                                                 int wake_fd) {
  RequestLineReader reader;
  char chunk[kRedirectReadSize];
  for (;;) {
    if (wait_readable(connection, deadline, wake_fd) != Ready::fd) return std::nullopt;
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    switch (reader.feed(std::string_view(chunk, static_cast<size_t>(n)))) {
      case RequestLineReader::Step::more:
        continue;
      case RequestLineReader::Step::line:
        return reader.line();
      case RequestLineReader::Step::give_up:
        return std::nullopt;
    }
  }
}

RedirectOutcome parse_redirect(std::string_view request_line, std::string_view expected_state) {
  const auto pairs = request_query(request_line);
  if (!pairs) return {RedirectOutcome::NotRedirect{}};
  std::optional<std::string> code, state, error, description;
  for (const auto& [name, value] : *pairs) {
    if (name == "code") code = value;
    if (name == "state") state = value;
    if (name == "error") error = value;
    if (name == "error_description") description = value;
  }
  if (!code && !error) return {RedirectOutcome::NotRedirect{}};
  if (!state || *state != expected_state) return {RedirectOutcome::StateMismatch{}};
  if (error) return {RedirectOutcome::Error{*error, description.value_or("")}};
  return {RedirectOutcome::Code{*code}};
}

std::optional<std::string> redirect_query_value(std::string_view request_line,
                                                std::string_view name) {
  const auto pairs = request_query(request_line);
  if (!pairs) return std::nullopt;
  for (const auto& [key, value] : *pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string loopback_page(std::string_view status, std::string_view message) {
  std::string body = "<!doctype html><html><body><p>";
  body += message;
  body += "</p></body></html>";
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

void write_loopback_page(UniqueFd connection, std::string_view status, std::string_view message) {
  const std::string reply = loopback_page(status, message);
  std::string_view rest = reply;
  while (!rest.empty()) {
    const ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(connection.get(), SHUT_WR);
  // The request's headers were never read: closing with them unread would
  // reset the connection, and the browser could lose the page. What has
  // arrived is read away first (without waiting, and only so much).
  char sink[4096];
  for (size_t drained = 0; drained < 64 * 1024;) {
    const ssize_t n = ::recv(connection.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

std::optional<LoopbackConnection> handle_loopback_connection(UniqueFd connection,
                                                             const std::string& expected_state,
                                                             Millis limit, int wake_fd) {
  std::optional<Clock::time_point> deadline;
  const auto now = Clock::now();
  // A limit too far off for the clock means none.
  if (limit < std::chrono::duration_cast<Millis>(Clock::time_point::max() - now)) {
    deadline = now + limit;
  }
  auto line = read_redirect_request(connection.get(), deadline, wake_fd);
  if (!line) return std::nullopt;
  RedirectOutcome outcome = parse_redirect(*line, expected_state);
  if (std::holds_alternative<RedirectOutcome::NotRedirect>(outcome.value)) {
    write_loopback_page(std::move(connection), "404 Not Found", "Not found.");
    return std::nullopt;
  }
  return LoopbackConnection{std::move(connection), std::move(outcome), std::move(*line)};
}

void serve_redirect_connection(PendingRedirect pending, std::string_view status,
                               std::string_view message) {
  write_loopback_page(std::move(pending.connection), status, message);
}

Result<PendingRedirect, LoopbackError> wait_for_redirect(Runtime& runtime, Loopback loopback,
                                                         std::string expected_state,
                                                         const CancellationToken& stop) {
  auto state = std::make_shared<WaitState>();
  if (!state->wake.ok()) {
    return Err(LoopbackError{"loopback accept failed", {errno_text(errno)}});
  }
  const Millis limit = loopback.request_timeout;
  {
    std::lock_guard lock(state->mutex);
    state->live_accepts = loopback.listeners.size();
  }
  for (const auto& listener : loopback.listeners) {
    const int fd = listener.get();
    runtime.spawn_long(
        [state, fd](const CancellationToken& task_stop) {
          OnCancel wake(task_stop, [&state] { state->end(); });
          state->accept_loop_ended(loopback_accept_loop(fd, *state));
        },
        [state] { state->accept_loop_ended("the runtime stopped"); });
  }
  OnCancel caller_gone(stop, [&state] { state->end(); });

  std::optional<Result<PendingRedirect, LoopbackError>> result;
  std::unique_lock lock(state->mutex);
  while (!result) {
    state->changed.wait(lock, [&] {
      return state->ending || !state->finished.empty() || !state->accepted.empty() ||
             state->live_accepts == 0;
    });
    if (state->ending) {
      result.emplace(Err(LoopbackError{"the wait for the browser sign-in was stopped", {}, true}));
      break;
    }
    if (!state->finished.empty()) {
      std::optional<LoopbackConnection> done = std::move(state->finished.front());
      state->finished.pop_front();
      if (!done) continue;
      lock.unlock();
      if (std::holds_alternative<RedirectOutcome::StateMismatch>(done->outcome.value)) {
        write_loopback_page(std::move(done->connection), "400 Bad Request", "State mismatch.");
        result.emplace(Err(LoopbackError{
            "OAuth state mismatch \xE2\x80\x94 the redirect did not come from this sign-in", {}}));
      } else {
        auto iss = redirect_query_value(done->request_line, "iss");
        result.emplace(
            PendingRedirect{std::move(done->connection), std::move(done->outcome), std::move(iss)});
      }
      lock.lock();
      break;
    }
    if (!state->accepted.empty()) {
      UniqueFd connection = std::move(state->accepted.front());
      state->accepted.pop_front();
      ++state->live_connections;
      lock.unlock();
      state->changed.notify_all();  // room in the channel
      auto shared_connection = std::make_shared<UniqueFd>(std::move(connection));
      runtime.spawn_long(
          [state, shared_connection, expected_state, limit](const CancellationToken& task_stop) {
            OnCancel wake(task_stop, [&state] { state->end(); });
            state->connection_ended(handle_loopback_connection(
                std::move(*shared_connection), expected_state, limit, state->wake.get()));
          },
          [state] { state->connection_ended(std::nullopt); });
      lock.lock();
      continue;
    }
    // The channel is empty and no accept loop is left.
    std::string cause = state->first_accept_end.value_or("");
    if (cause.empty()) cause = "the listener stopped";
    result.emplace(Err(LoopbackError{"loopback accept failed", {std::move(cause)}}));
  }
  lock.unlock();
  // Every task stops and is waited for; connections still being served are
  // dropped unanswered, and the listeners close with the loopback.
  state->end();
  lock.lock();
  state->changed.wait(lock,
                      [&] { return state->live_accepts == 0 && state->live_connections == 0; });
  state->accepted.clear();
  state->finished.clear();
  lock.unlock();
  loopback.listeners.clear();
  return std::move(*result);
}

}  // namespace qm::connectors
