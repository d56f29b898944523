/*
 * Gives the scheduler its time, its interruptible sleep and its test of whether a host can be
 * reached. wait_for_network takes a host and port from a base URL, then alternates connection
 * attempts and pauses through the clock it is given. SystemSchedulerClock answers an attempt with
 * tcp_connect_within, which resolves the name and then tries the addresses in turn. Lookup and
 * connects share one steady-clock deadline, so a slow lookup leaves less time for connecting.
 */
#include "desktop/scheduler/scheduler_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/url.h"
#include "desktop/scheduler/scheduler.h"
#include "store/schedule.h"

namespace qm::desktop {
namespace {

constexpr auto kNetworkWait = std::chrono::seconds(120);
// Serves both as the time limit of one attempt and as the pause between two.
constexpr auto kProbeEvery = std::chrono::seconds(5);

// One connect of one address, given up at `deadline`.
bool connect_address(const ProbeAddress& a, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the poll below can keep to the deadline.
  const int fd = ::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left rounds down to 0 and ends the try. A negative value must not
      // reach poll, which would then wait without limit.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // A signal does not end the try; the time left is worked out again, so signals cannot
      // stretch the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int error = 0;
      socklen_t len = sizeof error;
      // A refused connect also wakes poll, so SO_ERROR has to tell success from failure.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::optional<std::vector<ProbeAddress>> probe_lookup(const std::string& host, uint16_t port,
                                                      int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return std::nullopt;
  std::vector<ProbeAddress> out;
  for (addrinfo* a = found; a != nullptr && out.size() < 16; a = a->ai_next) {
    // The address is copied into a fixed sockaddr_storage, so a longer one would write past its
    // end.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ProbeAddress p;
    p.family = a->ai_family;
    p.socktype = a->ai_socktype;
    p.protocol = a->ai_protocol;
    std::memcpy(&p.address, a->ai_addr, a->ai_addrlen);
    p.length = a->ai_addrlen;
    out.push_back(p);
  }
  ::freeaddrinfo(found);
  return out;
}

// A lookup handed to a worker: whoever comes last, the waiter or the
// worker, lets it go.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  // Kept apart from found, because a failed lookup also leaves found empty.
  bool done = false;
  std::optional<std::vector<ProbeAddress>> found;
};

// Runs the resolver on a worker and waits for it until the deadline. A lookup that overruns is
// left to finish by itself; the shared state stays alive for it.
std::optional<std::vector<ProbeAddress>> resolve_within(
    const std::string& host, uint16_t port, std::chrono::steady_clock::time_point deadline,
    Runtime& runtime, const ProbeResolver& resolve) {
  auto pending = std::make_shared<PendingLookup>();
  auto finish = [pending](std::optional<std::vector<ProbeAddress>> found) {
    {
      std::lock_guard lock(pending->mu);
      pending->found = std::move(found);
      pending->done = true;
    }
    pending->cv.notify_all();
  };
  const bool posted = runtime.spawn_long(
      [host, port, resolve, finish](const CancellationToken& stop) {
        if (stop.cancelled()) return finish(std::nullopt);
        finish(resolve(host, port));
      },
      [finish] { finish(std::nullopt); });
  if (!posted) return std::nullopt;
  std::unique_lock lock(pending->mu);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wakeups.
  if (!pending->cv.wait_until(lock, deadline, [&] { return pending->done; })) return std::nullopt;
  return std::move(pending->found);
}

}  // namespace

std::optional<std::vector<ProbeAddress>> system_resolve(const std::string& host, uint16_t port) {
  return probe_lookup(host, port, 0);
}

bool tcp_connect_within(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout,
                        Runtime* runtime, const ProbeResolver& resolve) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  std::string name = host;
  // Strips the brackets of an IPv6 literal: "[::1]" becomes "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // A NUL inside the name would cut it short at c_str(), and a different host would be looked up.
  if (name.empty() || name.size() > 253 || name.find('\0') != std::string::npos) return false;
  // An address literal needs no lookup, so it never waits on the network.
  auto found = probe_lookup(name, port, AI_NUMERICHOST);
  if (!found) {
    // Without a runtime the resolver runs on this thread, and the deadline is looked at again only
    // after it returns.
    found = runtime != nullptr ? resolve_within(name, port, deadline, *runtime, resolve)
                               : resolve(name, port);
  }
  if (!found) return false;
  for (const auto& a : *found) {
    // Addresses share the time left, so one that never answers can use up what the later ones
    // would have had.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (connect_address(a, deadline)) return true;
  }
  return false;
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
  return tcp_connect_within(host, port, timeout, runtime_);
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
    // Checked after an attempt, so at least one is made unless stop is already cancelled. If
    // attempts and pauses each take their full 5 s, attempts start at 0, 10 and so on to 120 s,
    // and the last gives up at 125 s.
    if (clock.now() >= deadline) return;
    if (clock.sleep_for(kProbeEvery, stop)) return;
  }
}

}  // namespace qm::desktop
