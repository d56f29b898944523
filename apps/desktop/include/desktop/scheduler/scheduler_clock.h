// The scheduler's one seam to the outside world's time and network: the UTC
// clock, the local time zone, sleeps and the TCP probe. The application uses
// the system's; tests put a virtual clock in its place, so a loop that ticks
// every 30 seconds and a run with a one-minute limit are driven through days
// in milliseconds.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <date/tz.h>

#include "base/cancellation.h"
#include "base/runtime.h"
#include "base/time_text.h"

namespace qm::desktop {

class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  // Now, in UTC, to the microsecond.
  virtual Instant now() = 0;
  // The zone in which schedules are read and run times are shown.
  virtual const date::time_zone& zone() = 0;
  // Sleeps for `duration`; answers true when `wake` was cancelled first (at
  // once when it already is).
  virtual bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& wake) = 0;
  // One TCP connection to `host`:`port`, given up after `timeout`; whether
  // it was accepted. The connection is closed again at once.
  virtual bool try_connect(const std::string& host, uint16_t port,
                           std::chrono::nanoseconds timeout) = 0;
};

// The system's clock and zone, real sleeps and a real connect, whose name
// lookup runs on `runtime` (none: on the caller's thread, unbounded).
class SystemSchedulerClock final : public SchedulerClock {
 public:
  explicit SystemSchedulerClock(Runtime* runtime = nullptr) : runtime_(runtime) {}
  Instant now() override;
  const date::time_zone& zone() override;
  bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& wake) override;
  bool try_connect(const std::string& host, uint16_t port,
                   std::chrono::nanoseconds timeout) override;

 private:
  Runtime* runtime_;
};

// One address a name resolved to, as the connect needs it.
struct ProbeAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};
// Resolves a host name and port; none when the name does not resolve.
using ProbeResolver =
    std::function<std::optional<std::vector<ProbeAddress>>(const std::string& host, uint16_t port)>;
// getaddrinfo, for stream sockets of any family.
std::optional<std::vector<ProbeAddress>> system_resolve(const std::string& host, uint16_t port);

// A real TCP connect with a time limit (non-blocking connect and poll);
// shared by the system clock and test clocks that probe real listeners.
// An address literal is used as it is; a name is resolved by `resolve` on
// `runtime`'s elastic pool and given up when `timeout` passes first (the
// lookup then ends on its own and its answer is dropped). Without a runtime
// the name is resolved on this thread.
bool tcp_connect_within(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout,
                        Runtime* runtime = nullptr, const ProbeResolver& resolve = system_resolve);

}  // namespace qm::desktop
