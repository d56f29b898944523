// The local application log: JSON-lines records tagged by `code`
// ("app_started", "model_call", "turn_error", "warning", ...) in the logs
// folder, and the per-kind error counts that error reports are made from.
// One process-wide log behind one lock; before it is opened every append is
// skipped.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/event.h"

namespace qm::desktop {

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

// Adds one to the count of an `error` event's kind (not `unknown`) for the
// current error-report window, keeping at most five request ids of the
// 36-character lowercase UUID form per kind. Other events are ignored.
void count_error_for_reports(const core::Event& event);
void count_error_code(std::string_view code);
// {kind: {"count": n, "request_ids": [...]}}.
Json error_report_counts();
void reset_error_report_counts();

}  // namespace qm::desktop
