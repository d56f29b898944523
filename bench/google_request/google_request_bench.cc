// An authorised Gmail GET on an empty token cache (the refresh token read
// from an in-memory keychain, the token POST, then the GET), against the
// same two requests sent raw through the shared API client: its floor. The
// ratio of the two is the cost of the connector's own work.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "base/url.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/records.h"
#include "fake_google/fake_google.h"
#include "keys/split_secret.h"

namespace {

namespace google = qm::connectors::google;
using qm::testing::FakeGoogle;

// Times two ways of making the same token POST and profile GET against one local fake server. Both
// benchmarks share a single setup, made on first use, which registers one refresh token with the
// fake and stores it in the keychain. The connector finds the token there, while the raw side
// takes it from the setup's own field.
constexpr const char* kAccount = "ada@example.com";

struct Setup {
  FakeGoogle fake;
  google::GoogleHosts hosts;
  std::shared_ptr<qm::keys::MemoryKeychain> keychain = std::make_shared<qm::keys::MemoryKeychain>();
  std::string refresh_token;
  Setup() {
    qm::connectors::configure_connector_trust({fake.ca_pem(), {}});
    // The last argument overwrites any value already in the environment, so the connector side
    // uses the same client as the raw form below.
    setenv("GOOGLE_OAUTH_CLIENT_ID", FakeGoogle::kClientId, 1);
    setenv("GOOGLE_OAUTH_CLIENT_SECRET", FakeGoogle::kClientSecret, 1);
    // One address for all four hosts sends both benchmarks to the same server.
    hosts.accounts = hosts.oauth = hosts.gmail = hosts.calendar = fake.base_url();
    refresh_token = fake.mint_refresh_token(40);
    fake.add_refresh_token(refresh_token);
    (void)qm::keys::split_secret_set(*keychain, google::kKeychainService, kAccount, refresh_token);
  }
};

Setup& setup() {
  // Allocated once and never deleted, so the fake server outlives both benchmarks and no
  // destructor runs at exit.
  static Setup* s = new Setup();
  return *s;
}

void BM_ConnectorGetOnEmptyCache(benchmark::State& state) {
  auto& s = setup();
  qm::Runtime runtime(1, 1);
  google::GoogleConnector connector(s.hosts, s.keychain, runtime);
  const std::string url = s.hosts.gmail_base() + "/profile";
  for (auto _ : state) {
    // Dropped in every iteration: a token left by the previous one could be reused, and the POST
    // would vanish from the measurement.
    google::forget_google_token(kAccount);
    auto profile = connector.get_json(kAccount, url, {});
    if (!profile.ok()) {
      state.SkipWithError(profile.error().text().c_str());
      return;
    }
  }
}

void BM_RawTokenPostAndGet(benchmark::State& state) {
  auto& s = setup();
  auto& client = qm::connectors::http_client();
  for (auto _ : state) {
    qm::router::HttpRequest post;
    post.url = s.hosts.token_url();
    post.method = qm::router::HttpMethod::post;
    post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    post.body_is_secret = true;
    post.body = qm::url::form_encode({{"client_id", FakeGoogle::kClientId},
                                      {"client_secret", FakeGoogle::kClientSecret},
                                      {"refresh_token", s.refresh_token},
                                      {"grant_type", "refresh_token"}});
    auto reply = client.send(post, {});
    if (!reply.ok()) {
      state.SkipWithError(reply.error().text().c_str());
      return;
    }
    auto body = qm::router::read_all(**reply, {}, 65536);
    // The GET below needs this token, so the two requests have to run one after the other.
    const std::string token = qm::Json::parse(body.value())["access_token"].get<std::string>();
    qm::router::HttpRequest get;
    get.url = s.hosts.gmail_base() + "/profile";
    get.headers.push_back({"Authorization", "Bearer " + token});
    auto profile = client.send(get, {});
    if (!profile.ok()) {
      state.SkipWithError(profile.error().text().c_str());
      return;
    }
    // Reads the body to include its transfer in the time, but does not parse it.
    benchmark::DoNotOptimize(qm::router::read_all(**profile, {}, 65536));
  }
}

// Wall time is used because much of a request is spent waiting on the socket, which this thread's
// processor time would miss.
BENCHMARK(BM_ConnectorGetOnEmptyCache)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawTokenPostAndGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
