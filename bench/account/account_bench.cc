// access_token on a fresh session from 8 threads, against the same threads
// locking a std::mutex and copying the token: the answer from the copy kept
// beside the session, read without a lock, should cost at most twice the
// plain lock (aim: 2x).
// The session is signed in once, against the fake user pool over TLS.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>

#include "account/service.h"
#include "fake_account/fake_cognito.h"
#include "keys/keychain.h"

namespace {

class MapKv final : public qm::account::AccountKv {
 public:
  qm::Result<std::optional<std::string>, std::string> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  qm::Result<void, std::string> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  qm::Result<void, std::string> remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    values_.erase(std::string(key));
    return {};
  }
  qm::Result<void, std::string> add_signed_out_notice() override { return {}; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

struct SignedIn {
  qm::testing::FakeCognito pool;
  qm::Runtime runtime{1, 2};
  std::shared_ptr<qm::account::AccountService> service;

  SignedIn() {
    qm::account::AccountServiceParts parts;
    parts.config = {"", "pool", pool.client_id(), "https://127.0.0.1:9", pool.endpoint()};
    parts.keychain = qm::account::session_keychain(std::make_shared<qm::keys::MemoryKeychain>());
    parts.store = std::make_shared<MapKv>();
    parts.runtime = &runtime;
    parts.trust.trusted_roots_pem = pool.http().ca_pem();
    service = std::make_shared<qm::account::AccountService>(std::move(parts));
    pool.add_user("bench@example.com", true);
    if (!service->start_sign_in("bench@example.com", {}).ok() ||
        !service->submit_code(pool.last_code("bench@example.com").value_or(""), {}).ok())
      std::abort();
  }
};

SignedIn& signed_in() {
  static SignedIn once;
  return once;
}

void BM_AccessTokenFresh(benchmark::State& state) {
  auto& service = *signed_in().service;
  for (auto _ : state) {
    auto token = service.access_token({});
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_AccessTokenFresh)->Threads(8)->UseRealTime();

void BM_PlainMutexCopy(benchmark::State& state) {
  static std::mutex mutex;
  // The same token, so that both sides copy as many bytes.
  static const std::string token = signed_in().service->refresh({}).value_or("");
  for (auto _ : state) {
    std::string copy;
    {
      std::lock_guard lock(mutex);
      copy = token;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PlainMutexCopy)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
