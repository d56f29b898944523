/*
 * Runs a small HTTP/1.1 server inside the test process, plain or over TLS. The constructor listens
 * and starts one thread that accepts; each connection gets a thread of its own, which reads and
 * answers requests in turn until either side is done. A request is parsed, then recorded and
 * matched to its route and fault under mutex_, and answered with the lock released. The condition
 * variable changed_ wakes those who wait for requests and cuts pauses short when stopping_ is set.
 * The destructor relies on this: it sets the flag, shuts the sockets down and joins every thread.
 */
#include "fake_http/fake_http.h"

#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "base/ascii.h"
#include "base/url.h"
#include "fake_http/server_connection.h"
#include "fake_http/test_authority.h"

namespace qm::testing {

namespace {

// A request head larger than this is refused: the fake holds nothing
// without bound either.
constexpr size_t kMaxHead = 64 * 1024;
// Bounds a Content-Length body before it is read, and a chunked one both by chunk and in total.
// Going over it ends the connection without an answer.
constexpr size_t kMaxRequestBody = 64u << 20;

SSL_CTX* fake_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

std::string route_key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

}  // namespace

// Made at the first call and kept for the process, so servers share one authority and a client
// that trusts ca_pem() can verify any of them. Initialising a local static is thread-safe.
const TestCertificates& shared_test_certificates() {
  static const TestCertificates certs = make_test_certificates();
  return certs;
}

// Names match without regard to case, and the first of several equal headers wins. The pointer
// leads into this request's own list, so it must not outlive the request; null means absent.
const std::string* FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

// Unlike header names, query names must match exactly. The first of several equal names wins.
const std::string* FakeRequest::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The scheme and its space take seven characters and match in any case. A value of just those
// seven gives an empty token, not an absent one.
std::optional<std::string> FakeRequest::bearer() const {
  const std::string* value = header("Authorization");
  if (!value || value->size() < 7 || !ascii_iequals(value->substr(0, 7), "Bearer ")) {
    return std::nullopt;
  }
  return value->substr(7);
}

FakeReply FakeReply::json(const Json& value, int status) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = value.dump();
  return reply;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

// A page token is the index of the page's first item, in decimal. Five items at a page size of 2
// give pages starting at 0, 2 and 4 with the tokens "2" and "4"; the third page ends at min(5, 6)
// = 5 and so carries no token.
FakeReply paged_reply(const FakeRequest& request, const std::vector<Json>& items,
                      const Paging& paging) {
  size_t start = 0;
  if (const std::string* token = request.query_value(paging.token_param)) {
    // Fewer than ten digits keeps std::stoul from throwing on a wild token. A token equal to the
    // number of items is accepted and gives an empty page.
    const bool digits =
        !token->empty() && token->size() < 10 &&
        std::all_of(token->begin(), token->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(*token) > items.size()) {
      return FakeReply::json(Json{{"error", "unknown page token"}}, 400);
    }
    start = std::stoul(*token);
  }
  // With a page size of zero the end would equal the start, and a client would be handed the same
  // token for ever.
  const size_t size = std::max<size_t>(paging.page_size, 1);
  const size_t end = std::min(items.size(), start + size);
  Json page = Json::object();
  page[paging.items_key] = Json::array();
  for (size_t i = start; i < end; ++i) page[paging.items_key].push_back(items[i]);
  if (end < items.size()) {
    const std::string token = std::to_string(end);
    if (paging.next_link_key) {
      url::FormPairs pairs;
      // The link repeats the request's other parameters, so filters hold on the next page, and
      // drops the old token, so only the new one is there.
      for (const auto& pair : request.query) {
        if (pair.first != paging.token_param) pairs.push_back(pair);
      }
      pairs.emplace_back(paging.token_param, token);
      page[*paging.next_link_key] = paging.link_base + request.path + "?" + url::form_encode(pairs);
    } else {
      page[paging.token_key] = token;
    }
  }
  return FakeReply::json(page);
}

struct FakeHttp::Conn : ServerConnection {};

FakeHttp::FakeHttp() : FakeHttp(Options{}) {}

// The socket is listening and port_ is known before the acceptor starts, so base_url() can be
// used, and clients can connect, as soon as this returns.
FakeHttp::FakeHttp(Options options) : options_(options) {
  // Writes to a client that went away must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A server with names or a validity of its own gets a fresh certificate, signed by the shared
  // authority, so ca_pem() is still the one to trust.
  if (options_.tls)
    tls_ = new_server_tls_context(
        options_.server_names.empty() && !options_.validity
            ? shared_test_certificates()
            : issue_server_certificate(shared_test_certificates(), options_.server_names,
                                       options_.validity.value_or(Validity{})),
        "fake http");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake http: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("fake http: not a loopback number: " + options_.address);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    throw std::runtime_error("fake http: cannot listen on 127.0.0.1");
  }
  // The address was bound with port 0, which lets the system pick a free port; the choice is read
  // back here.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The sockets are shut down, not closed, which wakes threads blocked on them
// while each descriptor still belongs to its serve() call.
FakeHttp::~FakeHttp() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends any pause() and wait_for_requests() now under way. The shutdown after it makes the
  // blocked accept4 return.
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Only the acceptor adds to threads_, so once it is joined the list is complete.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    // The threads are moved out under the lock but joined without it: each takes mutex_ on its way
    // out, and joining with it held would deadlock.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  SSL_CTX_free(fake_ctx(tls_));
}

std::string FakeHttp::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" +
         std::to_string(port_);
}

const std::string& FakeHttp::ca_pem() const { return shared_test_certificates().ca_pem; }

// Setting the same method and path again replaces the handler. Requests already matched keep the
// copy they took.
void FakeHttp::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[route_key(method, path)] = std::move(handler);
}

void FakeHttp::route_prefix(std::string method, std::string prefix, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[route_key(method, prefix + "*")] = std::move(handler);
}

// Faults for one key form a queue: the first is used up before the next one begins.
void FakeHttp::fault(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[route_key(method, path)].push_back(fault);
}

// From here on a request bearing this token is answered 401 ahead of any fault or handler, though
// it is still recorded and counted.
void FakeHttp::expire_token(std::string token) {
  std::lock_guard lock(mutex_);
  expired_.insert(std::move(token));
}

// Returns a copy, because connection threads may append to the list as soon as the lock is
// released.
std::vector<FakeRequest> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts by path alone: the method and the query string make no difference.
size_t FakeHttp::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = path_counts_.find(path);
  return it == path_counts_.end() ? 0 : it->second;
}

size_t FakeHttp::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

size_t FakeHttp::most_in_flight() const {
  std::lock_guard lock(mutex_);
  return most_in_flight_;
}

size_t FakeHttp::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The wait also ends when the server stops, hence the second look at the count: true means that n
// requests have arrived, not that they have been answered.
bool FakeHttp::wait_for_requests(size_t n, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n || stopping_; }) &&
         requests_.size() >= n;
}

void FakeHttp::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A reply's head and body go out in separate writes; without this the
    // body waits for the client's delayed acknowledgement of the head.
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted is no reason to stop;
      // any other error ends the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    // The destructor has already gone through open_fds_, so nobody would shut this late connection
    // down and its thread could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    // Replies go out in several writes (head, chunks); without this a
    // client's delayed acknowledgement holds each round trip up by tens of
    // milliseconds, which no real server shows.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Listed under the same lock as its thread, so the destructor can wake every connection it has
    // to join.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// True when the full time has passed, false as soon as the server is stopping. Delays go through
// here rather than a plain sleep so that they cannot hold up the destructor.
bool FakeHttp::pause(Millis how_long) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, how_long, [&] { return stopping_; });
}

bool FakeHttp::write_all(Conn& conn, std::string_view bytes) { return conn.write_all(bytes); }

// The caller must hold mutex_. A fault with times 2 is handed out twice and then removed; one with
// times 0 is never counted down and stays at the front. The copy is taken first because the erase
// destroys the original.
std::optional<Fault> FakeHttp::take_fault(const std::string& key) {
  auto it = faults_.find(key);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Fault& front = it->second.front();
  Fault taken = front;
  if (front.times > 0 && --front.times == 0) it->second.erase(it->second.begin());
  return taken;
}

// The inner scope makes the connection go first, since ending a TLS session still writes to the
// socket. A failed handshake, say from a client that rejects the certificate, skips the loop and
// goes straight to the cleanup.
void FakeHttp::serve(int fd) {
  {
    Conn conn;
    conn.fd = fd;
    bool ready = true;
    if (tls_) {
      conn.ssl = SSL_new(fake_ctx(tls_));
      ready = conn.ssl && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
      if (!ready) ERR_clear_error();
    }
    // Kept across requests: bytes read beyond the end of one request are the beginning of the
    // next.
    std::string buffer;
    while (ready && serve_one(conn, buffer)) {
    }
  }
  // Unlisting and closing happen under one lock. Otherwise the destructor could shut down a
  // descriptor number that the system had already given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

// One request and its answer; false when the connection is done.
bool FakeHttp::serve_one(Conn& conn, std::string& buffer) {
  auto fill = [&] {
    char chunk[16384];
    const size_t n = conn.receive(chunk, sizeof chunk);
    if (n == 0) return false;
    buffer.append(chunk, n);
    return true;
  };
  size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !fill()) return false;
  }
  FakeRequest request;
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);
  const size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  // Searching from npos finds nothing, so a line without any space also fails the check below. For
  // "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, and the target is the 6 characters from 4.
  const size_t sp2 = first.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    request.query = url::form_decode(std::string_view(request.target).substr(question + 1));
  }
  // A head with no header lines has no line break left, and the loop is then skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  // Chunked framing is looked at first, so a Content-Length beside it is ignored.
  if (const std::string* te = request.header("Transfer-Encoding");
      te && ascii_iequals(*te, "chunked")) {
    for (;;) {
      size_t size_end;
      while ((size_end = buffer.find("\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !fill()) return false;
      }
      size_t size = 0;
      // Reads hex digits up to the first other character, which passes over a chunk extension:
      // "1a;x=1" gives 1 * 16 + 10 = 26. Checking the limit at each digit keeps the sum from
      // overflowing.
      for (char c : buffer.substr(0, size_end)) {
        const int digit = hex_digit_value(c);
        if (digit < 0) break;
        size = size * 16 + static_cast<size_t>(digit);
        if (size > kMaxRequestBody) return false;
      }
      buffer.erase(0, size_end + 2);
      // The two extra bytes are the line break after the chunk's data. For the last chunk, of size
      // 0, they are the blank line that ends the body.
      while (buffer.size() < size + 2) {
        if (!fill()) return false;
      }
      request.body += buffer.substr(0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
      if (request.body.size() > kMaxRequestBody) return false;
    }
  } else if (const std::string* cl = request.header("Content-Length")) {
    // At most eleven digits, which a 64-bit unsigned long holds, so std::stoul cannot throw before
    // the limit is checked.
    const bool digits =
        !cl->empty() && cl->size() < 12 &&
        std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return false;
    const size_t length = std::stoul(*cl);
    if (length > kMaxRequestBody) return false;
    while (buffer.size() < length) {
      if (!fill()) return false;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }

  // The handler and the fault are copied out under the lock and used after it, so a slow handler
  // does not block other connections and a handler may itself call methods that lock mutex_.
  const std::string key = route_key(request.method, request.path);
  FakeHandler handler;
  std::optional<Fault> fault;
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    // Counts this request too: one that is alone sees 1.
    request.in_flight = ++in_flight_;
    most_in_flight_ = std::max(most_in_flight_, in_flight_);
    requests_.push_back(request);
    ++path_counts_[request.path];
    std::string prefix_key;
    if (auto it = routes_.find(key); it != routes_.end()) {
      handler = it->second;
    } else {
      // The longest prefix route that covers the path.
      for (size_t cut = request.path.size(); cut > 0 && !handler; --cut) {
        const std::string candidate = route_key(request.method, request.path.substr(0, cut) + "*");
        if (auto p = routes_.find(candidate); p != routes_.end()) {
          handler = p->second;
          prefix_key = candidate;
        }
      }
    }
    const auto token = request.bearer();
    expired = token && expired_.count(*token) > 0;
    // An expired token takes no fault, so the queued one is left for a later request. A fault for
    // the exact path goes before one for the matched prefix.
    if (!expired) fault = take_fault(key);
    if (!expired && !fault && !prefix_key.empty()) fault = take_fault(prefix_key);
  }
  changed_.notify_all();
  // Lowers the count on every way out, even when a handler throws, so a request stays in flight
  // until its answer has been written.
  struct Done {
    FakeHttp* self;
    ~Done() {
      {
        std::lock_guard lock(self->mutex_);
        --self->in_flight_;
      }
      self->changed_.notify_all();
    }
  } done{this};

  // Writes the head only. With neither a length nor chunked framing, the client learns where the
  // body ends from the connection closing, so such callers pass close and then return false.
  auto answer = [&](const FakeReply& reply, std::optional<size_t> length, bool close) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return write_all(conn, out);
  };
  auto handled = [&] {
    if (handler) return handler(request);
    return FakeReply::json(Json{{"error", "no route for " + key}}, 404);
  };

  if (expired) {
    FakeReply reply = FakeReply::json(Json{{"error", "invalid_token"}}, 401);
    reply.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    // The connection stays open, so the client can try again on it with another token.
    return answer(reply, reply.body.size(), false) && write_all(conn, reply.body);
  }
  if (!fault) {
    FakeReply reply = handled();
    if (reply.announced_length) {
      // A length that lies: the body as it is, then the connection ends.
      answer(reply, *reply.announced_length, true) && write_all(conn, reply.body);
      return false;
    }
    if (reply.chunks.empty()) {
      return answer(reply, reply.body.size(), false) && write_all(conn, reply.body);
    }
    reply.headers.emplace_back("Transfer-Encoding", "chunked");
    if (!answer(reply, std::nullopt, false)) return false;
    bool first_piece = true;
    for (const std::string& piece : reply.chunks) {
      // An empty piece would be written as size 0, which is the mark that ends the whole body.
      if (piece.empty()) continue;
      if (!first_piece && reply.chunk_interval.count() > 0 && !pause(reply.chunk_interval)) {
        return false;
      }
      first_piece = false;
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      if (!write_all(conn, size_line) || !write_all(conn, piece) || !write_all(conn, "\r\n")) {
        return false;
      }
    }
    if (reply.hold_open) {
      // Until the client closes its side (or says goodbye over TLS).
      for (;;) {
        // Looks without waiting and then rests in pause(), so a stopping server is noticed at
        // once. More bytes from the client end the hold just as a close does.
        pollfd watch{conn.fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&watch, 1, 0) > 0) return false;
        if (!pause(Millis(20))) return false;
      }
    }
    return write_all(conn, "0\r\n\r\n");
  }
  switch (fault->kind) {
    case FaultKind::too_many_requests: {
      FakeReply reply = FakeReply::json(Json{{"error", "rate limited"}}, 429);
      reply.headers.emplace_back("Retry-After", std::to_string(fault->retry_after));
      return answer(reply, reply.body.size(), false) && write_all(conn, reply.body);
    }
    case FaultKind::server_error: {
      const FakeReply reply = FakeReply::json(Json{{"error", "server error"}}, fault->status);
      return answer(reply, reply.body.size(), false) && write_all(conn, reply.body);
    }
    // The head announces the full length but only half follows: of a 9-byte body, 4 bytes are sent
    // before the connection ends.
    case FaultKind::cut_off: {
      const FakeReply reply = handled();
      answer(reply, reply.body.size(), false) &&
          write_all(conn, std::string_view(reply.body).substr(0, reply.body.size() / 2));
      return false;
    }
    // One byte per interval with no length given, until the client goes away or the server stops.
    case FaultKind::endless: {
      FakeReply reply = FakeReply::text(200, "");
      if (!answer(reply, std::nullopt, true)) return false;
      while (write_all(conn, "x") && pause(fault->interval)) {
      }
      return false;
    }
    case FaultKind::huge: {
      FakeReply reply = FakeReply::text(200, "", "application/octet-stream");
      const bool chunked = fault->claimed_length.has_value();
      if (chunked) {
        reply.headers.emplace_back("Content-Length", std::to_string(*fault->claimed_length));
        reply.headers.emplace_back("Transfer-Encoding", "chunked");
      }
      // Whether the client can tell the end of the body without the connection closing. If it
      // cannot, the head says "Connection: close" and the false returned below marks the end.
      const bool framed = chunked || fault->announce_length;
      if (!answer(reply,
                  fault->announce_length && !chunked ? std::optional(fault->bytes) : std::nullopt,
                  !framed)) {
        return false;
      }
      // One block is sent again and again, so the reply's size costs no memory. For 100000 bytes
      // the pieces are 65536 and 34464.
      const std::string block(64 * 1024, 'h');
      for (size_t sent = 0; sent < fault->bytes;) {
        const size_t n = std::min(block.size(), fault->bytes - sent);
        const std::string_view piece = std::string_view(block).substr(0, n);
        if (chunked) {
          char size_line[32];
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          if (!write_all(conn, size_line) || !write_all(conn, piece) || !write_all(conn, "\r\n")) {
            return false;
          }
        } else if (!write_all(conn, piece)) {
          return false;
        }
        sent += n;
      }
      if (chunked) return write_all(conn, "0\r\n\r\n");
      return framed;
    }
    // The length is true and the transfer complete, so it is only the parsing that fails.
    case FaultKind::malformed_json: {
      const FakeReply reply = FakeReply::text(200, "{\"items\": [1, 2", "application/json");
      return answer(reply, reply.body.size(), false) && write_all(conn, reply.body);
    }
    case FaultKind::delay_head: {
      if (!pause(fault->delay)) return false;
      const FakeReply reply = handled();
      return answer(reply, reply.body.size(), false) && write_all(conn, reply.body);
    }
    // The handler runs for its effects, but the client sees the connection close without a single
    // byte of answer.
    case FaultKind::answer_dropped:
      handled();
      return false;
  }
  return false;
}

}  // namespace qm::testing
