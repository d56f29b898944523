// Start-up logging: the two steps at the very start of the process that
// prepare local diagnostics before anything else can fail.
//
// `init_logging`, the first step of main, fixes the logs folder and installs
// the panic hook on the thread that runs main. `log_start_up`, the first
// step of the setup, installs the application log, takes the previous run's
// crash marker, routes warnings and errors into the log and records the
// start (and the crash, counted once for the error reports). Both run once;
// a second call changes nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "diagnostics/app_log.h"
#include "diagnostics/panic.h"
#include "diagnostics/report_counters.h"

namespace qm::desktop {

void init_logging();
void log_start_up();

// The start's records, after the marker was taken: `app_started`, then,
// when there was a marker, one more `crashed_last_run` for the reports and
// its record.
void record_start(diagnostics::AppLog& log, const std::optional<diagnostics::CrashMarker>& marker,
                  diagnostics::ReportCounters& counters);

}  // namespace qm::desktop
