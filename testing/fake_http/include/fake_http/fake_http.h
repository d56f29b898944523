// The core of the fakes of outside services: an HTTP/1.1 server over TLS on
// 127.0.0.1 (an ephemeral port), with a certificate signed by the test
// authority of this process (ca_pem()). Requests are routed by method and
// path to handlers that keep their own state; every request is recorded as
// it came. Any route can be given a fault, so that what a client does with
// a refusal, an expired token, a broken or endless reply can be driven over
// a real socket. Each service family's fake builds on this one.
//
// Thread-safe: tests add routes, faults and read the record while the
// server's threads serve. Every thread is joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fake_http/test_authority.h"

namespace qm::testing {

using Millis = std::chrono::milliseconds;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as the request line gave it
  std::string path;    // the target before "?"
  Pairs query;         // decoded, in order
  Pairs headers;       // as sent, in order
  std::string body;
  size_t in_flight = 0;  // requests being served when this one arrived, itself included

  // The first header of that name, ASCII case ignored.
  const std::string* header(std::string_view name) const;
  // The first query value of that name.
  const std::string* query_value(std::string_view name) const;
  // The token of an "Authorization: Bearer" header, when there is one.
  std::optional<std::string> bearer() const;
};

struct FakeReply {
  int status = 200;
  Pairs headers;  // besides Content-Length
  std::string body;
  // When not empty: sent with chunked framing, one piece per chunk, in
  // place of `body`, for a reply that arrives bit by bit.
  std::vector<std::string> chunks;
  // After the chunks: the stream stays open, nothing more sent, until the
  // client goes away or the server stops.
  bool hold_open = false;
  // A pause before each chunk after the first: a body that arrives slowly,
  // in pieces the client reads one by one.
  Millis chunk_interval{0};
  // When set: this Content-Length is announced whatever the body's size,
  // and the connection is closed after the body.
  std::optional<size_t> announced_length;

  static FakeReply json(const Json& value, int status = 200);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

enum class FaultKind {
  too_many_requests,  // 429 with Retry-After: `retry_after` seconds
  server_error,       // `status` (a 5xx) with a short JSON body
  cut_off,            // the full Content-Length announced, half the body sent, then closed
  endless,            // the head, then one byte every `interval` until the client goes
  huge,               // a body of `bytes` bytes, streamed, never held whole
  malformed_json,     // 200 with a JSON body that breaks off
  delay_head,         // the route's own reply after `delay`
  answer_dropped,     // the route's handler runs (its write is applied), then the
                      // connection is closed without an answer
};

struct Fault {
  FaultKind kind = FaultKind::server_error;
  int status = 500;
  int retry_after = 1;
  Millis interval{50};
  Millis delay{0};
  size_t bytes = 0;
  bool announce_length = true;  // huge: with a Content-Length
  // huge: a Content-Length of this many bytes beside chunked framing, which
  // a client must follow instead: a length that lies.
  std::optional<size_t> claimed_length;
  int times = 1;  // how many requests it hits; negative: every one
};

// How a list is split into pages.
struct Paging {
  size_t page_size = 10;
  std::string items_key = "items";
  // A next-page token under this member, read back from the query pair
  // `token_param`...
  std::string token_key = "nextPageToken";
  std::string token_param = "pageToken";
  // ...or, when set, a whole next-page address under this member, made of
  // this base and the request's path with `token_param` in its query.
  std::optional<std::string> next_link_key;
  std::string link_base;
};

// The page of `items` that the request asks for (the first without a
// token; an unknown token gives 400).
FakeReply paged_reply(const FakeRequest& request, const std::vector<Json>& items,
                      const Paging& paging);

// The certificates of this process's test authority, made on first use.
const TestCertificates& shared_test_certificates();

class FakeHttp {
 public:
  struct Options {
    bool tls = true;  // false: plain http, for the tests of what goes out in the clear
    // Names besides 127.0.0.1 and localhost that the certificate covers, for
    // a client that reaches the server under a name of its own.
    std::vector<std::string> server_names;
    // The loopback number it listens on (another than 127.0.0.1 stands for
    // an address that is this computer's but not one a sign-in accepts).
    std::string address = "127.0.0.1";
    // When set: the server's certificate is valid only then, as a server
    // looks to a computer whose clock is wrong.
    std::optional<Validity> validity;
  };
  FakeHttp();
  explicit FakeHttp(Options options);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // "https://127.0.0.1:<port>" ("http://..." without TLS).
  std::string base_url() const;
  uint16_t port() const { return port_; }
  // The authority's certificate (PEM) a client must trust.
  const std::string& ca_pem() const;

  // The handler of `method` `path` (replacing an earlier one). A request
  // without a route gets 404 with a JSON body naming it.
  void route(std::string method, std::string path, FakeHandler handler);
  // The handler of every `method` request whose path begins with `prefix`
  // and has no route of its own (the longest such prefix wins). A fault
  // given for `prefix` + "*" hits all of them; one for a whole path, that
  // path alone.
  void route_prefix(std::string method, std::string prefix, FakeHandler handler);
  // A fault for the next requests of that route.
  void fault(const std::string& method, const std::string& path, Fault fault);
  // Requests bearing this access token get 401 on every route.
  void expire_token(std::string token);

  std::vector<FakeRequest> requests() const;
  size_t request_count() const;
  // Requests made to `path`.
  size_t count(const std::string& path) const;
  // The most requests that were ever being served at once.
  size_t most_in_flight() const;
  // How many connections have been accepted.
  size_t connections() const;
  // Waits until `n` requests have arrived; false when the server stopped.
  bool wait_for_requests(size_t n, Millis limit = Millis(10000)) const;

 private:
  struct Conn;
  void accept_loop();
  void serve(int fd);
  bool serve_one(Conn& conn, std::string& buffer);
  bool write_all(Conn& conn, std::string_view bytes);
  bool pause(Millis how_long);  // false when stopping
  std::optional<Fault> take_fault(const std::string& key);

  Options options_;
  void* tls_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, FakeHandler> routes_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::set<std::string> expired_;
  std::vector<FakeRequest> requests_;
  // Requests by path, counted as they arrive: a count asked for between
  // requests never walks the whole record under the lock.
  std::map<std::string, size_t, std::less<>> path_counts_;
  size_t in_flight_ = 0;
  size_t most_in_flight_ = 0;
  size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::testing
