/*
 * Runs a SOCKS5 proxy on the loopback interface that connects a client once every address found
 * for its destination has been judged public. One I/O thread drives the acceptors and sessions; a
 * session goes from greeting to request, judgement, dialing and finally a relay in both
 * directions, and is kept alive by the handlers waiting on it. Blocking name lookups run on a
 * small pool and post their answers back to the I/O thread. The listener and its sessions share
 * one State, whose refusal list has a mutex because callers read it from other threads. start()
 * must succeed before adopt(), and stop() winds everything down.
 */
#include "browser/egress.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/signal_stack.h"
#include "base/thread.h"
#include "browser/socks5.h"

namespace qm::browser {
namespace {

using asio::ip::tcp;

// The limit is tested before a read of up to 512 bytes, so the buffer can pass it once: 1000 bytes
// held still allow a read that leaves 1512.
constexpr size_t kHandshakeBytes = 1024;  // a greeting and a request fit well within

// This chooses the reason recorded for a refusal; whether an address is refused at all is decided
// by is_private_ip.
bool is_loopback(const IpAddress& a) {
  if (a.family == IpAddress::Family::v4) return a.bytes[0] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.bytes == one) return true;
  // An IPv4 address mapped into IPv6 has ten zero bytes, two of 0xFF and then its own four, so its
  // first byte is at index 12.
  const bool mapped =
      std::all_of(a.bytes.begin(), a.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
  return mapped && a.bytes[12] == 127;
}

// Brings a name to one spelling before it is matched: "LocalHost." becomes "localhost". A name
// made of dots alone becomes empty, which judge_name refuses.
std::string comparable(std::string name) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast to unsigned char.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

asio::ip::address to_asio(const IpAddress& a) {
  if (a.family == IpAddress::Family::v4)
    return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return asio::ip::address_v6(a.bytes);
}

}  // namespace

// getaddrinfo blocks until it has an answer, so the returned function belongs on a lookup worker;
// on the I/O thread it would stall every session.
Resolver system_resolver() {
  return [](const std::string& name) -> std::optional<std::vector<IpAddress>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::vector<IpAddress> out;
    for (addrinfo* at = found; at; at = at->ai_next) {
      if (at->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        std::array<uint8_t, 4> b{};
        // The address is stored in network byte order, so copying its bytes keeps them in the
        // order they are written.
        std::memcpy(b.data(), &in->sin_addr, 4);
        out.push_back(IpAddress::v4(b));
      } else if (at->ai_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &in->sin6_addr, 16);
        out.push_back(IpAddress::v6(b));
      }
    }
    freeaddrinfo(found);
    return out;
  };
}

// Connects straight to the judged endpoint. A dialer runs on the I/O thread, so it should return
// quickly, and an empty result is reported to the client as host unreachable.
Dialer direct_dialer() {
  return [](const Endpoint& checked) -> std::optional<Endpoint> { return checked; };
}

// Sessions hold this through a shared pointer, so it lasts until the last of them is gone. The
// io_context is declared ahead of the acceptors and the pool because members are destroyed in
// reverse order and those must go first.
struct EgressListener::State : std::enable_shared_from_this<EgressListener::State> {
  Resolver resolver;
  Dialer dialer;
  EgressLimits limits;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; stop() resets it to let the
  // thread end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::thread_pool> lookups;
  std::thread thread;
  std::atomic<size_t> open{0};
  std::atomic<bool> stopping{false};
  // The open sessions' close, touched only on the I/O thread.
  std::map<uint64_t, std::function<void()>> closers;
  uint64_t next_session = 0;
  mutable std::mutex mutex;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Refusal>> refused;

  void refuse(std::string host, uint16_t port, const char* reason) {
    std::lock_guard lock(mutex);
    // Entries are added in time order, so both trimming by count here and by age in refusals() can
    // drop from the front.
    refused.push_back({limits.now(), Refusal{std::move(host), port, reason}});
    while (refused.size() > limits.refusals_kept) refused.pop_front();
  }
  void accept_next();
  void accept_on(tcp::acceptor& on);
  // Listening sockets made elsewhere (in a browser's network namespace).
  std::vector<std::unique_ptr<tcp::acceptor>> adopted;
};

namespace {

// Nothing owns a session except its pending handlers, each holding a shared pointer. Once its
// operations have finished or failed and none is started anew, the last handler to go destroys it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<EgressListener::State> state, tcp::socket client)
      : state_(std::move(state)),
        client_(std::move(client)),
        upstream_(state_->io),
        handshake_timer_(state_->io),
        idle_timer_(state_->io) {
    ++state_->open;
  }
  ~Session() {
    // The map has no lock, so a session has to be destroyed on the I/O thread, or after that
    // thread has been joined.
    state_->closers.erase(id_);
    --state_->open;
  }

  void start() {
    auto self = shared_from_this();
    id_ = state_->next_session++;
    // The entry holds a weak pointer because it is removed by the destructor; a shared one would
    // keep the session from ever being destroyed.
    state_->closers[id_] = [weak = weak_from_this()] {
      if (auto session = weak.lock()) session->close();
    };
    // One deadline covers the greeting, the request, the lookup and the connection, up to the
    // start of the relay.
    handshake_timer_.expires_after(state_->limits.handshake);
    handshake_timer_.async_wait([self](const asio::error_code& e) {
      // Cancelling cannot take back a wait that has already expired and is queued, so relaying_ is
      // tested as well as the error.
      if (!e && !self->relaying_) self->close();
    });
    read_handshake();
  }

 private:
  // May be called more than once, as when both relay directions fail. Closing the sockets and
  // timers makes the waiting handlers finish, which releases their hold on the session.
  void close() {
    asio::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    handshake_timer_.cancel();
    idle_timer_.cancel();
    if (lookup_timer_) lookup_timer_->cancel();
  }

  void read_handshake() {
    if (pending_.size() >= kHandshakeBytes) return close();
    auto self = shared_from_this();
    // The buffer must outlive this call, so the handler shares ownership of it until the read
    // completes.
    auto chunk = std::make_shared<std::array<char, 512>>();
    client_.async_read_some(asio::buffer(*chunk),
                            [self, chunk](const asio::error_code& e, size_t n) {
                              if (e) return self->close();
                              self->pending_.append(chunk->data(), n);
                              self->advance();
                            });
  }

  void send_then_close(std::string reply) {
    auto self = shared_from_this();
    auto bytes = std::make_shared<std::string>(std::move(reply));
    asio::async_write(client_, asio::buffer(*bytes),
                      [self, bytes](const asio::error_code&, size_t) { self->close(); });
  }

  // Moves the handshake on as far as the bytes in pending_ allow, and goes back to read_handshake
  // when a message is incomplete. It is entered after each read and again once the greeting has
  // been answered.
  void advance() {
    if (!greeted_) {
      const auto greeting = socks5::read_greeting(pending_);
      if (greeting.status == socks5::Status::incomplete) return read_handshake();
      if (greeting.status == socks5::Status::refused)
        return send_then_close(socks5::method_reply(socks5::kNoAcceptableMethod));
      greeted_ = true;
      // Bytes after the greeting stay: a client may send its request along with it, which is why
      // the handler below calls advance() again before reading more.
      pending_.erase(0, greeting.consumed);
      auto self = shared_from_this();
      auto bytes = std::make_shared<std::string>(socks5::method_reply(socks5::kNoAuthentication));
      asio::async_write(client_, asio::buffer(*bytes),
                        [self, bytes](const asio::error_code& e, size_t) {
                          if (e) return self->close();
                          self->advance();
                        });
      return;
    }
    const auto request = socks5::read_request(pending_);
    if (request.status == socks5::Status::incomplete) return read_handshake();
    if (request.status == socks5::Status::refused)
      return send_then_close(socks5::request_reply(request.refusal));
    // Anything after the request belongs to the relay; a client must wait
    // for the reply, so there is none.
    if (pending_.size() != request.consumed) return close();
    port_ = request.port;
    if (!request.by_name) {
      host_ = ip_of_host_text(request.address);
      // An address given directly needs no lookup, but passes the same judgement as one that a
      // name resolves to.
      return judge({request.address});
    }
    host_ = request.name;
    judge_name(request.name);
  }

  static std::string ip_of_host_text(const IpAddress& a) {
    if (a.family == IpAddress::Family::v6) return "[" + ipv6_text(a.bytes) + "]";
    return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
           std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]);
  }

  void judge_name(const std::string& raw) {
    const std::string name = comparable(raw);
    if (const auto literal = ip_of_host(name)) return judge({*literal});
    // A client may name an IPv6 address as a name, without brackets, as
    // the browser does: it is judged as the address it is.
    if (name.find(':') != std::string::npos && name.find_first_of("[]") == std::string::npos)
      if (const auto literal = ip_of_host("[" + name + "]")) return judge({*literal});
    // The URL serves just to hand the name to is_public_host.
    url::Url url;
    url.scheme = "https";
    url.host = name;
    if (name.empty() ||
        name.find_first_of(std::string_view("\0/\\ :@[]", 9)) != std::string::npos) {
      state_->refuse(host_, port_, "Private");
      return send_then_close(socks5::request_reply(socks5::kNotAllowed));
    }
    // No name under "invalid" exists anywhere, and a resolver answers one
    // at once without asking: the browser's own sign-in origin is sent
    // there, and nothing of it is worth a lookup or a refusal kept.
    if (name.ends_with(".invalid"))
      return send_then_close(socks5::request_reply(socks5::kHostUnreachable));
    // Names known not to be public are refused before a lookup, so they do not reach the resolver.
    if (!is_public_host(url)) {
      const bool loopback = name == "localhost" || name.ends_with(".localhost");
      state_->refuse(host_, port_, loopback ? "Loopback" : "Private");
      return send_then_close(socks5::request_reply(socks5::kNotAllowed));
    }
    auto self = shared_from_this();
    // The timeout and the answer share this flag. Whichever handler sets it first replies and the
    // other returns, so the client gets one reply.
    auto done = std::make_shared<std::atomic<bool>>(false);
    lookup_timer_.emplace(state_->io);
    lookup_timer_->expires_after(state_->limits.lookup);
    lookup_timer_->async_wait([self, done](const asio::error_code& e) {
      if (e || done->exchange(true)) return;
      self->send_then_close(socks5::request_reply(socks5::kHostUnreachable));
    });
    // The session travels on to the I/O thread rather than being copied, so
    // it never ends on the lookup worker, away from the I/O thread's state.
    asio::post(*state_->lookups, [self, done, name]() mutable {
      use_alternate_signal_stack();  // the pool's threads are asio's to start
      std::optional<std::vector<IpAddress>> answers;
      // Once stopping is set, lookups still in the queue skip the resolver, so stop() waits just
      // for those already inside it.
      if (!self->state_->stopping) answers = self->state_->resolver(name);
      // The reference is taken before self is moved into the handler; reading it through self in
      // the same call could find an empty pointer.
      auto& io = self->state_->io;
      asio::post(io, [self = std::move(self), done, answers = std::move(answers)] {
        if (done->exchange(true) || self->state_->stopping) return;
        self->lookup_timer_->cancel();
        // An empty list is turned away here because judge() dials the front of the list and would
        // find nothing there.
        if (!answers || answers->empty())
          return self->send_then_close(socks5::request_reply(socks5::kHostUnreachable));
        self->judge(*answers);
      });
    });
  }

  // Every answer must be public; the first is the one dialed.
  void judge(const std::vector<IpAddress>& answers) {
    // One private answer refuses the name even when the others are public, and no connection is
    // tried.
    for (const auto& a : answers) {
      if (is_private_ip(a)) {
        state_->refuse(host_, port_, is_loopback(a) ? "Loopback" : "Private");
        return send_then_close(socks5::request_reply(socks5::kNotAllowed));
      }
    }
    if (state_->stopping) return close();
    // The dialer gets the address just judged and not the name, so no second lookup can give a
    // different one. What it returns is connected to without another judgement.
    const auto target = state_->dialer(Endpoint{answers.front(), port_});
    if (!target) return send_then_close(socks5::request_reply(socks5::kHostUnreachable));
    auto self = shared_from_this();
    upstream_.async_connect(
        tcp::endpoint(to_asio(target->address), target->port), [self](const asio::error_code& e) {
          if (e) return self->send_then_close(socks5::request_reply(socks5::kHostUnreachable));
          self->connected();
        });
  }

  void connected() {
    auto self = shared_from_this();
    auto bytes = std::make_shared<std::string>(socks5::request_reply(socks5::kSucceeded));
    asio::async_write(client_, asio::buffer(*bytes),
                      [self, bytes](const asio::error_code& e, size_t) {
                        if (e) return self->close();
                        // Set before the cancel, so that a handshake timeout already queued leaves
                        // the session open.
                        self->relaying_ = true;
                        self->handshake_timer_.cancel();
                        self->watch_idle();
                        asio::error_code client_mode, upstream_mode;
                        // The splice flag for non-blocking work covers the pipe alone. The sockets
                        // need the mode themselves, or a splice could block the one I/O thread.
                        self->client_.native_non_blocking(true, client_mode);
                        self->upstream_.native_non_blocking(true, upstream_mode);
                        // Without pipes (the descriptors ran out) the bytes
                        // are copied through buffers of our own instead.
                        const size_t size = self->state_->limits.buffer_bytes;
                        // If the first pipe opens and the second does not, both directions are
                        // copied, and the open pipe is closed with the session.
                        if (self->state_->limits.zero_copy && !client_mode && !upstream_mode &&
                            self->down_pipe_.open(size) && self->up_pipe_.open(size)) {
                          self->splice_relay(self->client_, self->upstream_, self->down_pipe_);
                          self->splice_relay(self->upstream_, self->client_, self->up_pipe_);
                          return;
                        }
                        // The two directions run independently, but either one ending closes the
                        // whole session.
                        self->relay(self->client_, self->upstream_, self->down_);
                        self->relay(self->upstream_, self->client_, self->up_);
                      });
  }

  // Re-arming a timer for every chunk would cost a cancelled wait per read:
  // the relay only notes when bytes last moved, and the one timer, when it
  // fires, waits again for whatever is left of the limit.
  void watch_idle() {
    last_moved_ = std::chrono::steady_clock::now();
    arm_idle(state_->limits.idle);
  }
  void arm_idle(std::chrono::steady_clock::duration after) {
    auto self = shared_from_this();
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self](const asio::error_code& e) {
      if (e) return;
      const auto quiet = std::chrono::steady_clock::now() - self->last_moved_;
      if (quiet >= self->state_->limits.idle) return self->close();
      // With a limit of 60 seconds and bytes last moved at second 50, the timer fires at 60, finds
      // 10 quiet seconds and waits 50 more, until 110.
      self->arm_idle(self->state_->limits.idle - quiet);
    });
  }

  void relay(tcp::socket& from, tcp::socket& to, std::vector<char>& buffer) {
    buffer.resize(state_->limits.buffer_bytes);
    auto self = shared_from_this();
    from.async_read_some(
        asio::buffer(buffer), [self, &from, &to, &buffer](const asio::error_code& e, size_t n) {
          if (e) return self->close();
          self->last_moved_ = std::chrono::steady_clock::now();
          // The next read starts after this write has finished. The buffer is therefore not
          // overwritten while it is being sent, and a slow receiver holds back the sender.
          asio::async_write(to, asio::buffer(buffer.data(), n),
                            [self, &from, &to, &buffer](const asio::error_code& e2, size_t) {
                              if (e2) return self->close();
                              self->relay(from, to, buffer);
                            });
        });
  }

  // A kernel pipe between the two sockets of one direction: bytes move
  // through it without being copied into this process, at most one pipe's
  // worth (the buffer limit) at a time.
  struct SplicePipe {
    int read_end = -1, write_end = -1;
    // Bytes taken from the source and not yet delivered. The count outlives a call to
    // splice_relay, so a resumed call knows what is still in the pipe.
    size_t held = 0;
    bool open(size_t capacity) {
      if (read_end >= 0) return true;
      int ends[2];
      // Close-on-exec keeps the ends out of programs this process starts, and non-blocking mode
      // makes a full or empty pipe report EAGAIN.
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      read_end = ends[0];
      write_end = ends[1];
      // A pipe of the buffer's size: the kernel rounds it to whole pages,
      // and a smaller pipe (past the user's pipe allowance) still works.
      ::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(capacity));
      return true;
    }
    ~SplicePipe() {
      if (read_end >= 0) ::close(read_end);
      if (write_end >= 0) ::close(write_end);
    }
  };

  // Moves what the pipe holds on to `to`, then takes more from `from`,
  // waiting for whichever socket is not ready. A few rounds at most per
  // turn, so one busy relay cannot starve the others.
  void splice_relay(tcp::socket& from, tcp::socket& to, SplicePipe& pipe) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    auto self = shared_from_this();
    for (int round = 0; round < 16; ++round) {
      // The pipe is emptied before more is read. That also tells the two EAGAIN cases apart: with
      // bytes held the destination is full, and with an empty pipe the source has nothing to give.
      while (pipe.held > 0) {
        const ssize_t n =
            ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, pipe.held, kFlags);
        if (n > 0) {
          // A splice may move part of what is asked: of 65536 held bytes, 40000 moved leaves 25536
          // for the next pass.
          pipe.held -= static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          to.async_wait(tcp::socket::wait_write,
                        [self, &from, &to, &pipe](const asio::error_code& e) {
                          if (e) return self->close();
                          self->splice_relay(from, to, pipe);
                        });
          return;
        }
        // Zero or another error while bytes are still held means they cannot be delivered, so the
        // session ends.
        return close();
      }
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr,
                                 state_->limits.buffer_bytes, kFlags);
      if (n > 0) {
        pipe.held = static_cast<size_t>(n);
        last_moved_ = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        from.async_wait(tcp::socket::wait_read,
                        [self, &from, &to, &pipe](const asio::error_code& e) {
                          if (e) return self->close();
                          self->splice_relay(from, to, pipe);
                        });
        return;
      }
      // The pipe is empty at this point, so what was read before the end has already been handed
      // to the destination socket.
      return close();  // the end of the stream, or a failure
    }
    // After 16 rounds the relay queues itself behind other ready handlers. Bytes from the last
    // round may still be in the pipe, and held carries them over to the next call.
    asio::post(state_->io, [self, &from, &to, &pipe] { self->splice_relay(from, to, pipe); });
  }

  std::shared_ptr<EgressListener::State> state_;
  tcp::socket client_;
  tcp::socket upstream_;
  asio::steady_timer handshake_timer_;
  asio::steady_timer idle_timer_;
  // Empty until a name needs a lookup, so close() tests for it.
  std::optional<asio::steady_timer> lookup_timer_;
  std::string pending_;
  bool greeted_ = false;
  bool relaying_ = false;
  std::chrono::steady_clock::time_point last_moved_;
  // The destination as the client spelled it, or as formatted from its address, kept for the
  // refusal record.
  std::string host_;
  uint16_t port_ = 0;
  uint64_t id_ = 0;
  // down_ and down_pipe_ carry bytes from the client to the upstream, up_ and up_pipe_ the other
  // way.
  std::vector<char> down_, up_;
  SplicePipe down_pipe_, up_pipe_;
};

}  // namespace

void EgressListener::State::accept_next() { accept_on(*acceptor); }

// The handler keeps a reference to the acceptor, so that object must stay where it is while
// accepting goes on. The adopted ones are held by unique_ptr, so a growing vector does not move
// them.
void EgressListener::State::accept_on(tcp::acceptor& on) {
  auto self = shared_from_this();
  on.async_accept([self, &on](const asio::error_code& e, tcp::socket socket) {
    if (e == asio::error::operation_aborted || self->stopping) return;
    if (!e) {
      // A client over the limit is closed without a SOCKS reply, and accepting goes on. Sessions
      // still in their handshake count too.
      if (self->open.load() >= self->limits.max_connections) {
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        // The shared pointer made here ends with the statement; by then start() has left copies in
        // the timer and read handlers.
        std::make_shared<Session>(self, std::move(socket))->start();
      }
    }
    self->accept_on(on);
  });
}

EgressListener::EgressListener(Resolver resolver, Dialer dialer, EgressLimits limits)
    : state_(std::make_shared<State>()) {
  state_->resolver = std::move(resolver);
  state_->dialer = std::move(dialer);
  state_->limits = limits;
}

EgressListener::~EgressListener() { stop(); }

BResult<uint16_t> EgressListener::start() {
  if (state_->thread.joinable()) return fail("the browser's network listener is already running");
  asio::error_code e;
  state_->acceptor.emplace(state_->io);
  // Port 0 lets the kernel pick a free port, which is read back below once the socket is bound.
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  state_->acceptor->open(at.protocol(), e);
  if (!e) state_->acceptor->bind(at, e);
  if (!e) state_->acceptor->listen(asio::socket_base::max_listen_connections, e);
  // No thread is running yet on this path, so stop() has nothing to do and start() can be called
  // again.
  if (e) return fail("the browser's network listener could not start", e.message());
  const uint16_t port = state_->acceptor->local_endpoint().port();
  state_->lookups.emplace(4);
  state_->work.emplace(state_->io.get_executor());
  // The first accept is set up before the thread starts, so the acceptor is not used from two
  // threads at once.
  state_->accept_next();
  // A plain pointer is enough, since the destructor calls stop(), which joins the thread before
  // the listener gives up its State.
  state_->thread = start_thread("qm-egress", [state = state_.get()] { state->io.run(); });
  return port;
}

// Takes over the descriptor whatever the outcome: it is closed here when the call fails. The call
// waits for the I/O thread, so making it on that thread would deadlock.
BResult<std::monostate> EgressListener::adopt(int listening) {
  if (!state_->thread.joinable() || state_->stopping) {
    ::close(listening);
    return fail("the browser's network listener is not running");
  }
  std::promise<asio::error_code> adopted;
  auto done = adopted.get_future();
  // The promise can be captured by reference because this function waits for its value before
  // returning.
  asio::post(state_->io, [state = state_.get(), listening, &adopted] {
    auto acceptor = std::make_unique<tcp::acceptor>(state->io);
    asio::error_code e;
    acceptor->assign(tcp::v4(), listening, e);
    if (e) {
      ::close(listening);
    } else {
      state->accept_on(*acceptor);
      state->adopted.push_back(std::move(acceptor));
    }
    adopted.set_value(e);
  });
  const auto e = done.get();
  if (e) return fail("the browser's network listener could not take its socket", e.message());
  return std::monostate{};
}

void EgressListener::stop() {
  if (!state_->thread.joinable()) return;
  // Set ahead of the posted work, so that handlers already queued see it and start nothing new.
  state_->stopping = true;
  asio::post(state_->io, [state = state_.get()] {
    asio::error_code ignored;
    state->acceptor->close(ignored);
    for (auto& adopted : state->adopted) adopted->close(ignored);
    // Closing a session can lead to its destruction, which erases its entry, so the loop runs over
    // a copy of the map.
    auto closers = state->closers;
    for (auto& [id, close] : closers) close();
  });
  // The guard goes after the closing work is posted; run() then returns when that work and the
  // handlers it sets off are finished.
  state_->work.reset();
  state_->thread.join();
  state_->lookups->join();
  // A lookup that finished while the thread wound down left its answer
  // queued; it holds its session, which is dropped here.
  state_->io.restart();
  // Runs the leftover handlers on the calling thread, which may touch the sessions' state now that
  // the I/O thread and the workers have been joined.
  state_->io.poll();
}

std::vector<Refusal> EgressListener::refusals() const {
  std::lock_guard lock(state_->mutex);
  // Reading also drops what has outlived its time, by the same clock that stamped the entries.
  const auto oldest = state_->limits.now() - state_->limits.refusal_lifetime;
  auto& refused = state_->refused;
  while (!refused.empty() && refused.front().first < oldest) refused.pop_front();
  std::vector<Refusal> out;
  for (const auto& [_, refusal] : refused) out.push_back(refusal);
  return out;
}

size_t EgressListener::open_connections() const { return state_->open.load(); }

}  // namespace qm::browser
