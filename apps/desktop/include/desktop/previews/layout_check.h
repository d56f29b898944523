// The layout check of a joined dashboard page: a measured copy of it is
// served under a token of its own, a measuring host (the shell's hidden
// views, each in a web process of its own) loads it at the three check
// sizes and posts the reports back, and the check waits for them until its
// deadline. Whatever the outcome, neither the copy nor the waiting entry
// remains afterwards, and a host that ran into the deadline is ended.
//
// Thread safety: `run` may be called from any thread but the GTK main
// thread, several at once; it blocks for at most the deadline. The host is
// called from the checking thread and must hand its work to the main loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "desktop/previews/dashboards.h"
#include "tools/dashboard/layout.h"

namespace qm::desktop {

struct CheckSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// Phone, tablet, desktop, in the order the reports come back.
inline constexpr CheckSize kCheckSizes[] = {{375, 812}, {768, 1024}, {1280, 800}};

inline constexpr const char* kCheckTimedOut = "the page took more than 30 seconds to lay out";
inline constexpr const char* kCheckHostClosed = "the app window closed before the check finished";
inline constexpr const char* kNoCheckHost = "the app window isn't open";

// What measures a page: the shell's hidden views, or a test's recorder.
class MeasuringHost {
 public:
  struct Request {
    std::string id;     // answers come back under it
    std::string url;    // the measured copy
    std::string nonce;  // only reports carrying it count
    std::vector<CheckSize> sizes;
  };
  virtual ~MeasuringHost() = default;
  // Starts measuring and returns at once; an error says why it couldn't.
  virtual Result<void, std::string> start(const Request& request) = 0;
  // The check of `id` is over; `timed_out` when it ran into its deadline,
  // and the host's process is to be ended.
  virtual void finish(const std::string& id, bool timed_out) = 0;
};

// The check's time: steady time and a wait on it. Tests move a fake one.
class CheckClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CheckClock() = default;
  virtual time_point now() const = 0;
  // Waits on `cv` (with `lock` held) until `done()` or `deadline`; answers
  // `done()`.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline, const std::function<bool()>& done) = 0;
};
CheckClock& steady_check_clock();

class LayoutChecks {
 public:
  static constexpr size_t kMaxHosts = 4;
  // `dashboards` outlives this object.
  LayoutChecks(Dashboards& dashboards, std::shared_ptr<MeasuringHost> host, CheckClock& clock,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Measures `page` (the caller keeps it; a copy is served): the reports in
  // the order of the sizes, or the sentence of why not. At most kMaxHosts
  // run at once; a further check waits for a free one within its deadline.
  Result<std::vector<tools::WidthReport>, std::string> run(const std::string& page,
                                                           const CancellationToken& stop = {});

  // A shorter deadline for the test switch.
  void set_deadline(std::chrono::milliseconds deadline);
  // Checks waiting for a free host now.
  size_t queued() const;

 private:
  Dashboards& dashboards_;
  std::shared_ptr<MeasuringHost> host_;
  CheckClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds deadline_;
  size_t running_ = 0;
  size_t queued_ = 0;
};

// The checker the dashboard tools and check_dashboard use, over `checks`
// (none: the app can't render dashboards). The checker keeps both alive.
std::shared_ptr<const tools::dashboard::LayoutChecker> layout_checker_of(
    std::shared_ptr<Dashboards> dashboards, std::shared_ptr<LayoutChecks> checks);

}  // namespace qm::desktop
