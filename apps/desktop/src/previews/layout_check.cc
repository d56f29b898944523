/*
 * Measures a dashboard page at a fixed list of sizes through a MeasuringHost and waits for the
 * reported widths. run() queues for one of kMaxHosts places, publishes the page with its check
 * added under a token, registers a pending check, starts the host and sleeps until an answer, a
 * close, a stop or the deadline. mu_ guards the counters and the deadline setting, while a pending
 * check has its own lock. Time comes through CheckClock, so the waits can run on another clock.
 */
#include "desktop/previews/layout_check.h"

#include "tools/dashboard/page.h"

namespace qm::desktop {
namespace {

class SteadyCheckClock final : public CheckClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline, const std::function<bool()>& done) override {
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

CheckClock& steady_check_clock() {
  static SteadyCheckClock clock;
  return clock;
}

LayoutChecks::LayoutChecks(Dashboards& dashboards, std::shared_ptr<MeasuringHost> host,
                           CheckClock& clock, std::chrono::milliseconds deadline)
    : dashboards_(dashboards), host_(std::move(host)), clock_(clock), deadline_(deadline) {}

void LayoutChecks::set_deadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

size_t LayoutChecks::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

Result<std::vector<tools::WidthReport>, std::string> LayoutChecks::run(
    const std::string& page, const CancellationToken& stop) {
  if (!host_) return Err(std::string(kNoCheckHost));
  const std::string nonce = random_hex_token();
  auto measured = tools::dashboard::page_with_layout_check(page, nonce);
  if (!measured) return Err(measured.error().message);

  // A stop wakes whichever wait the check is in.
  OnCancel wake(stop, [this] {
    // Taking the lock before notifying keeps a stop from falling between a waiter's test and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  CheckClock::time_point deadline;
  {
    std::unique_lock lock(mu_);
    // One deadline covers both the queue and the measuring: with 30 seconds allowed, 10 spent
    // queueing leave 20 for the host. A later set_deadline doesn't touch a check that has passed
    // this point.
    deadline = clock_.now() + deadline_;
    ++queued_;
    const bool free = clock_.wait_until(cv_, lock, deadline,
                                        [&] { return running_ < kMaxHosts || stop.cancelled(); });
    --queued_;
    if (stop.cancelled()) return Err(std::string(kCheckHostClosed));
    // A host freed just as the time ran out is left to the next check.
    if (!free || clock_.now() >= deadline) return Err(std::string(kCheckTimedOut));
    ++running_;
  }
  // Frees the place on each return below, so that a queued check can go on.
  struct Slot {
    LayoutChecks& checks;
    ~Slot() {
      {
        std::lock_guard lock(checks.mu_);
        --checks.running_;
      }
      checks.cv_.notify_all();
    }
  } slot{*this};

  const std::string token = dashboards_.insert_preview_page(std::move(*measured));
  const std::string id = random_hex_token();
  auto pending = dashboards_.wait_for_check(id);
  OnCancel wake_pending(stop, [&pending] {
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  MeasuringHost::Request request{
      id, preview_url(token), nonce,
      std::vector<CheckSize>(std::begin(kCheckSizes), std::end(kCheckSizes))};
  // A stop that came while the page was being set up ends here, before the host starts. The
  // pending check and the page must be undone by hand on each way out, since this page isn't
  // counted for eviction.
  if (stop.cancelled()) {
    dashboards_.forget_check(id);
    dashboards_.release_preview(token);
    return Err(std::string(kCheckHostClosed));
  }
  if (auto started = host_->start(request); !started) {
    dashboards_.forget_check(id);
    dashboards_.release_preview(token);
    return Err(std::move(started).error());
  }
  PendingCheck::State outcome;
  bool answered = false;
  {
    std::unique_lock lock(pending->mu);
    answered = clock_.wait_until(pending->cv, lock, deadline, [&] {
      return pending->state.widths.has_value() || pending->state.closed || stop.cancelled();
    });
    outcome = pending->state;
  }
  dashboards_.forget_check(id);
  dashboards_.release_preview(token);
  const bool timed_out = !answered;
  host_->finish(id, timed_out);
  // Widths that arrived win, even if a stop or a close came as well.
  if (outcome.widths) return std::move(*outcome.widths);
  if (timed_out) return Err(std::string(kCheckTimedOut));
  return Err(std::string(kCheckHostClosed));
}

std::shared_ptr<const tools::dashboard::LayoutChecker> layout_checker_of(
    std::shared_ptr<Dashboards> dashboards, std::shared_ptr<LayoutChecks> checks) {
  if (!dashboards || !checks) return nullptr;
  // The closure owns both objects: LayoutChecks holds Dashboards by reference, so the dashboards
  // must live as long as the checker does.
  return std::make_shared<const tools::dashboard::LayoutChecker>(
      [dashboards = std::move(dashboards), checks = std::move(checks)](const std::string& page) {
        return checks->run(page);
      });
}

}  // namespace qm::desktop
