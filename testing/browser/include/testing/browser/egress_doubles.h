// Stand-ins for the network behind the browser's egress listener: a name
// table in place of DNS, a dialer that reaches fixtures on 127.0.0.1 for
// TEST-NET addresses only, and loopback servers, one of which (the canary)
// only counts who came. Each is safe to use from the listener's threads
// while the test reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser/egress.h"

namespace qm::testing::browser {

using qm::browser::Dialer;
using qm::browser::Endpoint;
using qm::browser::IpAddress;
using qm::browser::Resolver;

// A literal address; the test's own text, so it must parse.
IpAddress ip(const char* text);
bool is_test_net(const IpAddress& address);

// The names the tests know, each lookup answering in turn (the last answer
// repeats), counting every lookup. Any other name does not resolve.
class NameTable {
 public:
  void set(const std::string& name, std::vector<std::vector<IpAddress>> answers);
  Resolver resolver();
  int lookups();

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<IpAddress>>> table_;
  std::map<std::string, size_t> turns_;
  int lookups_ = 0;
};

// Reaches 127.0.0.1 for TEST-NET addresses (192.0.2.0/24, 198.51.100.0/24,
// 203.0.113.0/24) and refuses everything else, recording every address it
// was asked to dial. A TEST-NET address with a route of its own goes to that
// port; any other goes to the default port, when there is one.
class TestNetDialer {
 public:
  explicit TestNetDialer(std::optional<uint16_t> default_port = std::nullopt);
  void route(const IpAddress& test_net, uint16_t local_port);
  Dialer dialer();
  std::vector<Endpoint> dialed();

 private:
  std::mutex mutex_;
  std::optional<uint16_t> default_port_;
  std::vector<std::pair<IpAddress, uint16_t>> routes_;
  std::vector<Endpoint> dialed_;
};

// A TCP server on 127.0.0.1 that serves one connection at a time: it
// either echoes the first bytes it gets or, as a canary, only counts who
// came; or it hands each connection (a blocking socket, closed after) to
// the test's own handler.
class LoopbackServer {
 public:
  using Handler = std::function<void(int client)>;
  explicit LoopbackServer(bool echo);
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t port() const { return port_; }
  int arrivals() const { return arrivals_; }

 private:
  void serve();
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> arrivals_{0};
  std::thread thread_;
};

}  // namespace qm::testing::browser
