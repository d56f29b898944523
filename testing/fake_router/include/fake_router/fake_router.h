// A fake of the maker's router for tests: an HTTP/1.1 server on 127.0.0.1
// (an ephemeral port), over plain TCP or over TLS with a certificate from a
// test authority made when the router starts (and HTTP/2 there when asked), that answers each
// request with the next scripted reply and records every request as it came: method, path, headers
// in order and the body bytes. Replies can be slowed, split, cut off or left hanging so that the
// client's time limits and the reply reader's failure paths can be driven over a real socket.
//
// Thread-safe: tests script and inspect it while its threads serve.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

using Millis = std::chrono::milliseconds;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string version;  // "HTTP/1.1" as its request line says, or "HTTP/2"
  HeaderList headers;   // as sent, in order
  std::string body;
  // The first header of that name, ASCII case ignored.
  const std::string* header(std::string_view name) const;
  // The header names in the order sent.
  std::vector<std::string> header_names() const;
};

// How the body is delimited on the wire.
enum class Framing { content_length, chunked, close };

// A piece of the body: its length, then a pause before the next piece.
struct Piece {
  size_t bytes = 0;
  Millis pause_after{0};
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers;  // besides the framing headers
  std::string body;
  Framing framing = Framing::content_length;
  std::vector<Piece> pieces;          // the rest of the body follows the last piece
  Millis head_delay{0};               // silence before the response head
  std::optional<size_t> close_after;  // drop the connection after this many body bytes
  Millis hold_before_end{0};          // silence after the last byte, before the end
  // HTTP/2 with Framing::close: the GOAWAY goes out only once the client's
  // next request has arrived on this connection, which is left unanswered,
  // as with a server that starts shutting down between two requests.
  bool goaway_after_next_request = false;

  // An event-stream body as Bedrock's reply through the router: status 200,
  // chunked, with the router's request id when one is given.
  static ScriptedReply event_stream(std::string frames,
                                    std::optional<std::string> request_id = std::nullopt);
  // Any status with a body and headers.
  static ScriptedReply with_status(int status, std::string body = {}, HeaderList headers = {});
  // Splits the body into pieces of `size` bytes with `pause` between them.
  ScriptedReply& split_every(size_t size, Millis pause = Millis(0));
};

struct FakeRouterOptions {
  // Serve https: a certificate for 127.0.0.1 signed by a fresh test
  // authority (ca_pem()), offering HTTP/1.1 by ALPN.
  bool tls = false;
  // With tls: offer HTTP/2 first, as the real router does; a client that
  // takes it gets every header name in lower case and no chunked framing.
  bool http2 = false;
  // Reads request bodies this many bytes at a time with a pause after each
  // (0: as fast as they come), behind a small receive buffer, so that a
  // large upload takes visible time.
  size_t slow_read_step = 0;
  Millis slow_read_pause{0};
};

// The wires a client may reach the router over, for tests that run on each:
// http on the loopback, https with HTTP/1.1, and https where the router
// offers HTTP/2, which libcurl takes.
enum class Wire { http, https, http2 };
FakeRouterOptions options_for(Wire wire);
// "Http", "Https" or "Http2", for test names.
std::string wire_name(Wire wire);

class FakeRouter {
 public:
  explicit FakeRouter(FakeRouterOptions options = {});
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." when serving TLS.
  std::string base_url() const;
  // The test authority's certificate (PEM) a client must trust; empty
  // without TLS.
  const std::string& ca_pem() const { return ca_pem_; }
  uint16_t port() const { return port_; }

  // Queues the reply to the next request that has none yet. A request that
  // finds the queue empty gets a 599 with the body "no scripted reply".
  void push(ScriptedReply reply);
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits (up to `limit`) until `n` requests have arrived.
  bool wait_for_requests(size_t n, Millis limit = Millis(5000)) const;

 private:
  void accept_loop();
  void serve(int fd);
  ScriptedReply take_reply(RecordedRequest request);
  bool pause(Millis how_long);  // false when the router is shutting down
  // The scripted body through `send`, piece by piece with each piece's pause
  // (none after the last byte), up to close_after when set; false as soon
  // as a send fails or the router stops. Both wire versions play it.
  bool play_body(const ScriptedReply& reply, const std::function<bool(std::string_view)>& send);
  struct Conn;
  void serve_http2(Conn& conn);
  bool write_all(Conn& conn, std::string_view bytes);

  FakeRouterOptions options_;
  std::string ca_pem_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::testing
