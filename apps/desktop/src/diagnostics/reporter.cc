/*
 * Runs the background upload of error reports and the setting that switches it. A Reporter keeps
 * at most one current task, guarded by mu_; the task works on its own copy of the service handles,
 * so it can outlive the Reporter. In the store, any value but off, a missing key included, means
 * on. A change writes the key first and then starts or stops the task, so a failed write leaves
 * the uploader as it was.
 */
#include "desktop/diagnostics/reporter.h"

#include "desktop/app/app_config.h"
#include "desktop/turns/turn_runner.h"

namespace qm::desktop {

// Gives unknown for each failure, so the uploader can tell a store it couldn't read from a choice
// the user made.
diagnostics::ReportSwitch read_report_switch(StoreCell* cell) {
  if (cell == nullptr) return diagnostics::ReportSwitch::unknown;
  auto store = cell->handle();
  if (!store.ok()) return diagnostics::ReportSwitch::unknown;
  auto value = (*store)->kv_get(kErrorReportsKey);
  if (!value.ok()) return diagnostics::ReportSwitch::unknown;
  return *value == std::optional<std::string>("off") ? diagnostics::ReportSwitch::off
                                                     : diagnostics::ReportSwitch::on;
}

diagnostics::ReportIdentity Reporter::build_identity() {
  return {std::string(config::kVersion), std::string(config::kOs), std::string(config::kChannel)};
}

// Fills in only what the caller left empty. An identity without an app version is replaced whole,
// its other fields included.
Reporter::Reporter(Services services) : services_(std::move(services)) {
  if (services_.counters == nullptr) services_.counters = &diagnostics::report_counters();
  if (services_.identity.app_version.empty()) services_.identity = build_identity();
  if (!services_.now) services_.now = diagnostics::system_now;
  if (!services_.random) services_.random = diagnostics::system_random;
  if (!services_.sleep) services_.sleep = diagnostics::system_sleep;
}

// Asks the task to stop but doesn't wait for its end.
Reporter::~Reporter() { stop_uploader(); }

void Reporter::ensure_uploader() {
  std::lock_guard lock(mu_);
  // A finished task counts as none, so a later call can start a new one.
  if (task_ && !task_->finished.load()) return;
  auto task = std::make_shared<Task>();
  diagnostics::UploadEnv env;
  env.counters = services_.counters;
  env.identity = services_.identity;
  env.auth = services_.auth;
  env.now = services_.now;
  env.random = services_.random;
  env.sleep = services_.sleep;
  env.http = services_.http;
  // The switch is read on a blocking worker; a worker that fails reads as
  // unknown, as an unreadable store does.
  env.read_switch = [runtime = services_.runtime,
                     cell = services_.cell](const CancellationToken& stop) {
    auto outcome = runtime->run_blocking([cell] { return read_report_switch(cell.get()); }, stop);
    return outcome.ok() ? outcome.value() : diagnostics::ReportSwitch::unknown;
  };
  // Both callbacks set finished. A route that left it false would make this method take a dead
  // task for a running one and start no other.
  const bool started = services_.runtime->spawn_long(
      [task, env = std::move(env)](const CancellationToken& runtime_stop) {
        // Either stop ends the task: the runtime's at exit, or ours.
        OnCancel forward(runtime_stop, [task] { task->stop.cancel(); });
        diagnostics::report_upload_task(env, task->stop.token());
        task->finished.store(true);
      },
      [task] { task->finished.store(true); });
  // A refused start leaves task_ empty or finished, so the next call tries again.
  if (started) task_ = std::move(task);
}

// Takes the task out under the lock but cancels after releasing it, so no cancel handler runs
// under mu_. uploader_running turns false at once, though the old task may still be ending.
void Reporter::stop_uploader() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
    task_.reset();
  }
  if (task) task->stop.cancel();
}

bool Reporter::uploader_running() {
  std::lock_guard lock(mu_);
  return task_ && !task_->finished.load();
}

Result<bool, std::string> error_reports_step(StoreCell* cell) {
  if (cell == nullptr) return Err(std::string(kNoAppDataDirectory));
  auto store = cell->handle();
  if (!store.ok()) return Err(store.error());
  auto value = (*store)->kv_get(kErrorReportsKey);
  if (!value.ok()) return Err(value.error().headline());
  return *value != std::optional<std::string>("off");
}

Result<void, std::string> error_reports_set_step(Reporter& reporter, bool on) {
  auto written =
      reporter.runtime().run_blocking([cell = reporter.cell(), on]() -> Result<void, std::string> {
        if (cell == nullptr) return Err(std::string(kNoAppDataDirectory));
        auto store = cell->handle();
        if (!store.ok()) return Err(store.error());
        if (auto set = (*store)->kv_set(kErrorReportsKey, on ? "on" : "off"); !set.ok())
          return Err(set.error().headline());
        return {};
      });
  // There are two layers of failure: the outer result says whether the worker ran the step, the
  // inner one whether the store took the value.
  if (!written.ok()) return Err(step_failure_text(written));
  if (!written.value().ok()) return Err(written.value().error());
  // Switching on while the uploader already runs keeps the counts gathered so far.
  if (on) {
    // What was counted while reports were off is not sent.
    if (!reporter.uploader_running()) diagnostics::clear_report_counts(reporter.counters());
    reporter.ensure_uploader();
  } else {
    reporter.stop_uploader();
    diagnostics::clear_report_counts(reporter.counters());
  }
  return {};
}

}  // namespace qm::desktop
