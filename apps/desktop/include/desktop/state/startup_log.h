// Start-up logging: the two steps at the very start of the process that
// prepare local diagnostics before anything else can fail.
//
// `init_logging` fixes the logs folder and installs the process's panic hook
// (an uncaught exception or std::terminate writes a crash marker, then the
// process aborts). `log_start_up` opens the application log, takes the
// previous run's crash marker, routes warnings and errors into the log and
// writes the start-up record. Both run once, on the main thread; a second
// call changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

struct CrashMarker {
  std::string version;
  std::string location;
  bool operator==(const CrashMarker&) const = default;
};

void init_logging();
void log_start_up();

// Makes a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) leave the
// crash marker in `logs_dir` too, from an async-signal-safe handler that
// then hands the signal on to the handler it replaced (or the default).
// init_logging calls it; tests call it in a child process.
void install_crash_signal_handlers(const std::filesystem::path& logs_dir);

// The marker file "crashed.json" in the logs folder.
void write_crash_marker(const std::filesystem::path& logs_dir, const CrashMarker& marker);
// Reads and removes the marker; none when there is none or it cannot be read.
std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& logs_dir);

// The start-up steps against an explicit logs folder (tests use a temporary one).
void log_start_up_in(const std::optional<std::filesystem::path>& logs_dir);

}  // namespace qm::desktop
