#include "connectors_common/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

#include "base/unicode.h"
#include "base/url.h"

namespace qm::connectors {

namespace {

using Clock = std::chrono::steady_clock;

// A flood of connections waits in the kernel's queue, not in descriptors
// of ours; a short queue would make the browser's own connection wait for
// a retried handshake.
constexpr int kListenBacklog = SOMAXCONN;

std::string errno_text(int error) { return std::strerror(error); }

// Readable once signalled, for good: the wait's poll wakes when its caller
// stops waiting.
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

// One connection being read: its request line so far and its deadline.
struct LiveConnection {
  UniqueFd fd;
  RequestLineReader reader;
  std::optional<Clock::time_point> deadline;
  bool heard = false;  // it has sent something
  // On trial (see wait_for_redirect): until when it may wait for a place,
  // and whether a poll has looked at it since it came.
  std::optional<Clock::time_point> trial_until;
  bool polled = false;
};

// An accept failure that says the process or the system is short of
// descriptors or memory for now: the listener rests a moment and goes on.
bool passing_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// An accept failure of the connection alone, not of the listener (Linux
// passes a new connection's network errors on to accept).
bool connection_gone(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A listener of the wait: open, resting after a shortage, or ended.
struct ListenerState {
  int fd = -1;
  bool ended = false;
  std::optional<Clock::time_point> resting_until;
};

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> next) {
  if (!next) return -1;
  if (*next <= now) return 0;
  const auto left = std::chrono::ceil<Millis>(*next - now).count();
  return static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
}

void earliest(std::optional<Clock::time_point>& next, std::optional<Clock::time_point> at) {
  if (at && (!next || *at < *next)) next = at;
}

std::optional<Clock::time_point> deadline_after(Clock::time_point now, Millis limit) {
  // A limit too far off for the clock means none.
  if (limit < std::chrono::duration_cast<Millis>(Clock::time_point::max() - now)) {
    return now + limit;
  }
  return std::nullopt;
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kListenBacklog) != 0)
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

void serve_redirect_connection(PendingRedirect pending, std::string_view status,
                               std::string_view message) {
  write_loopback_page(std::move(pending.connection), status, message);
}

Result<PendingRedirect, LoopbackError> wait_for_redirect(Loopback loopback,
                                                         std::string expected_state,
                                                         const CancellationToken& stop) {
  WakeFd wake;
  if (!wake.ok()) return Err(LoopbackError{"loopback accept failed", {errno_text(errno)}});
  OnCancel caller_gone(stop, [&wake] { wake.signal(); });

  std::vector<ListenerState> listeners;
  for (const auto& listener : loopback.listeners) listeners.push_back({listener.get()});
  std::optional<std::string> first_accept_end;  // the first listener's end: its error, or ""
  // Oldest first, each: the connections being read, and those on trial.
  std::deque<LiveConnection> live;
  std::deque<LiveConnection> trial;
  std::vector<pollfd> fds;
  char chunk[kRedirectReadSize];

  const auto end_listener = [&](ListenerState& listener, std::string why) {
    listener.ended = true;
    if (!first_accept_end) first_accept_end = std::move(why);
  };

  // What one read of a connection leaves: go on reading it, drop it, or the
  // wait's answer.
  enum class Read { more, drop, answer };
  std::optional<Result<PendingRedirect, LoopbackError>> answer;
  const auto read_from = [&](LiveConnection& connection) {
    const ssize_t got = ::recv(connection.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::more;
    if (got <= 0) return Read::drop;  // the end of the stream, or a read error: unanswered
    connection.heard = true;
    const auto step = connection.reader.feed(std::string_view(chunk, static_cast<size_t>(got)));
    if (step == RequestLineReader::Step::more) return Read::more;
    if (step == RequestLineReader::Step::give_up) return Read::drop;
    const std::string& line = connection.reader.line();
    RedirectOutcome outcome = parse_redirect(line, expected_state);
    if (std::holds_alternative<RedirectOutcome::NotRedirect>(outcome.value)) {
      write_loopback_page(std::move(connection.fd), "404 Not Found", "Not found.");
      return Read::drop;
    }
    if (std::holds_alternative<RedirectOutcome::StateMismatch>(outcome.value)) {
      write_loopback_page(std::move(connection.fd), "400 Bad Request", "State mismatch.");
      answer = Err(LoopbackError{
          "OAuth state mismatch \xE2\x80\x94 the redirect did not come from this sign-in", {}});
      return Read::answer;
    }
    // The sign-in answers it with a blocking write of its own page.
    const int flags = ::fcntl(connection.fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(connection.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto iss = redirect_query_value(line, "iss");
    answer = PendingRedirect{std::move(connection.fd), std::move(outcome), std::move(iss)};
    return Read::answer;
  };

  // One that has sent part of its request line gets a place: that of the
  // oldest connection that has sent nothing, or else of the oldest.
  const auto place_sender = [&](LiveConnection sender) {
    sender.trial_until.reset();
    if (live.size() >= kLiveConnections) {
      auto silent =
          std::find_if(live.begin(), live.end(), [](const LiveConnection& c) { return !c.heard; });
      live.erase(silent != live.end() ? silent : live.begin());
    }
    live.push_back(std::move(sender));
  };

  // A connection just accepted, read at once. One that has sent nothing
  // never takes the place of a connection still within its time to send
  // its request line: with no place free it goes on trial, where the
  // oldest gives way to the newest.
  const auto admit = [&](LiveConnection incoming, Clock::time_point now) {
    const Read read = read_from(incoming);
    if (read != Read::more) return read;
    if (incoming.heard) {
      place_sender(std::move(incoming));
    } else if (live.size() < kLiveConnections) {
      live.push_back(std::move(incoming));
    } else {
      if (trial.size() >= kTrialConnections) {
        // Only one that has been looked at since it came gives way: one
        // accepted a moment ago in this round may not have had the time
        // for its first bytes to arrive.
        if (!trial.front().polled) return Read::drop;
        trial.pop_front();
      }
      incoming.trial_until = now + kTrialGrace;
      trial.push_back(std::move(incoming));
    }
    return Read::more;
  };

  for (;;) {
    if (stop.cancelled()) {
      return Err(LoopbackError{"the wait for the browser sign-in was stopped", {}, true});
    }
    const bool any_listening = std::any_of(listeners.begin(), listeners.end(),
                                           [](const ListenerState& l) { return !l.ended; });
    if (!any_listening) {
      std::string cause = first_accept_end.value_or("");
      if (cause.empty()) cause = "the listener stopped";
      return Err(LoopbackError{"loopback accept failed", {std::move(cause)}});
    }

    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    std::vector<size_t> polled_listeners;
    for (size_t i = 0; i < listeners.size(); ++i) {
      ListenerState& listener = listeners[i];
      if (listener.ended) continue;
      if (listener.resting_until && *listener.resting_until > now) {
        earliest(next, listener.resting_until);
        continue;
      }
      listener.resting_until.reset();
      fds.push_back({listener.fd, POLLIN, 0});
      polled_listeners.push_back(i);
    }
    const size_t first_connection = fds.size();
    for (const auto& connection : live) {
      fds.push_back({connection.fd.get(), POLLIN, 0});
      earliest(next, connection.deadline);
    }
    const size_t first_on_trial = fds.size();
    for (const auto& connection : trial) {
      fds.push_back({connection.fd.get(), POLLIN, 0});
      earliest(next, connection.trial_until);
    }
    const int n = ::poll(fds.data(), fds.size(), poll_timeout(now, next));
    for (auto& connection : trial) connection.polled = true;
    if (n < 0 && errno != EINTR) {
      return Err(LoopbackError{"loopback accept failed", {errno_text(errno)}});
    }
    if (n > 0 && (fds[0].revents & POLLIN)) continue;  // the caller stopped: checked above
    now = Clock::now();

    // Connections first: the ones that were there before this round's
    // accepts are the ones polled.
    std::vector<size_t> closed;
    for (size_t k = 0; n > 0 && k < live.size(); ++k) {
      if (fds[first_connection + k].revents == 0) continue;
      const Read read = read_from(live[k]);
      if (read == Read::answer) return std::move(*answer);
      if (read == Read::drop) closed.push_back(k);
    }
    for (auto k = closed.rbegin(); k != closed.rend(); ++k) {
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(*k));
    }
    // A silent or slow connection is closed, unanswered, at its deadline.
    for (auto it = live.begin(); it != live.end();) {
      it = it->deadline && *it->deadline <= now ? live.erase(it) : it + 1;
    }
    // On trial: one that has begun its request line gets a place; one whose
    // trial is over takes a free place, or is closed.
    std::deque<LiveConnection> still_on_trial;
    for (size_t k = 0; k < trial.size(); ++k) {
      LiveConnection& connection = trial[k];
      if (n > 0 && fds[first_on_trial + k].revents != 0) {
        const Read read = read_from(connection);
        if (read == Read::answer) return std::move(*answer);
        if (read == Read::drop) continue;
        if (connection.heard) {
          place_sender(std::move(connection));
          continue;
        }
      }
      if (*connection.trial_until > now) {
        still_on_trial.push_back(std::move(connection));
      } else if (live.size() < kLiveConnections) {
        connection.trial_until.reset();
        live.push_back(std::move(connection));
      }
    }
    trial.swap(still_on_trial);

    for (size_t p = 0; n > 0 && p < polled_listeners.size(); ++p) {
      if (fds[1 + p].revents == 0) continue;
      ListenerState& listener = listeners[polled_listeners[p]];
      // What is waiting now, within reason: the rest on the next round.
      for (int taken = 0; taken < 64; ++taken) {
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          const int error = errno;
          if (passing_shortage(error)) {
            listener.resting_until = now + kAcceptRest;
          } else if (!connection_gone(error)) {
            end_listener(listener, errno_text(error));
          }
          break;
        }
        const Read read = admit(
            {UniqueFd(fd), {}, deadline_after(now, loopback.request_timeout), false, {}, false},
            now);
        if (read == Read::answer) return std::move(*answer);
      }
    }
  }
}

}  // namespace qm::connectors
