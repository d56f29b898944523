#include "router-client/http_client.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/url.h"
#include "curl_library.h"
#include "curl_sentence.h"

namespace qm::router {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr const char* kTlsSetupFailed = "the secure connection could not be set up";

// How many certificates the PEM text holds that OpenSSL can read.
int readable_certificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  return count;
}

bool host_is_this_computer(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The serialised host is dotted IPv4 when it is numeric at all.
  if (!host.starts_with("127.")) return false;
  return url::parse_host(host) == host;
}

bool value_is_bearer(std::string_view value) {
  return value.size() > 7 && ascii_iequals(value.substr(0, 7), "Bearer ");
}

bool is_credential_header(const HttpHeader& header, const std::vector<std::string>& extra) {
  if (ascii_iequals(header.name, "Authorization") ||
      ascii_iequals(header.name, "Proxy-Authorization") || ascii_iequals(header.name, "Cookie") ||
      value_is_bearer(header.value)) {
    return true;
  }
  for (const auto& name : extra) {
    if (ascii_iequals(header.name, name)) return true;
  }
  return false;
}

struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const url::Url& u) {
  if (!u.host) return std::nullopt;
  const auto port = u.port ? u.port : url::default_port(u.scheme);
  return Origin{u.scheme, *u.host, port.value_or(0)};
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string seconds_text(Millis limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::put:
      return "PUT";
    case HttpMethod::patch:
      return "PATCH";
    case HttpMethod::delete_:
      return "DELETE";
  }
  return "GET";
}

const std::string* HttpHeaders::first(std::string_view name) const {
  for (const auto& h : list) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string HttpFailure::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

std::string size_text(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string, HttpFailure> read_all(BodyReader& body, const CancellationToken& stop,
                                          size_t limit) {
  std::string out;
  for (;;) {
    BodyRead step = body.read(stop);
    if (auto* chunk = std::get_if<std::string>(&step)) {
      if (chunk->size() > limit - out.size()) {
        HttpFailure failure;
        failure.stage = HttpStage::exchange;
        failure.too_large = true;
        failure.message = "the reply is larger than " + size_text(limit);
        return Err(std::move(failure));
      }
      out += *chunk;
    } else if (std::holds_alternative<BodyEnd>(step)) {
      return out;
    } else {
      return Err(std::get<HttpFailure>(std::move(step)));
    }
  }
}

// What the requests of one client share. libcurl may not use one connection
// cache from several threads at once, so connections are not put in the
// share: each lane (a multi handle with its one easy handle) keeps its own
// cache, and a lane serves one request at a time. Lanes wait here between
// requests, so a later request reuses the connection a finished one left
// open. Name lookups and TLS sessions, which libcurl does share safely
// under the lock callbacks, are shared by all lanes.
struct HttpClient::Shared {
  struct Lane {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The lane's open connection, from its opening to its closing by libcurl.
    curl_socket_t socket = CURL_SOCKET_BAD;
  };
  static constexpr size_t kIdleLanes = 16;  // idle connections kept per client

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex lanes_mutex;
  std::vector<Lane*> idle;

  Shared() {
    share = curl().share_init();
    curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl().share_setopt(share, CURLSHOPT_USERDATA, this);
    curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  }
  ~Shared() {
    for (Lane* lane : idle) close_lane(lane);
    curl().share_cleanup(share);
  }

  // A lane of its own for one request: an idle one, or a new one (nullptr
  // when libcurl could not make one).
  Lane* take() {
    {
      std::lock_guard guard(lanes_mutex);
      if (!idle.empty()) {
        Lane* lane = idle.back();
        idle.pop_back();
        return lane;
      }
    }
    auto* lane = new Lane{curl().multi_init(), curl().easy_init()};
    if (!lane->multi || !lane->easy) {
      close_lane(lane);
      return nullptr;
    }
    return lane;
  }

  // Takes a lane back once its request is over and its easy handle is out of
  // the multi handle.
  void give_back(Lane* lane) {
    curl().easy_reset(lane->easy);
    {
      std::lock_guard guard(lanes_mutex);
      if (idle.size() < kIdleLanes) {
        idle.push_back(lane);
        return;
      }
    }
    close_lane(lane);
  }

  // The multi handle goes first: closing its connections calls on_close.
  static void close_lane(Lane* lane) {
    if (lane->multi) curl().multi_cleanup(lane->multi);
    if (lane->easy) curl().easy_cleanup(lane->easy);
    delete lane;
  }

  static int on_close(void* self, curl_socket_t fd) {
    auto* lane = static_cast<Lane*>(self);
    if (lane->socket == fd) lane->socket = CURL_SOCKET_BAD;
    return ::close(fd);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
};

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Shared> pool;  // outlives the lane in use
  HttpClient::Shared::Lane* lane = nullptr;
  HttpSettings settings;
  std::string url;
  std::string body;                         // curl reads the POST body from here
  BodySource* source = nullptr;             // or pulls it from here
  std::optional<std::string> source_error;  // why the source stopped
  CURL* easy = nullptr;                     // the lane's
  CURLM* multi = nullptr;                   // the lane's
  bool added = false;                       // easy is in multi
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  int status = 0;
  HttpHeaders headers;
  bool head_done = false;
  bool connected = false;
  bool finished = false;  // curl reported the transfer done
  CURLcode result = CURLE_OK;
  std::optional<HttpFailure> failure;       // ours or curl's, once ended
  std::string pending;                      // body bytes not yet handed out
  bool paused = false;                      // libcurl holds the rest until pending is taken
  std::optional<HttpFailure> deadline_hit;  // the last pump ran into the caller's deadline
  Clock::time_point started, last_activity;

  curl_off_t uploaded = 0;  // request bytes handed to the socket so far
  int unsent = -1;          // bytes the socket had not yet delivered, when last looked at

  ~Impl() {
    if (added) curl().multi_remove_handle(multi, easy);
    if (lane) pool->give_back(lane);
    if (header_list) curl().slist_free_all(header_list);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t n = size * count;
    impl->last_activity = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      impl->headers.list.clear();
      impl->status = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos && space + 4 <= line.size()) {
        const auto code = line.substr(space + 1, 3);
        int status = 0;
        for (char c : code) status = status * 10 + (c - '0');
        impl->status = status;
      }
      return n;
    }
    const auto trimmed = trim_ows(line);
    if (trimmed.empty()) {
      if (impl->status >= 200) impl->head_done = true;
      return n;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
      impl->headers.list.push_back(
          {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return n;
  }

  // One perform may read many socket buffers from a fast server: past this
  // much unread, the transfer pauses until the reader has taken it, so a
  // large body is never held twice over.
  static constexpr size_t kPendingCap = 256 * 1024;

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->last_activity = Clock::now();
    if (impl->pending.size() >= kPendingCap) {
      impl->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    impl->pending.append(data, size * count);
    return size * count;
  }

  static size_t on_read(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto got = impl->source->read(data, size * count);
    if (!got) {
      impl->source_error = std::move(got).error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * count);
  }

  static int on_connected(void* self, char*, char*, int, int) {
    auto* impl = static_cast<Impl*>(self);
    impl->connected = true;
    impl->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // A slow upload of a large request is the server reading, not silence:
  // every byte sent restarts the silence limit as every byte received does.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* impl = static_cast<Impl*>(self);
    if (ulnow != impl->uploaded) {
      impl->uploaded = ulnow;
      impl->last_activity = Clock::now();
    }
    return 0;
  }

  // Bytes handed to the socket still leave it after the last one is written:
  // a send queue that shrank since the last look is the server reading.
  bool upload_moved() {
    const curl_socket_t fd = lane->socket;
    if (fd == CURL_SOCKET_BAD) return false;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    const bool moved = unsent < 0 || queued < unsent;
    unsent = queued;
    return moved;
  }

  static int on_socket(void* self, curl_socket_t fd, curlsocktype purpose) {
    auto* impl = static_cast<Impl*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN) impl->lane->socket = fd;
    if (purpose == CURLSOCKTYPE_IPCXN && impl->settings.keep_alive) {
      int probes = impl->settings.keep_alive->probes;
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
    return CURL_SOCKOPT_OK;
  }

  // libcurl fails a request sent on a reused HTTP/2 connection when the
  // server's GOAWAY then names an earlier stream as the last it takes up,
  // instead of asking again as it does for a refused stream. Such a request
  // was never taken up, so it may go out once more on a connection of its
  // own; so may one whose reused connection closed before any answer came,
  // the case libcurl itself asks again on HTTP/1.1.
  bool unanswered_on_reused_connection() const {
    if (result != CURLE_HTTP2 || status != 0 || head_done || !pending.empty()) return false;
    long connects = -1;
    return curl().easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
  }

  // Starts the same request again on a new connection; false when libcurl
  // would not take it back.
  bool ask_again_on_new_connection() {
    curl().multi_remove_handle(multi, easy);
    added = false;
    curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    failure.reset();
    finished = false;
    result = CURLE_OK;
    connected = false;
    headers.list.clear();
    uploaded = 0;
    unsent = -1;
    error_buffer[0] = '\0';
    last_activity = Clock::now();
    if (curl().multi_add_handle(multi, easy) != CURLM_OK) return false;
    added = true;
    return true;
  }

  HttpFailure make_failure(HttpStage stage, std::string message, std::string cause = {}) const {
    HttpFailure f;
    f.stage = stage;
    f.message = std::move(message);
    if (!cause.empty()) f.causes.push_back(std::move(cause));
    f.url = url;
    return f;
  }

  HttpFailure curl_failure(CURLcode code) const {
    HttpStage stage = connected ? HttpStage::exchange : HttpStage::connect;
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
        code == CURLE_BAD_FUNCTION_ARGUMENT) {
      stage = HttpStage::build;
    }
    // libcurl's words are kept for whoever debugs, never put in the text.
    std::string detail = error_buffer.data();
    if (detail.empty()) detail = curl().easy_strerror(code);
    if (source_error) {
      return make_failure(HttpStage::exchange, "the request body could not be read", *source_error);
    }
    if (code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
        code == CURLE_SSL_ENGINE_INITFAILED) {
      // The trust store itself failed: nothing went out.
      HttpFailure f = make_failure(HttpStage::connect, kTlsSetupFailed);
      f.library_detail = std::move(detail);
      return f;
    }
    long verify_result = 0;
    if (curl().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result) != CURLE_OK) {
      verify_result = 0;
    }
    HttpFailure f = make_failure(stage, curl_sentence(code, verify_result));
    f.library_detail = std::move(detail);
    f.certificate = is_certificate_failure(code);
    f.certificate_dates = f.certificate && is_date_refusal(verify_result);
    f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return f;
  }

  // Drives the transfer until `ready` holds, the transfer ends, a limit runs
  // out or `stop` is cancelled. Answers false when the transfer ended in a
  // failure (stored in `failure`).
  template <class Ready>
  bool pump(Ready ready, const CancellationToken& stop,
            std::optional<Clock::time_point> until = std::nullopt) {
    if (failure) return false;
    OnCancel wake(stop, [this] { curl().multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = make_failure(connected ? HttpStage::exchange : HttpStage::connect,
                               "the request failed (code " + std::to_string(int(mc)) + ")");
        failure->library_detail = curl().multi_strerror(mc);
        return false;
      }
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready()) return true;
      if (finished) {
        if (result != CURLE_OK) {
          failure = curl_failure(result);
          return false;
        }
        return true;
      }
      if (stop.cancelled()) {
        failure = make_failure(connected ? HttpStage::exchange : HttpStage::connect,
                               "the request was cancelled");
        failure->cancelled = true;
        return false;
      }
      const auto now = Clock::now();
      Clock::time_point deadline = now + std::chrono::seconds(1);
      if (until) {
        // The caller's own deadline; the transfer stays usable.
        if (now >= *until) {
          HttpFailure late = make_failure(HttpStage::exchange, "the wait ran out");
          late.timed_out = true;
          deadline_hit = std::move(late);
          return false;
        }
        deadline = std::min(deadline, *until);
      }
      if (!connected && settings.connect_timeout) {
        const auto limit = started + *settings.connect_timeout;
        if (now >= limit) {
          failure = make_failure(
              HttpStage::connect, "the connection timed out",
              "connecting took longer than " + seconds_text(*settings.connect_timeout));
          failure->timed_out = true;
          return false;
        }
        deadline = std::min(deadline, limit);
      }
      if (connected && settings.read_timeout) {
        if (unsent != 0 && upload_moved()) last_activity = now;
        const auto limit = last_activity + *settings.read_timeout;
        if (now >= limit) {
          failure = make_failure(HttpStage::exchange, "the request timed out",
                                 "nothing arrived for " + seconds_text(*settings.read_timeout));
          failure->timed_out = true;
          return false;
        }
        deadline = std::min(deadline, limit);
        // While the request is still leaving, look at its progress often
        // enough to see it within the limit.
        if (unsent != 0)
          deadline = std::min(deadline, now + std::max(Millis(5), *settings.read_timeout / 4));
      }
      if (settings.total_timeout) {
        const auto limit = started + *settings.total_timeout;
        if (now >= limit) {
          failure = make_failure(connected ? HttpStage::exchange : HttpStage::connect,
                                 "the request timed out",
                                 "it took longer than " + seconds_text(*settings.total_timeout));
          failure->timed_out = true;
          return false;
        }
        deadline = std::min(deadline, limit);
      }
      const auto wait = std::chrono::duration_cast<Millis>(deadline - now).count() + 1;
      curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(settings) {
  if (settings_.trust_problem) {
    unusable_ = *settings_.trust_problem;
  } else if (settings_.trusted_roots_pem &&
             readable_certificates(*settings_.trusted_roots_pem) == 0) {
    unusable_ = "the trusted certificates could not be read";
  }
}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient::Shared> HttpClient::pool() {
  std::call_once(pool_once_, [this] {
    global_init();
    shared_ = std::make_shared<Shared>();
    set_up_ = true;
  });
  return shared_;
}

bool HttpClient::set_up() const { return set_up_; }

Result<std::unique_ptr<HttpResponse>, HttpFailure> HttpClient::post(const HttpRequest& request,
                                                                    const CancellationToken& stop) {
  if (request.method == HttpMethod::post) return send(request, stop);
  HttpRequest as_post = request;
  as_post.method = HttpMethod::post;
  return send(as_post, stop);
}

namespace {

HttpFailure build_failure(const std::string& url, std::string message, std::string cause = {}) {
  HttpFailure f;
  f.stage = HttpStage::build;
  f.message = std::move(message);
  if (!cause.empty()) f.causes.push_back(std::move(cause));
  f.url = url;
  return f;
}

}  // namespace

Result<std::unique_ptr<HttpResponse>, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                                    const CancellationToken& stop) {
  if (unusable_) return Err(build_failure(request.url, kTlsSetupFailed, *unusable_));
  std::string url = request.url;
  HttpMethod method = request.method;
  std::vector<HttpHeader> headers = request.headers;
  const std::string* body = &request.body;
  BodySource* source = request.body_source;
  static const std::string kNoBody;
  for (int hop = 0;; ++hop) {
    auto parsed = url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
        parsed->host->empty()) {
      return Err(build_failure(url, "the address is not a valid URL"));
    }
    // A secret never crosses the network in the clear.
    bool secret = request.body_is_secret && (body != &kNoBody || source);
    for (const auto& h : headers)
      secret = secret || is_credential_header(h, request.credential_headers);
    if (secret && parsed->scheme != "https" && !host_is_this_computer(*parsed->host)) {
      return Err(build_failure(url, "a credential is only sent over https",
                               "the address " + parsed->scheme + "://" + *parsed->host +
                                   " is neither encrypted nor this computer"));
    }
    auto sent = start(url, method, headers, method == HttpMethod::get ? nullptr : body, source,
                      request.fresh_connection, stop);
    if (!sent) return sent;
    HttpResponse& response = **sent;
    const int status = response.status();
    const std::string* location = response.headers().first("Location");
    if (hop >= settings_.max_redirects || !is_redirect_status(status) || !location) return sent;
    // A streamed body cannot be sent twice: the redirect is the answer.
    const bool keeps_body = status == 307 || status == 308;
    if (keeps_body && source && method != HttpMethod::get) return sent;
    auto next = url::parse(*location, &*parsed);
    if (!next || (next->scheme != "http" && next->scheme != "https")) {
      HttpFailure f = build_failure(url, "the server redirected to an address that is not valid");
      f.stage = HttpStage::exchange;
      return Err(std::move(f));
    }
    const bool other_origin = origin_of(*next) != origin_of(*parsed);
    // A secret body goes to no one but the origin it was meant for.
    if (other_origin && keeps_body && request.body_is_secret && method != HttpMethod::get) {
      return sent;
    }
    if (other_origin) {
      std::erase_if(headers, [&](const HttpHeader& h) {
        return is_credential_header(h, request.credential_headers);
      });
    }
    if (!keeps_body && method != HttpMethod::get && (status == 303 || method == HttpMethod::post)) {
      // As browsers do: the next request asks for the new address.
      method = HttpMethod::get;
      body = &kNoBody;
      source = nullptr;
      std::erase_if(headers, [](const HttpHeader& h) {
        return ascii_iequals(h.name, "Content-Type") || ascii_iequals(h.name, "Content-Length");
      });
    }
    url = next->href();
  }
}

Result<std::unique_ptr<HttpResponse>, HttpFailure> HttpClient::start(
    const std::string& url, HttpMethod method, const std::vector<HttpHeader>& headers,
    const std::string* body, BodySource* source, bool fresh, const CancellationToken& stop) {
  auto impl = std::make_unique<HttpResponse::Impl>();
  impl->pool = pool();
  impl->settings = settings_;
  impl->url = url;
  if (body && !source) impl->body = *body;
  impl->source = method == HttpMethod::get ? nullptr : source;
  impl->lane = impl->pool->take();
  if (!impl->lane) {
    return Err(impl->make_failure(HttpStage::build, "the HTTP client could not be set up"));
  }
  impl->easy = impl->lane->easy;
  impl->multi = impl->lane->multi;
  CURL* e = impl->easy;
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, impl->error_buffer.data());
  if (curl().easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return Err(impl->make_failure(HttpStage::build, "the address is not a valid URL"));
  }
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (method == HttpMethod::get) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method carries a body, if only an empty one, so that its
    // length is always stated.
    curl().easy_setopt(e, CURLOPT_POST, 1L);
    if (impl->source) {
      curl().easy_setopt(e, CURLOPT_READFUNCTION, &HttpResponse::Impl::on_read);
      curl().easy_setopt(e, CURLOPT_READDATA, impl.get());
      const auto size = impl->source->size();
      curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         size ? static_cast<curl_off_t>(*size) : static_cast<curl_off_t>(-1));
    } else {
      curl().easy_setopt(e, CURLOPT_POSTFIELDS, impl->body.data());
      curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(impl->body.size()));
    }
    if (method != HttpMethod::post) {
      curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str());
    }
  }
  if (fresh) curl().easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (settings_.idle_connection_limit) {
    curl().easy_setopt(e, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(settings_.idle_connection_limit->count()));
  }
  for (const auto& h : headers) {
    impl->header_list = curl().slist_append(impl->header_list, (h.name + ": " + h.value).c_str());
  }
  // Never wait for a 100-continue: the body goes out with the head.
  impl->header_list = curl().slist_append(impl->header_list, "Expect:");
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpResponse::Impl::on_connected);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, impl.get());
  curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &HttpResponse::Impl::on_socket);
  curl().easy_setopt(e, CURLOPT_SOCKOPTDATA, impl.get());
  curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::Shared::on_close);
  curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, impl->lane);
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Impl::on_progress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, impl.get());
  curl().easy_setopt(e, CURLOPT_SHARE, impl->pool->share);
  if (settings_.trusted_roots_pem) {
    curl_blob roots{const_cast<char*>(settings_.trusted_roots_pem->data()),
                    settings_.trusted_roots_pem->size(), CURL_BLOB_COPY};
    curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
  }
  // Our own timers govern; curl's default connect limit is only a backstop.
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 0L);
  if (settings_.keep_alive) {
    curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE,
                       static_cast<long>(settings_.keep_alive->idle.count()));
    curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL,
                       static_cast<long>(settings_.keep_alive->interval.count()));
  }
  if (curl().multi_add_handle(impl->multi, e) != CURLM_OK) {
    return Err(impl->make_failure(HttpStage::build, "the HTTP client could not be set up"));
  }
  impl->added = true;
  impl->started = impl->last_activity = Clock::now();

  auto* raw = impl.get();
  bool headed = raw->pump([raw] { return raw->head_done; }, stop);
  // A streamed body may be partly spent: it is never sent a second time.
  if (!headed && !raw->source && raw->unanswered_on_reused_connection() && !stop.cancelled()) {
    if (!raw->ask_again_on_new_connection()) {
      return Err(raw->make_failure(HttpStage::build, "the HTTP client could not be set up"));
    }
    headed = raw->pump([raw] { return raw->head_done; }, stop);
  }
  if (!headed) return Err(*raw->failure);
  if (!raw->head_done) {
    return Err(raw->make_failure(HttpStage::exchange, "the server sent no response"));
  }
  return std::make_unique<HttpResponse>(std::move(impl));
}

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_->status; }
const HttpHeaders& HttpResponse::headers() const { return impl_->headers; }
const std::string& HttpResponse::url() const { return impl_->url; }

BodyRead HttpResponse::read_until(const CancellationToken& stop,
                                  std::optional<std::chrono::steady_clock::time_point> until) {
  Impl* impl = impl_.get();
  if (impl->pending.empty()) {
    impl->deadline_hit.reset();
    if (!impl->pump([impl] { return !impl->pending.empty(); }, stop, until) &&
        impl->pending.empty()) {
      if (impl->deadline_hit) return *impl->deadline_hit;
      return *impl->failure;
    }
  }
  if (!impl->pending.empty()) {
    std::string chunk;
    chunk.swap(impl->pending);
    if (impl->paused) {
      // What libcurl held back comes now, into the emptied buffer.
      impl->paused = false;
      impl->last_activity = Clock::now();
      curl().easy_pause(impl->easy, CURLPAUSE_CONT);
    }
    return chunk;
  }
  return BodyEnd{};
}

std::string status_text(int status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 103:
      phrase = "Early Hints";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non-Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace qm::router
