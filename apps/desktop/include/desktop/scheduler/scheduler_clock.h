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
#include <string>

#include <date/tz.h>

#include "base/cancellation.h"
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

// The system's clock and zone, real sleeps and a real connect.
class SystemSchedulerClock final : public SchedulerClock {
 public:
  Instant now() override;
  const date::time_zone& zone() override;
  bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& wake) override;
  bool try_connect(const std::string& host, uint16_t port,
                   std::chrono::nanoseconds timeout) override;
};

// A real TCP connect with a time limit (non-blocking connect and poll);
// shared by the system clock and test clocks that probe real listeners.
bool tcp_connect_within(const std::string& host, uint16_t port, std::chrono::nanoseconds timeout);

}  // namespace qm::desktop
