// Whether the interface's page still answers: the shell sends it a ping
// every so often, and a ping left unanswered too long means the page's web
// process is stuck (a script looping for ever in a frame it shows), so the
// process is ended and the start page loaded again. Only the decisions live
// here, on the caller's clock; the shell does the sending and reloading.
// Used on the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm::desktop {

struct PageWatchdogLimits {
  std::chrono::milliseconds every{5000};  // between two looks
  std::chrono::milliseconds late{10000};  // an unanswered ping's age that ends the page
};

class PageWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = PageWatchdogLimits;
  enum class Step { wait, ping, reload };

  PageWatchdog() = default;
  explicit PageWatchdog(Limits limits) : limits_(limits) {}

  // At each look: a ping when none is out, a reload when the one out is
  // `late` old, otherwise wait. A ping's id is `ping_id()` once it is asked.
  Step look(Clock::time_point now);
  uint64_t ping_id() const { return sent_; }
  // The page answered ping `id`; an answer to an older ping, or one after a
  // reload, counts for nothing.
  void answered(uint64_t id);
  // The page was loaded again (by a reload here or after its process
  // ended): the ping out is void, and the count goes up.
  void reloaded();

  uint64_t reloads() const { return reloads_; }
  const Limits& limits() const { return limits_; }
  void set_limits(Limits limits) { limits_ = limits; }

 private:
  Limits limits_;
  uint64_t sent_ = 0;
  std::optional<Clock::time_point> out_since_;  // the ping out, when one is
  uint64_t reloads_ = 0;
};

}  // namespace qm::desktop
