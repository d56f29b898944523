#include "router-client/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_router/fake_router.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::router::http_client_test {
namespace {

using testing::FakeRouter;
using testing::ScriptedReply;

HttpSettings quick_settings() {
  HttpSettings s;
  s.connect_timeout = Millis(5000);
  s.read_timeout = Millis(5000);
  s.keep_alive = KeepAlive{};
  return s;
}

using testing::Wire;

// Many chats at once through one client, over each wire: every request gets
// its own reply back whole, and connections are reused without two
// transfers ever sharing one.
class HttpClientConcurrency : public ::testing::TestWithParam<Wire> {};

TEST_P(HttpClientConcurrency, ManyRequestsAtOnceThroughOneClient) {
  FakeRouter router(testing::options_for(GetParam()));
  constexpr int kThreads = 16;
  constexpr int kEach = 12;
  for (int i = 0; i < kThreads * kEach; ++i) {
    // Some replies close their connection, so that connections are dropped
    // and opened while others are being reused.
    auto reply = ScriptedReply::with_status(200, std::string(3000, 'a')).split_every(700);
    if (i % 3 == 0) reply.framing = testing::Framing::close;
    router.push(std::move(reply));
  }
  HttpSettings settings = quick_settings();
  if (GetParam() != Wire::http) settings.trusted_roots_pem = router.ca_pem();
  HttpClient client(settings);
  std::atomic<int> good{0};
  // What went wrong with the requests that did not come back whole, so that
  // a rare failure says why.
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto note_failure = [&](std::string what) {
    std::lock_guard lock(failures_mu);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request;
        request.url = router.base_url() + "/v1/x";
        request.body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto response = client.post(request, {});
        if (!response) {
          note_failure(request.body + ": " + response.error().text());
          continue;
        }
        auto body = read_all(**response, {}, 1u << 20);
        if ((*response)->status() == 200 && body && *body == std::string(3000, 'a')) {
          ++good;
        } else {
          note_failure(
              request.body + ": status " + std::to_string((*response)->status()) +
              (body ? ", " + std::to_string(body->size()) + " bytes" : ", " + body.error().text()));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string why;
  for (const auto& f : failures) why += "\n  " + f;
  EXPECT_EQ(good.load(), kThreads * kEach) << why;
  EXPECT_EQ(router.request_count(), static_cast<size_t>(kThreads * kEach));
  const std::string version = GetParam() == Wire::http2 ? "HTTP/2" : "HTTP/1.1";
  for (const auto& r : router.requests()) EXPECT_EQ(r.version, version);
}

INSTANTIATE_TEST_SUITE_P(Wires, HttpClientConcurrency,
                         ::testing::Values(Wire::http, Wire::https, Wire::http2),
                         [](const auto& info) { return testing::wire_name(info.param); });

// A server that starts going away between two requests says, in its
// GOAWAY, that it never took the second one up: that request is sent again
// on a new connection and gets its own reply, instead of failing the call.
// Each round's request is the first on the connection it reuses, so the
// refusal is met on every round.
TEST(HttpClientGoaway, RequestTheServerDidNotTakeUpIsAskedAgainOnANewConnection) {
  FakeRouter router(testing::options_for(Wire::http2));
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    auto reply = ScriptedReply::with_status(200, "reply " + std::to_string(i));
    reply.framing = testing::Framing::close;
    reply.goaway_after_next_request = true;
    router.push(std::move(reply));
  }
  router.push(ScriptedReply::with_status(200, "last"));
  HttpSettings settings = quick_settings();
  settings.trusted_roots_pem = router.ca_pem();
  HttpClient client(settings);
  for (int i = 0; i <= kRounds; ++i) {
    HttpRequest request;
    request.url = router.base_url() + "/v1/x";
    request.body = "request " + std::to_string(i);
    auto response = client.post(request, {});
    ASSERT_TRUE(response.ok()) << request.body << ": " << response.error().text();
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ(*read_all(**response, {}, 1u << 20),
              i < kRounds ? "reply " + std::to_string(i) : std::string("last"));
  }
  // Only the requests answered were taken up, each once.
  const auto requests = router.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kRounds + 1));
  for (int i = 0; i <= kRounds; ++i) EXPECT_EQ(requests[i].body, "request " + std::to_string(i));
}

// Making a client sets nothing up: libcurl and its TLS library wait for the
// client's first request, and that request goes out as any other.
TEST(HttpClientSetUp, WaitsForTheFirstRequest) {
  FakeRouter router(testing::options_for(Wire::https));
  router.push(ScriptedReply::with_status(200, "first"));
  HttpSettings settings = quick_settings();
  settings.trusted_roots_pem = router.ca_pem();
  HttpClient client(settings);
  EXPECT_FALSE(client.set_up());
  HttpRequest request;
  request.url = router.base_url() + "/v1/x";
  auto response = client.post(request, {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(*read_all(**response, {}, 1u << 20), "first");
  EXPECT_TRUE(client.set_up());
}

// The router is reached over https: the peer's certificate is checked
// against the trusted roots, and nothing goes out to a peer that fails.
TEST(HttpClientTls, TrustedAuthorityOnly) {
  FakeRouter router(testing::FakeRouterOptions{.tls = true});
  router.push(ScriptedReply::with_status(200, "secret"));
  router.push(ScriptedReply::with_status(200, "secret"));
  HttpRequest request;
  request.url = router.base_url() + "/v1/x";
  request.body = "{}";

  HttpSettings trusting = quick_settings();
  trusting.trusted_roots_pem = router.ca_pem();
  HttpClient good(trusting);
  auto response = good.post(request, {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(*read_all(**response, {}, 1u << 20), "secret");

  // The system's roots do not know the test authority.
  HttpClient system_roots(quick_settings());
  auto refused = system_roots.post(request, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, HttpStage::connect);
  EXPECT_FALSE(refused.error().timed_out);

  // Another authority's certificate is no better.
  FakeRouter other(testing::FakeRouterOptions{.tls = true});
  HttpSettings wrong = quick_settings();
  wrong.trusted_roots_pem = other.ca_pem();
  HttpClient stranger(wrong);
  EXPECT_FALSE(stranger.post(request, {}).ok());
  EXPECT_EQ(router.request_count(), 1u);
}

TEST(HttpClientBodies, ReadAllStopsPastItsLimit) {
  FakeRouter router;
  HttpClient client(quick_settings());
  HttpRequest request;
  request.url = router.base_url() + "/v1/x";
  struct Case {
    size_t body;
    bool fits;
  };
  for (const auto& c :
       {Case{0, true}, Case{4096, true}, Case{4097, false}, Case{3u << 20, false}}) {
    router.push(ScriptedReply::with_status(200, std::string(c.body, 'b')).split_every(1000));
    auto response = client.post(request, {});
    ASSERT_TRUE(response.ok());
    auto body = read_all(**response, {}, 4096);
    EXPECT_EQ(body.ok(), c.fits) << c.body;
    if (c.fits) {
      EXPECT_EQ(body->size(), c.body);
    } else {
      EXPECT_TRUE(body.error().too_large);
      EXPECT_EQ(body.error().message, "the reply is larger than 4 KiB");
    }
  }
  EXPECT_EQ(size_text(16u << 20), "16 MiB");
  EXPECT_EQ(size_text(64 * 1024), "64 KiB");
  EXPECT_EQ(size_text(1000), "1000 bytes");
}

// A large request that the server takes in slowly: the upload itself is
// activity, so the silence limit does not run out while bytes still leave.
// The server reads 8 KiB every 10 ms behind a small receive buffer, so the
// last megabyte or so that the client's kernel holds after its last write
// alone takes longer than the limit to drain; the limit is wide enough that
// a loaded machine's scheduling pauses stay well inside it.
TEST(HttpClientSilence, SlowUploadIsNotSilence) {
  testing::FakeRouterOptions options;
  options.slow_read_step = 8 * 1024;
  options.slow_read_pause = Millis(10);
  FakeRouter router(options);
  router.push(ScriptedReply::with_status(200, "taken"));
  HttpSettings settings = quick_settings();
  settings.read_timeout = Millis(1000);
  HttpClient client(settings);
  HttpRequest request;
  request.url = router.base_url() + "/v1/x";
  request.body = std::string(3u << 20, 'u');  // well past what the kernel buffers take
  const auto start = std::chrono::steady_clock::now();
  auto response = client.post(request, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(*read_all(**response, {}, 1u << 20), "taken");
  // The upload really outlasted the silence limit.
  EXPECT_GT(took, *settings.read_timeout);
  ASSERT_EQ(router.request_count(), 1u);
  EXPECT_EQ(router.requests()[0].body.size(), request.body.size());
}

// Silence is still silence after the upload is done.
TEST(HttpClientSilence, QuietServerAfterTheUploadTimesOut) {
  FakeRouter router;
  auto reply = ScriptedReply::with_status(200, "late");
  reply.head_delay = Millis(1500);
  router.push(reply);
  HttpSettings settings = quick_settings();
  settings.read_timeout = Millis(300);
  HttpClient client(settings);
  HttpRequest request;
  request.url = router.base_url() + "/v1/x";
  request.body = std::string(100000, 'u');
  auto response = client.post(request, {});
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().timed_out);
  EXPECT_EQ(response.error().stage, HttpStage::exchange);
}

}  // namespace
}  // namespace qm::router::http_client_test
