// Forty concurrent access-token calls for eight Microsoft accounts on an
// empty cache, against eight refreshes one after another: its floor. The
// one token lock lets exactly one refresh per account reach the fake (the
// run stops with an error otherwise), and the callers that waited behind
// it take its token; the ratio is what waiting in the lock's queue costs
// over the refreshes it cannot avoid (the keychain reads of the refreshes
// queued behind the first are made while it runs, still under the lock).
#include <benchmark/benchmark.h>

#include <atomic>

#include "bench/ratio_reporter.h"
#include "connectors_common/http.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "fake_microsoft/fake_microsoft.h"
#include "keys/split_secret.h"

namespace {

namespace microsoft = qm::connectors::microsoft;
using qm::testing::FakeMicrosoft;

constexpr int kAccounts = 8;
constexpr int kCallers = 40;

struct Setup {
  FakeMicrosoft fake;
  microsoft::MicrosoftSettings settings;
  std::shared_ptr<qm::keys::MemoryKeychain> keychain = std::make_shared<qm::keys::MemoryKeychain>();
  std::vector<std::string> ids;
  Setup() {
    qm::connectors::configure_connector_trust({fake.ca_pem(), {}});
    settings.client_id = FakeMicrosoft::kClientId;
    settings.authority = fake.base_url() + microsoft::kAuthorityPath;
    settings.graph_root = fake.base_url() + microsoft::kGraphPath;
    for (int i = 0; i < kAccounts; ++i) {
      ids.push_back("object-" + std::to_string(i) + ".tenant");
      (void)qm::keys::split_secret_set(*keychain, microsoft::kKeychainService, ids.back(),
                                       fake.mint_refresh_token(40));
    }
  }
  void forget_all() {
    for (const auto& id : ids) microsoft::forget_token(id);
  }
  size_t posts() const { return fake.count(FakeMicrosoft::kTokenPath); }
  size_t connections() { return fake.http().connections(); }
};

// Both sides send their requests over the one connection the API client
// keeps: a side that opened one per refresh would pay a TLS handshake each.
void check_one_connection(benchmark::State& state, Setup& s, size_t before) {
  if (s.connections() - before > 1)
    state.SkipWithError("the refreshes did not share one connection");
}

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_SequentialRefreshes(benchmark::State& state) {
  auto& s = setup();
  qm::Runtime runtime(2, 4);
  microsoft::MicrosoftConnector connector(s.settings, s.keychain, runtime);
  const size_t connections = s.connections();
  for (auto _ : state) {
    s.forget_all();
    for (const auto& id : s.ids) {
      auto token = connector.access_token(id);
      if (!token.ok()) {
        state.SkipWithError(token.error().text().c_str());
        return;
      }
    }
  }
  check_one_connection(state, s, connections);
}

void BM_ConcurrentCallsOnEmptyCache(benchmark::State& state) {
  auto& s = setup();
  qm::Runtime runtime(2, 4);
  microsoft::MicrosoftConnector connector(s.settings, s.keychain, runtime);
  const size_t connections = s.connections();
  for (auto _ : state) {
    s.forget_all();
    const size_t before = s.posts();
    std::atomic<int> failed{0};
    // The callers run on the runtime's long pool, whose threads stay from
    // one iteration to the next, as a turn's tasks would.
    std::vector<std::shared_ptr<qm::Pending<std::monostate>>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(runtime.long_task([&, i] {
        if (!connector.access_token(s.ids[i % kAccounts]).ok()) ++failed;
      }));
    }
    for (auto& caller : callers) (void)caller->wait();
    if (failed > 0) {
      state.SkipWithError("a call failed");
      return;
    }
    if (s.posts() - before != kAccounts) {
      state.SkipWithError("not exactly one token request per account");
      return;
    }
  }
  check_one_connection(state, s, connections);
}

BENCHMARK(BM_SequentialRefreshes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConcurrentCallsOnEmptyCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::run_with_ratio(argc, argv, "BM_ConcurrentCallsOnEmptyCache/real_time",
                                   "BM_SequentialRefreshes/real_time", 1.2);
}
