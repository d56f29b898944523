// The error reports' service: the user's switch (`settings.error_reports`,
// off only when it reads exactly "off") and the one upload task, started at
// start-up after the accounts and whenever the user turns reports on,
// stopped when they are turned off. The task runs on the runtime's elastic
// pool and reads the switch on a blocking worker.
//
// Thread safety: any thread; the lock guards only the task's handle and is
// never held across a wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/runtime.h"
#include "desktop/state/store_cell.h"
#include "diagnostics/app_log.h"
#include "diagnostics/report_upload.h"

namespace qm::desktop {

inline constexpr std::string_view kErrorReportsKey = "settings.error_reports";

// On, off, or unknown when the store cannot be opened or read. Blocks.
diagnostics::ReportSwitch read_report_switch(StoreCell* cell);

class Reporter {
 public:
  struct Services {
    Runtime* runtime = nullptr;
    std::shared_ptr<StoreCell> cell;
    // The account that carries a report, or null while accounts are off.
    std::function<std::shared_ptr<router::RouterAuth>()> auth;
    diagnostics::ReportCounters* counters = nullptr;  // the process's when null
    diagnostics::ReportIdentity identity;             // the build's when empty
    // Tests hand in a virtual clock, their own waits and the fakes' trust.
    std::function<Instant()> now;
    std::function<uint64_t()> random;
    std::function<bool(std::chrono::seconds, const CancellationToken&)> sleep;
    router::HttpSettings http;
  };
  explicit Reporter(Services services);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Records through the application log.
  static void record(const diagnostics::ReporterEvent& event) { diagnostics::record(event); }

  // Starts the task unless one is running.
  void ensure_uploader();
  // Cancels the running task, if any.
  void stop_uploader();
  bool uploader_running();

  diagnostics::ReportCounters& counters() { return *services_.counters; }
  StoreCell* cell() const { return services_.cell.get(); }
  Runtime& runtime() const { return *services_.runtime; }

  // The report identity of this build: its version, "linux" and its channel.
  static diagnostics::ReportIdentity build_identity();

 private:
  struct Task {
    CancellationSource stop;
    std::atomic<bool> finished{false};
  };
  Services services_;
  std::mutex mu_;
  std::shared_ptr<Task> task_;
};

// The commands' steps, on a blocking worker: the switch as the interface
// shows it, or the store's sentence.
Result<bool, std::string> error_reports_step(StoreCell* cell);
// Stores "on" or "off"; then turning on clears what was counted while off
// (unless a task runs) and starts the task, turning off stops it and clears
// the counts. A failed write changes nothing.
Result<void, std::string> error_reports_set_step(Reporter& reporter, bool on);

}  // namespace qm::desktop
