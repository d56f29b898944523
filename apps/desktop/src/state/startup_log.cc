/*
 * Starts the diagnostics in two steps, each run once per process. init_logging installs the report
 * layer, the panic hook and an observer for caught panics; log_start_up then installs the app log,
 * takes the last run's crash marker and records both through record_start.
 */
#include "desktop/state/startup_log.h"

#include <mutex>

#include "base/log.h"
#include "base/runtime.h"
#include "desktop/app/app_config.h"
#include "desktop/state/platform_paths.h"

namespace qm::desktop {

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // From the first line on, standard error gets only what the log gets;
    // the log itself joins once the start-up has made it.
    diagnostics::install_report_layer();
    diagnostics::install_panic_hook(logs_dir(), config::kVersion);
    set_panic_observer([](std::source_location where) { diagnostics::caught_panic(where); });
  });
}

void record_start(diagnostics::AppLog& log, const std::optional<diagnostics::CrashMarker>& marker,
                  diagnostics::ReportCounters& counters) {
  log.record(diagnostics::records::AppStarted{
      std::string(config::kVersion), std::string(config::kOs), std::string(config::kArch)});
  if (!marker) return;
  counters.count(diagnostics::ReportCode::crashed_last_run);
  log.record(diagnostics::records::CrashedLastRun{marker->version, marker->location});
}

void log_start_up() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto dir = logs_dir();
    // The once flag is spent even when there is no logs folder, so later calls do nothing.
    if (!dir) return;
    diagnostics::install_app_log(*dir);
    auto marker = diagnostics::take_crash_marker(*dir);
    // Called a second time because the first call, in init_logging, came before there was an app
    // log to join.
    diagnostics::install_report_layer();
    record_start(*diagnostics::installed_app_log(), marker, diagnostics::report_counters());
  });
}

}  // namespace qm::desktop
