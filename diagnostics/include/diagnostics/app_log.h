// The application log: the program's lasting record of what went wrong, as
// JSON lines in `app.log` of the logs folder with four older generations
// beside it. A record carries codes, ids, counts, times and shortened
// source locations only: never a message, a file's content, a prompt or a
// path of the user's.
//
// One AppLog per process, installed once; before that (and for a whole run
// without an application data folder) every record is dropped. Every
// function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "core/model_types.h"

namespace qm::diagnostics {

enum class SchedulerTrouble : uint8_t {
  interrupted_runs_not_closed,
  schedule_not_checked,
  run_not_started,
  run_not_marked_going,
  run_end_not_recorded,
  run_panicked,
};
std::string_view scheduler_trouble_text(SchedulerTrouble trouble);

namespace records {
struct AppStarted {
  std::string version, os, arch;
};
struct CrashedLastRun {
  std::string version, location;
};
struct Panic {
  std::string location;
  bool fatal = false;
};
struct TurnPanicked {
  Uuid chat;
};
struct TurnError {
  Uuid chat;
  core::ErrorKind kind = core::ErrorKind::unknown;
  std::optional<std::string> request_id;
};
struct TurnEnded {
  Uuid chat;
  core::TurnEndReason reason = core::TurnEndReason::complete;
};
struct ModelCall {
  Uuid chat;
  uint64_t input = 0, output = 0, latency_ms = 0, total_ms = 0;
};
struct Warning {
  log::Level level = log::Level::warn;
  std::string target;
  std::string location;
  // Records of the same target and location held back since the last one
  // written (a call site that fires in a loop must not fill the disk).
  uint64_t dropped_before = 0;
};
struct Scheduler {
  SchedulerTrouble trouble = SchedulerTrouble::run_panicked;
};
}  // namespace records

using ReporterEvent = std::variant<records::AppStarted, records::CrashedLastRun, records::Panic,
                                   records::TurnPanicked, records::TurnError, records::TurnEnded,
                                   records::ModelCall, records::Warning, records::Scheduler>;

// The record as a JSON object: `code` and the fields, without `at`.
Json record_object(const ReporterEvent& event);
// One line: the object with `at` (UTC, milliseconds, "Z"), keys in ascending
// byte order, compact, and a line feed.
std::string record_line(const ReporterEvent& event, std::chrono::system_clock::time_point at);

inline constexpr std::string_view kAppLogName = "app.log";
inline constexpr int kAppLogGenerations = 4;  // app.log.1 .. app.log.4
inline constexpr uint64_t kAppLogRotateBytes = 1u << 20;

class AppLog {
 public:
  explicit AppLog(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Waits for the lock and writes the record; every failure is silent.
  void record(const ReporterEvent& event);
  // Writes only when the lock is free at once; false when it was held. For
  // the panic hook, which may run on a thread that holds the lock.
  bool try_record(const ReporterEvent& event);

 private:
  void append_locked(const ReporterEvent& event);
  void rotate_locked();
  void close_locked();

  const std::filesystem::path dir_;
  std::mutex mu_;
  int fd_ = -1;
  int dir_fd_ = -1;  // the folder `fd_` was opened in
  uint64_t size_ = 0;
};

// Installs the process's log for `dir`; a second call leaves the first.
void install_app_log(const std::filesystem::path& dir);
// The installed log, or null.
AppLog* installed_app_log();
// Records through the installed log, waiting for its lock; dropped when
// none is installed.
void record(const ReporterEvent& event);

// The last `n` lines of the log and its generations, oldest first. Each
// file is read up to its first line that is not UTF-8 or is longer than
// kAppLogMaxLine, and at most kAppLogMaxFileRead bytes of it: the files are
// the user's and anything may stand under their names.
inline constexpr size_t kAppLogMaxLine = 64 * 1024;
inline constexpr uint64_t kAppLogMaxFileRead = 8u << 20;
std::vector<std::string> app_log_tail(const std::filesystem::path& dir, size_t n);

// "path:line", an absolute path cut to its last three components, so that
// no user's or builder's folder name reaches a record; "unknown:0" without
// a location.
std::string short_location(std::optional<std::string_view> file, std::optional<uint32_t> line);
std::string short_location(const std::source_location& where);

// How often one call site may reach the log: a page or a peer that provokes
// the same warning again and again must not fill the disk. Of each kind
// (target and location) at most kBurst records are written per minute; the
// ones dropped are counted, and the next record of that kind written
// carries the count.
class WarningLimiter {
 public:
  static constexpr size_t kBurst = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxKinds = 1024;

  struct Verdict {
    bool write = true;
    uint64_t dropped_before = 0;  // dropped since the last one written
  };
  Verdict admit(const std::string& kind, std::chrono::steady_clock::time_point now);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point window_start;
    size_t written = 0;
    uint64_t dropped = 0;
  };
  std::mutex mu_;
  std::map<std::string, Kind> kinds_;
};

// Makes every warning and error logged in the process a `warning` record
// (level, target and location; never the message or the fields), written to
// the installed log (dropped while there is none) and the same line to
// standard error, under one limiter; the logger's own standard-error sink
// is turned off, so that calls below warning format nothing anywhere and
// nothing else of a record reaches standard error. Once per process; later
// calls do nothing.
void install_report_layer();
// A call site's path relative to this project's tree when it lies in it
// (the build names sources by absolute paths); any other path unchanged.
std::string_view project_relative(std::string_view file);
// The sink's body, for tests: the record a log record becomes, or none
// when the limiter holds it back.
std::optional<records::Warning> warning_record(const log::Record& record);

}  // namespace qm::diagnostics
