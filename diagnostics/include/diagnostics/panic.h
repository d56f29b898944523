// Panics and the crash marker. A panic is an exception caught at a step's
// edge (a blocking step, a command body, the turn runner, a GTK callback),
// std::terminate, or a fatal signal. Each runs the panic hook on its own
// thread: one line "Quenmoor panicked at <location>" on standard error (the
// exception's text never), a `panic` record when the log's lock is free,
// and, when the panic is fatal (on the thread that ran main, or ending the
// process), the marker `crashed.json` in the logs folder, at most once per
// process. The next start takes the marker and records the crash.
//
// Every function may be called from any thread; the signal handlers make
// only async-signal-safe calls.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qm::diagnostics {

struct CrashMarker {
  std::string version;
  std::string location;
  bool operator==(const CrashMarker&) const = default;
};

inline constexpr std::string_view kCrashMarkerName = "crashed.json";
// A marker holds a version and a location; a file far larger is not one.
inline constexpr uint64_t kCrashMarkerCap = 64 * 1024;

// At process start, on the thread that runs main: that thread becomes the
// main thread, `logs_dir` (none without an application data folder) the
// folder of the marker, and the terminate handler and the fatal-signal
// handlers are installed. Once per process; later calls do nothing.
void install_panic_hook(const std::optional<std::filesystem::path>& logs_dir,
                        std::string_view version);

bool on_main_thread();

// The hook's body. `fatal` marks a panic that leaves a marker.
void panic_hook(const std::string& location, bool fatal);
// An exception caught at a step's edge, at `where` (the edge): fatal on the
// main thread only.
void caught_panic(std::source_location where = std::source_location::current());

// The marker's text, as the hook writes it.
std::string crash_marker_text(const CrashMarker& marker);
// Reads and removes the marker and keeps it as last_crash(). A marker that
// is not JSON of the right shape counts as a crash with empty values; one
// that cannot be read, is not UTF-8 or is larger than the cap is left where
// it is and counts as none.
std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& logs_dir);
// What the start took; none before it or when there was no marker.
std::optional<CrashMarker> last_crash();

}  // namespace qm::diagnostics
