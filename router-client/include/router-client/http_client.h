// A small blocking HTTP client over libcurl (OpenSSL): the one client of the
// program, for the maker's router, every connector and the MCP client. Its time limits are its own
// timers, not curl's: how long connecting may take, how long the server may stay silent (waiting
// for the response head and between any two reads of the body), and how long a whole request may
// take. Each limit is optional. The silence limit counts a request body still leaving (a slow
// upload) as activity.
//
// An HttpClient is shared: any number of threads may send through it at once,
// and connections are reused across requests, never by two at once. An HttpResponse belongs to the
// thread that reads it. Every wait wakes on its CancellationToken.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"

namespace qm::router {

using Millis = std::chrono::milliseconds;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Response headers in the order received.
struct HttpHeaders {
  std::vector<HttpHeader> list;
  // The value of the first header of that name (ASCII case ignored), or
  // nullptr.
  const std::string* first(std::string_view name) const;
};

// Where a request failed: before anything went out (the address does not
// parse, or may not be used), while connecting, or after connecting. Only a
// failure in the exchange may have left the request with the server, so only
// there can a repeat do something twice.
enum class HttpStage { build, connect, exchange };

struct HttpFailure {
  HttpStage stage = HttpStage::exchange;
  bool timed_out = false;  // one of the client's limits ran out
  bool cancelled = false;  // the caller's token was cancelled
  bool too_large = false;  // a body was longer than its reader's limit
  // The server's certificate could not be checked; `certificate_dates`: it
  // was refused for its dates, which a wrong clock on this computer causes.
  bool certificate = false;
  bool certificate_dates = false;
  std::string message;
  std::vector<std::string> causes;
  std::string url;  // the request's address; not part of text()
  // What the HTTP library itself said, for a developer's eyes; never part
  // of text(), as it names the library's internals, not what to do.
  std::string library_detail;

  // The message followed by each cause after ": ".
  std::string text() const;
  // False when nothing of the request can have reached the server.
  bool may_have_gone_out() const { return stage == HttpStage::exchange; }
};

struct BodyEnd {};
// One step of reading a body: a chunk of bytes (never empty), the end, or a
// failure; nothing is read after the end or a failure.
using BodyRead = std::variant<std::string, BodyEnd, HttpFailure>;

// A response body read chunk by chunk as it arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next chunk, the end or a failure; waits at most until `until` when
  // one is given (then a failure with timed_out set).
  virtual BodyRead read_until(const CancellationToken& stop,
                              std::optional<std::chrono::steady_clock::time_point> until) = 0;
  BodyRead read(const CancellationToken& stop) { return read_until(stop, std::nullopt); }
};

// Reads a body to its end; the failure of the first read that fails, or,
// once more than `limit` bytes have come, a failure with too_large set
// ("the reply is larger than N KiB") and nothing more read.
Result<std::string, HttpFailure> read_all(BodyReader& body, const CancellationToken& stop,
                                          size_t limit);

// "N KiB" or "N MiB" for a limit in bytes, as failures word it.
std::string size_text(size_t bytes);

struct KeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
};

struct HttpSettings {
  std::optional<Millis> connect_timeout;
  std::optional<Millis> read_timeout;   // silence limit, restarted by every byte in or out
  std::optional<Millis> total_timeout;  // the whole request, body included
  std::optional<KeepAlive> keep_alive;
  // Certificates (PEM) trusted in place of the system's: a test's own
  // authority. Peers and host names are verified either way. Text that
  // holds no readable certificate leaves the client unusable: each request
  // then fails before anything goes out.
  std::optional<std::string> trusted_roots_pem;
  // Set when the trust store could not be read (the reason): each request
  // fails before anything goes out, instead of trusting something else.
  std::optional<std::string> trust_problem;
  // Redirects followed before the last answer is given back as it is; 0
  // gives every redirect back to the caller.
  int max_redirects = 0;
  // How long a connection may sit idle and still be reused.
  std::optional<std::chrono::seconds> idle_connection_limit;
};

// "429 Too Many Requests": the number and its standard reason phrase, or
// "<unknown status code>" for a number without one.
std::string status_text(int status);

enum class HttpMethod { get, post, put, patch, delete_ };
std::string_view method_name(HttpMethod method);

// A request body pulled piece by piece while it is sent.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `capacity` bytes into `out`: how many (0 at the end), or the
  // reason the body cannot go on.
  virtual Result<size_t, std::string> read(char* out, size_t capacity) = 0;
  // The whole length when it is known up front; none sends it chunked.
  virtual std::optional<uint64_t> size() const { return std::nullopt; }
};

struct HttpRequest {
  std::string url;
  HttpMethod method = HttpMethod::get;
  std::vector<HttpHeader> headers;  // sent in this order
  // The body: `body_source` when given, else `body`. A request other than a
  // GET always has one, zero bytes long when nothing is given.
  std::string body;
  BodySource* body_source = nullptr;  // borrowed until the response is gone
  // Headers besides Authorization, Proxy-Authorization, Cookie and any
  // header whose value is a bearer token that carry a secret: none of them
  // goes to another origin on a redirect.
  std::vector<std::string> credential_headers;
  // The body carries a secret (a refresh token): as a bearer token, it is
  // sent only over https or to this computer.
  bool body_is_secret = false;
  // Open a connection of its own instead of reusing an idle one. Such a
  // request is never sent twice: on a reused connection that closes before
  // any answer, libcurl sends the request again by itself, which a write
  // that must happen at most once cannot allow.
  bool fresh_connection = false;
};

class HttpResponse;

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return settings_; }

  // Sends the request with its own method and waits for the final response
  // head; the body is left unread in the response. Redirects are followed
  // as the settings allow. Fails with the stage it failed in.
  Result<std::unique_ptr<HttpResponse>, HttpFailure> send(const HttpRequest& request,
                                                          const CancellationToken& stop);
  // The same request sent as a POST whatever its method says.
  Result<std::unique_ptr<HttpResponse>, HttpFailure> post(const HttpRequest& request,
                                                          const CancellationToken& stop);

  // Whether the client has set up its connections yet: libcurl and its TLS
  // library are set up at a client's first request, not when it is made
  // (most of the program's clients are made at start, and some send
  // nothing for hours).
  bool set_up() const;

  struct Shared;

 private:
  // The connection pool, made at the first request.
  std::shared_ptr<Shared> pool();
  // One exchange with one address, no redirect followed.
  Result<std::unique_ptr<HttpResponse>, HttpFailure> start(
      const std::string& url, HttpMethod method, const std::vector<HttpHeader>& headers,
      const std::string* body, BodySource* source, bool fresh, const CancellationToken& stop);

  HttpSettings settings_;
  std::optional<std::string> unusable_;  // why every request fails
  std::once_flag pool_once_;
  // The connection pool, kept alive by open responses; set once, by pool().
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> set_up_{false};
};

class HttpResponse final : public BodyReader {
 public:
  ~HttpResponse() override;
  int status() const;
  const HttpHeaders& headers() const;
  // The address that gave this response: the request's, or the last one a
  // redirect led to.
  const std::string& url() const;
  BodyRead read_until(const CancellationToken& stop,
                      std::optional<std::chrono::steady_clock::time_point> until) override;

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::router
