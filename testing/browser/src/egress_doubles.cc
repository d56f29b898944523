#include "testing/browser/egress_doubles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qm::testing::browser {

IpAddress ip(const char* text) {
  auto parsed = qm::browser::ip_of_host(text);
  if (!parsed) throw std::invalid_argument(std::string("not an address: ") + text);
  return *parsed;
}

bool is_test_net(const IpAddress& address) {
  const auto& b = address.bytes;
  return address.family == IpAddress::Family::v4 &&
         ((b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
          (b[0] == 203 && b[1] == 0 && b[2] == 113));
}

void NameTable::set(const std::string& name, std::vector<std::vector<IpAddress>> answers) {
  std::lock_guard lock(mutex_);
  table_[name] = std::move(answers);
}

Resolver NameTable::resolver() {
  return [this](const std::string& name) -> std::optional<std::vector<IpAddress>> {
    std::lock_guard lock(mutex_);
    // Counted before the name is looked for, so lookups of unknown names count too.
    ++lookups_;
    const auto found = table_.find(name);
    // An empty list counts as an unknown name, which also keeps `answers.size() - 1` below from
    // wrapping around.
    if (found == table_.end() || found->second.empty()) return std::nullopt;
    const auto& answers = found->second;
    auto& turn = turns_[name];
    // With answers {A, B}, turns 0, 1 and 2 give A, B and B: the index stops at the last answer
    // while the turn goes on counting.
    const auto& answer = answers[std::min(turn, answers.size() - 1)];
    ++turn;
    return answer;
  };
}

int NameTable::lookups() {
  std::lock_guard lock(mutex_);
  return lookups_;
}

TestNetDialer::TestNetDialer(std::optional<uint16_t> default_port) : default_port_(default_port) {}

void TestNetDialer::route(const IpAddress& test_net, uint16_t local_port) {
  if (!is_test_net(test_net)) throw std::invalid_argument("a route for an address past TEST-NET");
  std::lock_guard lock(mutex_);
  // A second route for the same address replaces its port, so an address has one route at most.
  for (auto& [address, port] : routes_)
    if (address == test_net) {
      port = local_port;
      return;
    }
  routes_.emplace_back(test_net, local_port);
}

Dialer TestNetDialer::dialer() {
  return [this](const Endpoint& checked) -> std::optional<Endpoint> {
    std::lock_guard lock(mutex_);
    // Recorded before the check, so `dialed()` also shows the addresses that were refused.
    dialed_.push_back(checked);
    if (!is_test_net(checked.address)) return std::nullopt;
    for (const auto& [address, port] : routes_)
      if (address == checked.address) return Endpoint{ip("127.0.0.1"), port};
    if (default_port_) return Endpoint{ip("127.0.0.1"), *default_port_};
    return std::nullopt;
  };
}

std::vector<Endpoint> TestNetDialer::dialed() {
  std::lock_guard lock(mutex_);
  return dialed_;
}

LoopbackServer::LoopbackServer(bool echo)
    : LoopbackServer(echo ? Handler([](int client) {
        char buffer[256];
        // Longer than a client waits, so only the listener ends a quiet relay.
        timeval limit{10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got > 0) (void)::send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
      })
                          : Handler([](int) {})) {}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and `getsockname` reads it back.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd_, 16) != 0)
    throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
  socklen_t size = sizeof at;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
  port_ = ntohs(at.sin_port);
  // Started last, because `serve` needs a descriptor that is already listening.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above wakes a blocked `accept`; the descriptor is closed only after the join,
  // while no thread can still be using it.
  thread_.join();
  ::close(fd_);
}

void LoopbackServer::serve() {
  for (;;) {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    ++arrivals_;
    handler_(client);
    ::close(client);
  }
}

}  // namespace qm::testing::browser
