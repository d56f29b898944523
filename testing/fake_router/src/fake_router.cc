#include "fake_router/fake_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "base/ascii.h"

namespace qm::testing {

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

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
  if (options_.slow_read_step > 0) {
    int small = 8192;  // inherited by accepted sockets; keeps the window small
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake router: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRouter::~FakeRouter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeRouter::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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

bool FakeRouter::wait_for_requests(size_t n, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeRouter::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0) {
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeRouter::pause(Millis how_long) {
  if (how_long.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, how_long, [&] { return stopping_; });
}

bool FakeRouter::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeRouter::serve(int fd) {
  std::string buffer;
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  auto fill = [&]() {
    char chunk[16384];
    size_t want = sizeof chunk;
    if (options_.slow_read_step > 0) {
      want = std::min(want, options_.slow_read_step);
      if (!pause(options_.slow_read_pause)) return false;
    }
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return finish();
    }
    RecordedRequest request;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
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
    size_t length = 0;
    if (const std::string* cl = request.header("Content-Length")) length = std::stoul(*cl);
    while (buffer.size() < length) {
      if (!fill()) return finish();
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    ScriptedReply reply;
    {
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

    if (!pause(reply.head_delay)) return finish();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    switch (reply.framing) {
      case Framing::content_length:
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        break;
      case Framing::chunked: out += "Transfer-Encoding: chunked\r\n"; break;
      case Framing::close: out += "Connection: close\r\n"; break;
    }
    out += "\r\n";
    if (!write_all(fd, out)) return finish();

    const size_t limit = reply.close_after.value_or(reply.body.size());
    auto send_piece = [&](std::string_view piece) {
      if (piece.empty()) return true;
      if (reply.framing == Framing::chunked) {
        return write_all(fd, hex(piece.size()) + "\r\n") && write_all(fd, piece) &&
               write_all(fd, "\r\n");
      }
      return write_all(fd, piece);
    };
    size_t sent = 0;
    size_t piece_index = 0;
    bool ok = true;
    while (ok && sent < limit) {
      size_t n = limit - sent;
      Millis pause_after{0};
      if (piece_index < reply.pieces.size()) {
        n = std::min(n, reply.pieces[piece_index].bytes);
        pause_after = reply.pieces[piece_index].pause_after;
        ++piece_index;
      }
      ok = send_piece(std::string_view(reply.body).substr(sent, n));
      sent += n;
      if (ok && sent < limit) ok = pause(pause_after);
    }
    if (!ok || !pause(reply.hold_before_end)) return finish();
    if (reply.close_after || reply.framing == Framing::close) return finish();
    if (reply.framing == Framing::chunked && !write_all(fd, "0\r\n\r\n")) return finish();
  }
}

}  // namespace qm::testing
