/*
 * Plays a scripted HTTP server on the loopback. The constructor opens the socket and starts an
 * acceptor thread, which gives each connection a thread running serve; that thread speaks
 * HTTP/1.1, or passes to serve_http2 when the TLS handshake settled on it. Both take their answer
 * from take_reply, which records the request, and time the body with play_body. mutex_ guards the
 * script, the records, the open descriptors, the thread list and stopping_, while changed_ wakes
 * both waiting tests and pausing threads. The destructor sets stopping_, shuts the sockets down so
 * that blocked calls return, and then joins the threads.
 */
#include "fake_router/fake_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/ascii.h"
#include "fake_http/server_connection.h"
#include "fake_http/test_authority.h"

namespace qm::testing {

namespace {

// Chunk sizes are hexadecimal on the wire: 26 becomes "1a".
std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Offers HTTP/1.1, and HTTP/2 first when the router speaks it.
int choose_protocol(SSL*, const unsigned char** out, unsigned char* out_len,
                    const unsigned char* in, unsigned int in_len, void* http2) {
  // ALPN lists put a length byte before each name: 8 for "http/1.1", 2 for "h2". They are static
  // because the chosen pointer may point into them after this function returns.
  static const unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char kBoth[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const bool both = http2 != nullptr;
  unsigned char* chosen = nullptr;
  // The server's list comes first, so its order decides: a client offering both gets h2 when kBoth
  // is used. With no protocol in common the handshake fails. A client that sends no ALPN does not
  // reach this callback at all.
  if (SSL_select_next_proto(&chosen, out_len, both ? kBoth : kHttp1,
                            both ? sizeof kBoth : sizeof kHttp1, in,
                            in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

void* make_server_context(const TestCertificates& certs, bool http2) {
  SSL_CTX* ctx = new_server_tls_context(certs, "fake router");
  // Only its address matters, as a non-null flag for choose_protocol. It is static so that the
  // pointer stays valid as long as the context.
  static int marker = 0;
  SSL_CTX_set_alpn_select_cb(ctx, choose_protocol, http2 ? &marker : nullptr);
  return ctx;
}

}  // namespace

// Completes the type that the header only declares, so users of the header need not know the
// connection class.
struct FakeRouter::Conn : ServerConnection {};

// The pointer leads into this request's own headers, so it is good only while the request lives
// and its headers are unchanged. Null means no such header.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

FakeRouterOptions options_for(Wire wire) {
  FakeRouterOptions options;
  // Wire::http2 switches on both flags, since serve looks at http2 only on a TLS connection.
  options.tls = wire != Wire::http;
  options.http2 = wire == Wire::http2;
  return options;
}

std::string wire_name(Wire wire) {
  switch (wire) {
    case Wire::http:
      return "Http";
    case Wire::https:
      return "Https";
    case Wire::http2:
      return "Http2";
  }
  // Reached only with a value outside the enum.
  return "Unknown";
}

ScriptedReply ScriptedReply::event_stream(std::string frames,
                                          std::optional<std::string> request_id) {
  ScriptedReply reply;
  reply.headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
  if (request_id) reply.headers.emplace_back("x-quenmoor-request-id", *request_id);
  reply.body = std::move(frames);
  reply.framing = Framing::chunked;
  return reply;
}

ScriptedReply ScriptedReply::with_status(int status, std::string body, HeaderList headers) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

// Replaces any earlier pieces and works from the body as it is now, so set the body first. `size`
// must be above zero because the loop advances by it. A 10-byte body split by 4 gives pieces of 4,
// 4 and 2.
ScriptedReply& ScriptedReply::split_every(size_t size, Millis pause) {
  pieces.clear();
  for (size_t pos = 0; pos < body.size(); pos += size) {
    pieces.push_back(Piece{std::min(size, body.size() - pos), pause});
  }
  return *this;
}

FakeRouter::FakeRouter(FakeRouterOptions options) : options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake router: no socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (options_.tls) {
    // TLS writes to a client that went away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCertificates certs = make_test_certificates();
    ca_pem_ = certs.ca_pem;
    // From here on a non-null tls_ is what marks the router as https, both in base_url and in
    // serve.
    tls_ = make_server_context(certs, options_.http2);
  }
  if (options_.slow_read_step > 0) {
    int small = 8192;  // inherited by accepted sockets; keeps the window small
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake router: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread reads the members set above. A client that connects before the
  // first accept waits in the listen queue.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRouter::~FakeRouter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shut down, not closed: the serving thread still uses the descriptor and closes it in its own
    // finish. Holding the lock keeps a descriptor from being closed, and its number reused, during
    // this loop.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes threads in the middle of a scripted pause, so that a long delay does not hold up the end
  // of a test.
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Joined before the serving threads, because the acceptor is what adds to threads_; after this
  // the list no longer grows.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it: a serving thread needs mutex_ to finish, so
    // joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Freed once no serving thread can use it. Without TLS the pointer is null, which OpenSSL
  // accepts.
  SSL_CTX_free(as_ctx(tls_));
}

std::string FakeRouter::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Queue the reply before its request arrives: a request does not wait for the script, it gets the
// 599 at once.
void FakeRouter::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeRouter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeRouter::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Returns false when the limit runs out first. A request counts once its body has been read whole,
// before any of the reply is sent, so a test can act while the client is still waiting.
bool FakeRouter::wait_for_requests(size_t n, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeRouter::accept_loop() {
  for (;;) {
    // Blocks without the lock, so tests and serving threads can go on meanwhile.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      // An interrupted call, or a client that gave up before being accepted, is tried again; any
      // other error ends the loop, as does a stopping router.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    // The destructor has already gone through open_fds_, so a connection that slipped in now would
    // not be shut down by it and is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The descriptor and its thread are registered under one lock, so the destructor finds both or
    // neither.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Waits on changed_ instead of sleeping so that the destructor can cut it short. Arriving requests
// signal changed_ too, but the condition sends the wait back to sleep for the time left. A zero or
// negative pause returns true without looking at stopping_.
bool FakeRouter::pause(Millis how_long) {
  if (how_long.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, how_long, [&] { return stopping_; });
}

// With a 10-byte body, close_after 7 and two pieces of 4 bytes, this sends 4, pauses, then sends 3
// and returns without a pause. Once the pieces run out, the rest goes in one send.
bool FakeRouter::play_body(const ScriptedReply& reply,
                           const std::function<bool(std::string_view)>& send) {
  // close_after should not exceed the body's length. At 0 the loop is skipped, so the client gets
  // the head and nothing more.
  const size_t limit = reply.close_after.value_or(reply.body.size());
  size_t sent = 0;
  size_t piece_index = 0;
  while (sent < limit) {
    size_t n = limit - sent;
    Millis pause_after{0};
    if (piece_index < reply.pieces.size()) {
      // A piece of 0 bytes sends nothing but still pauses, which gives silence between the head
      // and the first byte.
      n = std::min(n, reply.pieces[piece_index].bytes);
      pause_after = reply.pieces[piece_index].pause_after;
      ++piece_index;
    }
    if (!send(std::string_view(reply.body).substr(sent, n))) return false;
    sent += n;
    if (sent < limit && !pause(pause_after)) return false;
  }
  return true;
}

bool FakeRouter::write_all(Conn& conn, std::string_view bytes) { return conn.write_all(bytes); }

ScriptedReply FakeRouter::take_reply(RecordedRequest request) {
  ScriptedReply reply;
  {
    // Recording the request and taking its reply under one lock keeps the two in step when several
    // connections ask at once.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (script_.empty()) {
      reply = ScriptedReply::with_status(599, "no scripted reply");
    } else {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  changed_.notify_all();
  return reply;
}

// Runs one connection from handshake to close. Each way out goes through finish, which alone
// releases the TLS object and the descriptor.
void FakeRouter::serve(int fd) {
  std::string buffer;
  Conn conn;
  conn.fd = fd;
  auto finish = [&] {
    if (conn.ssl) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
      conn.ssl = nullptr;
    }
    // Removed from the list and closed under one lock, so the destructor cannot shut down a number
    // that already belongs to another socket.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (tls_) {
    conn.ssl = SSL_new(as_ctx(tls_));
    if (!conn.ssl || SSL_set_fd(conn.ssl, fd) != 1 || SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      return finish();
    }
  }
  if (conn.ssl && options_.http2) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(conn.ssl, &protocol, &length);
    // The protocol name has no terminating zero, hence the length check. A length of 0 means
    // nothing was negotiated, and the connection goes on as HTTP/1.1.
    if (length == 2 && protocol[0] == 'h' && protocol[1] == '2') {
      serve_http2(conn);
      return finish();
    }
  }
  // Adds one read's worth of bytes to `buffer`; false means the connection ended or the router is
  // stopping. With slow reads the pause comes before each read, the first one included.
  auto fill = [&]() {
    char chunk[16384];
    size_t want = sizeof chunk;
    if (options_.slow_read_step > 0) {
      want = std::min(want, options_.slow_read_step);
      if (!pause(options_.slow_read_pause)) return false;
    }
    const size_t n = conn.receive(chunk, want);
    if (n == 0) return false;
    buffer.append(chunk, n);
    return true;
  };
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // A client that closes a kept-alive connection between two requests ends the thread here.
      if (!fill()) return finish();
    }
    RecordedRequest request;
    const std::string head = buffer.substr(0, head_end);
    // The 4 is the blank line's "\r\n\r\n". Whatever follows stays in `buffer` as the start of the
    // body or of the next request.
    buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from
    // position 4.
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    if (sp2 != std::string::npos) request.version = first.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      // The last header line has no line end, since the head was cut before it; `pos` then passes
      // the end and the loop stops.
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    // Without a Content-Length the request is recorded with an empty body.
    size_t length = 0;
    if (const std::string* cl = request.header("Content-Length")) length = std::stoul(*cl);
    while (buffer.size() < length) {
      if (!fill()) return finish();
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    ScriptedReply reply = take_reply(std::move(request));

    // The request is already recorded, so wait_for_requests can return while the client still
    // waits for the head.
    if (!pause(reply.head_delay)) return finish();
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    switch (reply.framing) {
      case Framing::content_length:
        // The full body length is announced even when close_after will cut the body, which is how
        // the client can tell that the reply was truncated.
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        break;
      case Framing::chunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::close:
        out += "Connection: close\r\n";
        break;
    }
    out += "\r\n";
    if (!write_all(conn, out)) return finish();

    auto send_piece = [&](std::string_view piece) {
      // An empty chunk would read as "0", the end of a chunked body, so a piece of 0 bytes must
      // write nothing.
      if (piece.empty()) return true;
      if (reply.framing == Framing::chunked) {
        return write_all(conn, hex(piece.size()) + "\r\n") && write_all(conn, piece) &&
               write_all(conn, "\r\n");
      }
      return write_all(conn, piece);
    };
    if (!play_body(reply, send_piece) || !pause(reply.hold_before_end)) return finish();
    // Returning before the final chunk leaves a cut chunked body visibly unfinished. With
    // Framing::close the end of the connection is the end of the body.
    if (reply.close_after || reply.framing == Framing::close) return finish();
    if (reply.framing == Framing::chunked && !write_all(conn, "0\r\n\r\n")) return finish();
  }
}

// ---- HTTP/2 -------------------------------------------------------------------
//
// One connection, served by nghttp2 on this thread: requests are answered one
// at a time in the order they end, each with its scripted reply's pieces and
// pauses; a reply cut off drops the whole connection, as a router's crash
// would.

namespace {

// The callbacks fill `request` as frames arrive; serve_http2 puts reply bytes in `pending`, and
// read_pending drains them into DATA frames.
struct Http2Stream {
  RecordedRequest request;
  std::string pending;  // body bytes scripted but not yet framed
  bool ended = false;   // the last byte is in `pending`
  // Set when nghttp2 has taken the end of the body, which can be later than `ended` if the
  // client's window is shut.
  bool end_sent = false;
};

struct Http2Connection {
  // A map keeps an element's address while others come and go; nghttp2 and serve_http2 both hold
  // pointers to the stream being answered.
  std::map<int32_t, Http2Stream> streams;
  std::deque<int32_t> complete;  // requests received whole, not yet answered
  // 0 stands for none, as no request stream has that id.
  int32_t answering = 0;         // kept until its answer is written, even once closed
};

Http2Connection& of(void* data) { return *static_cast<Http2Connection*>(data); }

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* data) {
  // Only the headers that open a request create an entry; the other callbacks look streams up and
  // ignore ids they do not find.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    of(data).streams[frame->hd.stream_id].request.version = "HTTP/2";
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* data) {
  auto found = of(data).streams.find(frame->hd.stream_id);
  if (found == of(data).streams.end()) return 0;
  RecordedRequest& request = found->second.request;
  const std::string key(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":method") {
    request.method = std::move(text);
  } else if (key == ":path") {
    request.path = std::move(text);
  } else if (key.empty() || key[0] != ':') {
    // Other pseudo-headers, such as :scheme and :authority, are dropped, so the list holds regular
    // fields only.
    request.headers.emplace_back(key, std::move(text));
  }
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* bytes, size_t length,
                  void* data) {
  auto found = of(data).streams.find(stream_id);
  if (found != of(data).streams.end())
    found->second.request.body.append(reinterpret_cast<const char*>(bytes), length);
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* data) {
  // The end flag sits on HEADERS for a request without a body and on DATA for one with a body, so
  // both types are checked.
  const bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
  if (request_part && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      of(data).streams.count(frame->hd.stream_id)) {
    of(data).complete.push_back(frame->hd.stream_id);
  }
  return 0;
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* data) {
  // serve_http2 still holds a reference to the stream it is answering and erases it itself. Others
  // go at once, and an id left behind in `complete` is skipped there.
  if (stream_id != of(data).answering) of(data).streams.erase(stream_id);
  return 0;
}

// nghttp2 calls this when it has room for up to `length` body bytes. It hands over what is
// pending, and flags the end once the last byte is gone, possibly with an empty frame.
ssize_t read_pending(nghttp2_session*, int32_t, uint8_t* out, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  const size_t n = std::min(length, stream.pending.size());
  std::copy_n(stream.pending.data(), n, out);
  stream.pending.erase(0, n);
  if (stream.pending.empty() && stream.ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.end_sent = true;
  } else if (n == 0) {
    // Nothing to send yet: nghttp2 stops asking for this stream until nghttp2_session_resume_data
    // is called.
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// The result points into both strings without copying them, so they must outlive its use.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// nghttp2 does no socket work here: `receive` feeds it bytes, which runs the callbacks above, and
// `flush` writes out whatever it has queued. Returning at any point drops the connection, since
// serve then closes it.
void FakeRouter::serve_http2(Conn& conn) {
  Http2Connection state;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_server_new(&session, callbacks, &state);
  // The session keeps its own copy of the callbacks, so the set can go whether or not the session
  // was made.
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return;
  // Frees the session on every return below. Declared after `state`, it is destroyed first, while
  // the callbacks' data still exists.
  struct Ending {
    nghttp2_session* session;
    ~Ending() { nghttp2_session_del(session); }
  } ending{session};

  auto flush = [&] {
    for (;;) {
      const uint8_t* bytes = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &bytes);
      if (n < 0) return false;
      if (n == 0) return true;
      // The bytes belong to the session and last only until the next mem_send, so they are written
      // before asking for more.
      if (!write_all(conn, std::string_view(reinterpret_cast<const char*>(bytes),
                                            static_cast<size_t>(n)))) {
        return false;
      }
    }
  };
  auto receive = [&] {
    char chunk[16384];
    size_t want = sizeof chunk;
    if (options_.slow_read_step > 0) {
      want = std::min(want, options_.slow_read_step);
      if (!pause(options_.slow_read_pause)) return false;
    }
    const size_t n = conn.receive(chunk, want);
    if (n == 0) return false;
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(chunk), n) < 0)
      return false;
    // Incoming frames can call for an answer or open the client's window, so what is now ready
    // goes out at once.
    return flush();
  };

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) != 0 || !flush()) return;
  for (;;) {
    if (state.complete.empty()) {
      if (!receive()) return;
      continue;
    }
    const int32_t id = state.complete.front();
    state.complete.pop_front();
    auto found = state.streams.find(id);
    // The client closed this stream before its turn. Its request is not recorded and uses up no
    // scripted reply.
    if (found == state.streams.end()) continue;
    Http2Stream& stream = found->second;
    // Set before any further frames are read, so that a reset in the middle of the answer does not
    // free `stream`.
    state.answering = id;
    ScriptedReply reply = take_reply(stream.request);
    if (!pause(reply.head_delay)) return;

    // Header names are lower case on this wire.
    std::vector<std::pair<std::string, std::string>> fields{
        {":status", std::to_string(reply.status)}};
    for (const auto& [name, value] : reply.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.emplace_back(std::move(lower), value);
    }
    // HTTP/2 marks the end of a body in its own frames and forbids Transfer-Encoding and
    // Connection, so the other framings add no header.
    if (reply.framing == Framing::content_length) {
      fields.emplace_back("content-length", std::to_string(reply.body.size()));
    }
    std::vector<nghttp2_nv> nva;
    // Done once `fields` is complete, because growing it would move the strings that these entries
    // point into.
    for (const auto& [name, value] : fields) nva.push_back(header(name, value));
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = read_pending;
    // Nothing is pending yet, so read_pending defers and the head goes out alone, ahead of the
    // first piece.
    if (nghttp2_submit_response(session, id, nva.data(), nva.size(), &provider) != 0 || !flush())
      return;

    // Each piece goes out before the pause after it, however long the
    // client's window takes to open.
    auto send = [&](std::string_view bytes, bool last) {
      stream.pending.append(bytes);
      stream.ended = last;
      nghttp2_session_resume_data(session, id);
      if (!flush()) return false;
      // Bytes left over mean the client's window is full. With the default window of 65535, a
      // 100000-byte piece leaves 34465 waiting until `receive` reads a window update and its flush
      // sends more.
      while (!stream.pending.empty() || (last && !stream.end_sent)) {
        if (!receive()) return false;
      }
      return true;
    };
    if (!play_body(reply, [&](std::string_view piece) { return send(piece, false); })) return;
    // After a cut the stream gets no end flag; the client just sees the connection drop.
    if (reply.close_after || !pause(reply.hold_before_end)) return;
    // No bytes, only the end: read_pending finds nothing pending with `ended` set and closes the
    // body.
    if (!send({}, true)) return;
    state.answering = 0;
    // The close callback may have run already and left the entry in place, so it is removed here,
    // after the last use of `stream`.
    state.streams.erase(id);
    if (reply.framing == Framing::close) {
      // A server going away says so and then reads on until the client
      // hangs up: bytes left unread would reset the connection, and the
      // client could lose the GOAWAY that tells it to ask again elsewhere.
      if (reply.goaway_after_next_request) {
        // The next request is read whole but not taken from `complete`, so it is neither recorded
        // nor given a scripted reply.
        while (state.complete.empty()) {
          if (!receive()) return;
        }
      }
      // Names `id` as the last stream handled, which tells the client that a request with a higher
      // id was not processed and may be sent again.
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
      while (flush() && receive()) {
      }
      return;
    }
  }
}

}  // namespace qm::testing
