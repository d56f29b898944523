// Shared pieces of the provider's tests: a transport whose waits are
// recorded instead of slept, pointed at a fake router.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bedrock/retry.h"
#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"

namespace qm::bedrock::test {

class RecordingSleeper : public Sleeper {
 public:
  bool sleep_for(Nanos how_long, const CancellationToken& stop) override {
    std::lock_guard lock(mutex_);
    waits_.push_back(std::chrono::duration<double>(how_long).count());
    // The wait is recorded even when stop was already pressed; false then tells the caller not to
    // go on.
    return !stop.cancelled();
  }
  std::vector<double> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> waits_;
};

// Bundles one test's router, auth, sleeper and transport. Members are built in declaration order:
// auth reads the router's address, so router must stay declared above it.
struct Harness {
  explicit Harness(router::Millis read_timeout = router::Millis(3000),
                   qm::testing::Wire wire = qm::testing::Wire::http)
      : router(qm::testing::options_for(wire)) {
    router::HttpSettings settings;
    // The https wires use the router's own authority, which the client has to be told about. Plain
    // http needs no roots.
    if (wire != qm::testing::Wire::http) settings.trusted_roots_pem = router.ca_pem();
    settings.connect_timeout = router::Millis(3000);
    settings.read_timeout = read_timeout;
    settings.keep_alive = router::KeepAlive{};
    auto t = std::make_shared<Transport>();
    t->client = std::make_shared<router::HttpClient>(settings);
    t->sleeper = sleeper;
    // The callback keeps a pointer to this harness, so the transport must not report anything
    // after the harness is gone. The lock covers lines written from other threads.
    t->diagnostic = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    transport = t;
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex);
    return lines;
  }

  qm::testing::FakeRouter router;
  std::shared_ptr<qm::testing::FakeAuth> auth =
      std::make_shared<qm::testing::FakeAuth>(router.base_url());
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::shared_ptr<const Transport> transport;
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace qm::bedrock::test
