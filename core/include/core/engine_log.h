// The engine's log lines (warnings and errors with a target and named
// fields). By default they go to standard error as JSON lines; the
// application points them at its own log, tests capture them. The handler may
// be replaced at any time from any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qm::core {

enum class LogLevel { warn, error };

struct LogRecord {
  LogLevel level = LogLevel::error;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogHandler = std::function<void(const LogRecord&)>;

// Replaces the handler; an empty handler restores the default.
void set_engine_log_handler(LogHandler handler);
void engine_log(const LogRecord& record);

}  // namespace qm::core
