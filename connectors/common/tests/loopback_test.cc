#include "connectors_common/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "base/runtime.h"

#include "connectors_common/sign_in_values.h"

namespace qm::connectors::loopback_test {
namespace {

constexpr const char* kState = "s7Yq-state_AbC";
const std::string kNotFound = loopback_page("404 Not Found", "Not found.");
const std::string kMismatch = loopback_page("400 Bad Request", "State mismatch.");

// A browser's side of one connection.
class Browser {
 public:
  explicit Browser(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Browser() { ::close(fd_); }
  bool connected() const { return connected_; }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the listener closes (a safety limit, far off, keeps a
  // broken listener from hanging the test).
  std::string reply() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return out + "<still open>";
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string redirect_line(const std::string& query, const std::string& path = "/") {
  return "GET " + path + "?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct Waiting {
  Loopback loopback;
  uint16_t port = 0;
  CancellationSource give_up;
  std::future<Result<PendingRedirect, LoopbackError>> result;

  explicit Waiting(Millis request_timeout = Millis(60000)) {
    auto bound = bind_loopback();
    EXPECT_TRUE(bound.ok());
    loopback = std::move(bound).value();
    loopback.request_timeout = request_timeout;
    port = loopback.port;
  }
  void start() {
    result = std::async(std::launch::async, [this] {
      return wait_for_redirect(std::move(loopback), kState, give_up.token());
    });
  }
  Result<PendingRedirect, LoopbackError> finish() { return result.get(); }
  ~Waiting() {
    give_up.cancel();
    if (result.valid()) result.wait();
  }
};

TEST(PkceValues, LengthsAlphabetAndTheKnownChallenge) {
  for (int i = 0; i < 50; ++i) {
    const std::string state = oauth_state();
    const std::string verifier = pkce_verifier();
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(verifier.size(), 43u);
    const std::string challenge = pkce_challenge(verifier);
    EXPECT_EQ(challenge.size(), 43u);
    for (const auto& text : {state, verifier, challenge}) {
      EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    }
  }
  EXPECT_NE(oauth_state(), oauth_state());
  // The example of RFC 7636, appendix B: its octets, its verifier, its challenge.
  const uint8_t octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                            125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  EXPECT_EQ(base64url(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url(bytes), "-_-_");
  EXPECT_EQ(base64url(std::span<const uint8_t>(bytes, 1)), "-w");
  EXPECT_EQ(base64url(std::span<const uint8_t>(bytes, 2)), "-_8");
}

TEST(LoopbackListener, ParseRedirectTable) {
  using O = RedirectOutcome;
  struct Case {
    std::string line;
    RedirectOutcome outcome;
  };
  const std::string s = std::string("state=") + kState;
  const std::vector<Case> cases = {
      {"GET /favicon.ico HTTP/1.1", {O::NotRedirect{}}},
      {"GET /?" + s + " HTTP/1.1", {O::NotRedirect{}}},
      {"GET /?code=abc HTTP/1.1", {O::StateMismatch{}}},
      {"GET /?code=abc&state=S7YQ-STATE_ABC HTTP/1.1", {O::StateMismatch{}}},
      {"GET /?code=abc&" + s + " HTTP/1.1", {O::Code{"abc"}}},
      {"GET /?error=access_denied&" + s, {O::Error{"access_denied", ""}}},
      {"GET /?error=access_denied&error_description=No+thanks&code=x&" + s,
       {O::Error{"access_denied", "No thanks"}}},
      {"GET /?code=first&code=second&" + s, {O::Code{"second"}}},
      {"GET /?code=4%2F0A+b%2Bc&" + s, {O::Code{"4/0A b+c"}}},
      {"GET /?CODE=abc&STATE=" + std::string(kState), {O::NotRedirect{}}},
      {"POST /somewhere/else?code=abc&" + s + " HTTP/1.0", {O::Code{"abc"}}},
      {"GET\t/callback?code=abc&" + s, {O::Code{"abc"}}},
      {"GET", {O::NotRedirect{}}},
      {"", {O::NotRedirect{}}},
      {"GET http://[::1 HTTP/1.1", {O::NotRedirect{}}},
      {"GET /?code=\xEF\xBF\xBD&" + s, {O::Code{"\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_redirect(c.line, kState), c.outcome) << c.line;
  EXPECT_EQ(redirect_query_value("GET /?iss=a&iss=b HTTP/1.1", "iss"), "a");
  EXPECT_EQ(redirect_query_value("GET /?code=x HTTP/1.1", "iss"), std::nullopt);
  EXPECT_EQ(redirect_query_value("GET", "iss"), std::nullopt);
}

TEST(LoopbackListener, PagesAreByteExact) {
  const std::string page = loopback_page("404 Not Found", "Not found.");
  EXPECT_EQ(page,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 58\r\nConnection: close\r\n\r\n"
            "<!doctype html><html><body><p>Not found.</p></body></html>");
}

TEST(LoopbackListener, RequestLineReaderTable) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::optional<std::string> line;  // none: more wanted or given up
    bool given_up;
  };
  const std::string full(1024, 'a');
  std::vector<std::string> over_cap(17, full);  // 17,408 bytes held, no line end
  over_cap.push_back("\r\n");
  std::vector<std::string> at_cap(16, full);  // 16,384 held: one more read may end it
  at_cap.push_back("z\r\n");
  const std::vector<Case> cases = {
      {"in pieces",
       {"GE", "T /?c", "ode=1 HTTP/1.1\r", "\nHost: x\r\n"},
       "GET /?code=1 HTTP/1.1",
       false},
      {"LF alone", {"GET / HTTP/1.1\nHost: x\n\n"}, std::nullopt, false},
      {"bad UTF-8",
       {"GET /?code=\xFF\xC3 HTTP/1.1\r\n"},
       "GET /?code=\xEF\xBF\xBD\xEF\xBF\xBD HTTP/1.1",
       false},
      {"past the cap", over_cap, std::nullopt, true},
      {"at the cap", at_cap, std::string(16384, 'a') + "z", false},
      {"empty line", {"\r\n"}, "", false},
  };
  for (const auto& c : cases) {
    RequestLineReader reader;
    RequestLineReader::Step step = RequestLineReader::Step::more;
    for (const auto& read : c.reads) {
      step = reader.feed(read);
      if (step != RequestLineReader::Step::more) break;
    }
    EXPECT_EQ(step == RequestLineReader::Step::give_up, c.given_up) << c.name;
    if (c.line) {
      ASSERT_EQ(step, RequestLineReader::Step::line) << c.name;
      EXPECT_EQ(reader.line(), *c.line) << c.name;
    } else {
      EXPECT_NE(step, RequestLineReader::Step::line) << c.name;
    }
  }
}

// A site icon first, then the redirect: the icon gets the 404 page, the
// redirect ends the wait with the code, the connection still open.
TEST(LoopbackListener, SiteIconThenTheRedirect) {
  Waiting waiting;
  waiting.start();
  {
    Browser icon(waiting.port);
    icon.send("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(icon.reply(), kNotFound);
  }
  {
    Browser only_state(waiting.port);
    only_state.send(redirect_line(std::string("state=") + kState));
    EXPECT_EQ(only_state.reply(), kNotFound);
  }
  Browser browser(waiting.port);
  browser.send(redirect_line(
      std::string("code=the+code&iss=https%3A%2F%2Fissuer&iss=second&state=") + kState));
  auto pending = waiting.finish();
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(pending->outcome, RedirectOutcome{RedirectOutcome::Code{"the code"}});
  EXPECT_EQ(pending->iss, "https://issuer");
  serve_redirect_connection(std::move(pending).value(), "200 OK", "Connected.");
  EXPECT_EQ(browser.reply(), loopback_page("200 OK", "Connected."));
}

TEST(LoopbackListener, StateMismatchEndsTheWait) {
  for (const std::string query : {"code=abc", "code=abc&state=S7YQ-STATE_ABC"}) {
    Waiting waiting;
    waiting.start();
    Browser browser(waiting.port);
    browser.send(redirect_line(query));
    auto result = waiting.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "OAuth state mismatch \xE2\x80\x94 the redirect did not come from this sign-in");
    EXPECT_EQ(browser.reply(), kMismatch);
  }
}

TEST(LoopbackListener, DeniedAndRepeatedKeys) {
  struct Case {
    std::string query;
    RedirectOutcome outcome;
    std::optional<std::string> iss;
  };
  const std::string s = std::string("&state=") + kState;
  const std::vector<Case> cases = {
      {"error=access_denied&code=x" + s, {RedirectOutcome::Error{"access_denied", ""}}, {}},
      {"code=one&code=two" + s, {RedirectOutcome::Code{"two"}}, {}},
      {"code=c&iss=first&iss=second" + s, {RedirectOutcome::Code{"c"}}, "first"},
  };
  for (const auto& c : cases) {
    Waiting waiting;
    waiting.start();
    Browser browser(waiting.port);
    browser.send(redirect_line(c.query, "/callback"));
    auto pending = waiting.finish();
    ASSERT_TRUE(pending.ok()) << c.query;
    EXPECT_EQ(pending->outcome, c.outcome) << c.query;
    EXPECT_EQ(pending->iss, c.iss) << c.query;
  }
}

// Bad request lines each get their answer, and the wait goes on to the
// redirect that follows.
TEST(LoopbackListener, BadRequestLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Millis request_timeout;
    std::string reply;  // what the browser gets before the close
    bool end_sending = false;
  };
  const std::string over_cap = std::string(20000, 'a');
  const std::vector<Case> cases = {
      {"in pieces",
       {"GET /favi", "con.ico HT", "TP/1.1\r", "\nHost: x\r\n\r\n"},
       Millis(60000),
       kNotFound},
      // Never a line: closed unanswered once its own short deadline passes.
      {"LF alone", {"GET /favicon.ico HTTP/1.1\nHost: x\n\n"}, Millis(200), ""},
      // Given up at once, long before the deadline.
      {"more than 16,384 bytes without a line end", {over_cap}, Millis(60000), ""},
      {"ends its stream", {"GET /fav"}, Millis(60000), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting waiting(c.request_timeout);
    waiting.start();
    {
      Browser bad(waiting.port);
      for (const auto& piece : c.pieces) {
        bad.send(piece);
        std::this_thread::yield();
      }
      if (c.end_sending) bad.end_sending();
      EXPECT_EQ(bad.reply(), c.reply);
    }
    Browser good(waiting.port);
    good.send(redirect_line(std::string("code=c&state=") + kState));
    auto pending = waiting.finish();
    ASSERT_TRUE(pending.ok()) << pending.error().text();
  }
}

// Twenty connections that say nothing never hold up the redirect.
TEST(LoopbackListener, SilentConnectionsDoNotDelayTheRedirect) {
  Waiting waiting(Millis(3600000));
  waiting.start();
  std::vector<std::unique_ptr<Browser>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Browser>(waiting.port));
  Browser browser(waiting.port);
  browser.send(redirect_line(std::string("code=c&state=") + kState));
  auto pending = waiting.finish();
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  // The silent ones were dropped unanswered when the wait ended.
  for (auto& b : silent) EXPECT_EQ(b->reply(), "");
}

// Any local program may flood the port. Hundreds of connections that say
// nothing (far more than are read at once, each with an hour to speak) hold
// neither the real redirect nor the app's shared pool of long jobs: the
// wait runs here as one long job of a pool with room for two, and another
// job still runs beside it while the flood is open.
TEST(LoopbackListener, AFloodOfSilentConnectionsHoldsNothingUp) {
  using namespace std::chrono_literals;
  Runtime runtime(Runtime::Options{1, 1, 2, 30000ms});
  auto bound = bind_loopback();
  ASSERT_TRUE(bound.ok());
  Loopback loopback = std::move(bound).value();
  loopback.request_timeout = Millis(3600000);
  const uint16_t port = loopback.port;
  CancellationSource give_up;
  std::promise<Result<PendingRedirect, LoopbackError>> waited;
  auto result = waited.get_future();
  ASSERT_TRUE(runtime.spawn_long(
      [&](const CancellationToken&) {
        waited.set_value(wait_for_redirect(std::move(loopback), kState, give_up.token()));
      },
      [&] {
        waited.set_value(Err(LoopbackError{"not run", {}}));
      }));
  std::vector<std::unique_ptr<Browser>> silent;
  for (int i = 0; i < 600; ++i) silent.push_back(std::make_unique<Browser>(port));
  std::promise<void> ran;
  auto other = ran.get_future();
  ASSERT_TRUE(runtime.spawn_long([&](const CancellationToken&) { ran.set_value(); }));
  // A safety limit far off: a pool held by the flood would keep it waiting
  // for the hour the connections have.
  EXPECT_EQ(other.wait_for(60s), std::future_status::ready);
  Browser browser(port);
  browser.send(redirect_line(std::string("code=c&state=") + kState));
  if (result.wait_for(60s) != std::future_status::ready) {
    give_up.cancel();
    ADD_FAILURE() << "the redirect was not taken";
  }
  auto pending = result.get();
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(std::get<RedirectOutcome::Code>(pending->outcome.value).code, "c");
  serve_redirect_connection(std::move(*pending), "200 OK", "Done.");
  EXPECT_EQ(browser.reply(), loopback_page("200 OK", "Done."));
  for (auto& b : silent) EXPECT_EQ(b->reply(), "");
}

// A local program that keeps opening connections and never sends a byte,
// for as long as the test lets it: it holds up to `kept` of them open at
// once, closing its oldest as it opens more.
class Flood {
 public:
  Flood(uint16_t port, size_t kept) : port_(port), kept_(kept) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stopping_.store(true);
    thread_.join();
  }
  size_t opened() const { return opened_.load(); }

 private:
  void run() {
    std::deque<int> open;
    while (!stopping_.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      open.push_back(fd);
      opened_.fetch_add(1);
      while (open.size() > kept_) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (int fd : open) ::close(fd);
  }

  uint16_t port_;
  size_t kept_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

// Behind a flood that never lets up, each of twenty sign-ins still gets
// its browser's redirect: a connection that has not yet had its time to
// send its request line is never closed to make room for one that has
// sent nothing.
TEST(LoopbackListener, EveryRedirectArrivesUnderAContinuousFlood) {
  using namespace std::chrono_literals;
  int arrived = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Waiting waiting;  // the request line's usual limit
    waiting.loopback.request_timeout = Millis(5000);
    waiting.start();
    Flood flood(waiting.port, 200);
    while (flood.opened() < 500) std::this_thread::sleep_for(1ms);
    Browser browser(waiting.port);
    browser.send(redirect_line(std::string("code=c") + std::to_string(round) + "&state=" + kState));
    if (waiting.result.wait_for(15s) != std::future_status::ready) {
      waiting.give_up.cancel();
      continue;
    }
    auto pending = waiting.finish();
    if (!pending.ok()) continue;
    const auto* code = std::get_if<RedirectOutcome::Code>(&pending->outcome.value);
    if (code && code->code == "c" + std::to_string(round)) ++arrived;
    serve_redirect_connection(std::move(*pending), "200 OK", "Done.");
    EXPECT_EQ(browser.reply(), loopback_page("200 OK", "Done."));
  }
  EXPECT_EQ(arrived, 20);
}

// Running out of descriptors on accept passes: the listener rests and
// accepts again once descriptors are free, and the sign-in goes on. The
// process's own limit is lowered and used up in a child process, while the
// wait is running and the browser's connections are already in the
// listener's queue.
void wait_through_descriptor_exhaustion() {
  auto bound = bind_loopback();
  if (!bound.ok()) std::_Exit(10);
  Loopback loopback = std::move(bound).value();
  loopback.request_timeout = Millis(3600000);
  const uint16_t port = loopback.port;
  // Every socket of the browser's side is made before the limit is reached.
  auto probe = std::make_unique<Browser>(port);
  std::vector<int> later;
  for (int i = 0; i < 12; ++i) later.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::thread browser([&] {
    // Its 404 says the wait is polling.
    probe->send("GET /favicon.ico HTTP/1.1\r\n\r\n");
    if (probe->reply() != kNotFound) std::_Exit(11);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(12);
    std::vector<int> fillers;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    if (errno != EMFILE) std::_Exit(13);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (int fd : later) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(14);
    }
    const std::string line = redirect_line(std::string("code=c&state=") + kState);
    (void)::send(later.back(), line.data(), line.size(), MSG_NOSIGNAL);
    // The accepts fail for a while; then descriptors come free.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (int fd : fillers) ::close(fd);
  });
  auto pending = wait_for_redirect(std::move(loopback), kState, {});
  browser.join();
  if (!pending.ok()) {
    std::fprintf(stderr, "%s\n", pending.error().text().c_str());
    std::_Exit(1);
  }
  std::_Exit(std::holds_alternative<RedirectOutcome::Code>(pending->outcome.value) ? 0 : 2);
}

TEST(LoopbackListener, RunningOutOfDescriptorsPasses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(wait_through_descriptor_exhaustion(), ::testing::ExitedWithCode(0), "");
}

// After the redirect, a connection still sending is dropped and a new one
// is refused: the port is closed.
TEST(LoopbackListener, AfterTheRedirectNothingMoreIsServed) {
  Waiting waiting(Millis(3600000));
  waiting.start();
  Browser slow(waiting.port);
  slow.send("GET /?code=late");
  Browser browser(waiting.port);
  browser.send(redirect_line(std::string("code=c&state=") + kState));
  auto pending = waiting.finish();
  ASSERT_TRUE(pending.ok());
  slow.send("&state=x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(slow.reply(), "");
  Browser later(waiting.port);
  EXPECT_FALSE(later.connected());
}

// A caller that gives up ends the wait at once and frees the port.
TEST(LoopbackListener, CallerGivingUpFreesThePort) {
  Waiting waiting(Millis(3600000));
  waiting.start();
  {
    Browser silent(waiting.port);
    waiting.give_up.cancel();
    auto result = waiting.finish();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().cancelled);
    EXPECT_EQ(silent.reply(), "");
  }
  // Nothing listens there any more, and a listener may take the port at
  // once (the dropped connection's TIME_WAIT only asks for SO_REUSEADDR).
  EXPECT_FALSE(Browser(waiting.port).connected());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(waiting.port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(LoopbackListener, BindingTwiceGivesTwoPorts) {
  auto first = bind_loopback();
  auto second = bind_loopback();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->port, second->port);
  EXPECT_NE(first->port, 0);
  EXPECT_EQ(first->request_timeout, Millis(5000));
  ASSERT_EQ(first->listeners.size(), 1u);
}

// With no listener left the wait ends with the accept failure.
TEST(LoopbackListener, NoListenerEndsTheWait) {
  Loopback empty;
  auto result = wait_for_redirect(std::move(empty), kState, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "loopback accept failed: the listener stopped");
}

}  // namespace
}  // namespace qm::connectors::loopback_test
