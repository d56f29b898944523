#include "desktop/scheduler/scheduler_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/url.h"
#include "desktop/scheduler/scheduler.h"
#include "store/schedule.h"

namespace qm::desktop {
namespace {

constexpr auto kNetworkWait = std::chrono::seconds(120);
constexpr auto kProbeEvery = std::chrono::seconds(5);

// One connect of one address, given up at `deadline`.
bool connect_address(const addrinfo& a, std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int error = 0;
      socklen_t len = sizeof error;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool tcp_connect_within(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) ok = connect_address(*a, deadline);
  ::freeaddrinfo(found);
  return ok;
}

Instant SystemSchedulerClock::now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

const date::time_zone& SystemSchedulerClock::zone() { return store::local_zone(); }

bool SystemSchedulerClock::sleep_for(std::chrono::nanoseconds duration,
                                     const CancellationToken& wake) {
  return wake.wait_for(duration);
}

bool SystemSchedulerClock::try_connect(const std::string& host, uint16_t port,
                                       std::chrono::nanoseconds timeout) {
  return tcp_connect_within(host, port, timeout);
}

std::optional<std::pair<std::string, uint16_t>> probe_target(const std::string& base_url) {
  auto parsed = url::parse(base_url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  auto port = parsed->port ? parsed->port : url::default_port(parsed->scheme);
  if (!port) return std::nullopt;
  return std::make_pair(*parsed->host, *port);
}

void wait_for_network(SchedulerClock& clock, const std::optional<std::string>& base_url,
                      const CancellationToken& stop) {
  if (!base_url) return;
  auto target = probe_target(*base_url);
  if (!target) return;
  const Instant deadline = clock.now() + kNetworkWait;
  while (!stop.cancelled()) {
    if (clock.try_connect(target->first, target->second, kProbeEvery)) return;
    if (clock.now() >= deadline) return;
    if (clock.sleep_for(kProbeEvery, stop)) return;
  }
}

}  // namespace qm::desktop
