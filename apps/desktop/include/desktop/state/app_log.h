// The local application log: JSON-lines records tagged by `code`
// ("app_started", "model_call", "turn_error", "warning", ...) in the logs
// folder, and the per-kind error counts that error reports are made from.
// One process-wide log behind one lock; before it is opened every append is
// skipped.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/event.h"

namespace qm::desktop {

// The log file in the logs folder and its size limit: an append that would
// take it past the limit first moves it aside to "app.log.1" (replacing the
// one before), so the log never holds more than about twice the limit.
inline constexpr std::string_view kAppLogName = "app.log";
inline constexpr uintmax_t kAppLogMaxBytes = 1u << 20;

class AppLog {
 public:
  // Opens (creating the folder) the log in `logs_dir`; the first call wins.
  static void open(const std::filesystem::path& logs_dir);
  // Appends {"at": <UTC time>, "code": code, ...fields}; false when the log
  // is not open or the write failed.
  static bool append(std::string_view code, const Json& fields);
  static bool is_open();
  static std::optional<std::filesystem::path> file();
  // Tests only: forget the open log.
  static void reset_for_tests();
};

// How often one warning may reach the log: a page or a peer that provokes
// the same warning again and again must not fill the disk. Of each kind
// (target and message) at most kBurst records are written per minute; the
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

// Adds one to the count of an `error` event's kind (not `unknown`) for the
// current error-report window, keeping at most five request ids of the
// 36-character lowercase UUID form per kind. Other events are ignored.
void count_error_for_reports(const core::Event& event);
void count_error_code(std::string_view code);
// {kind: {"count": n, "request_ids": [...]}}.
Json error_report_counts();
void reset_error_report_counts();

}  // namespace qm::desktop
