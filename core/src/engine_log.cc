/*
 * Routes log records to one replaceable process-wide handler, or to stderr as one JSON object per
 * line when none is set.
 */
#include "core/engine_log.h"

#include <cstdio>
#include <mutex>

#include "base/json.h"

namespace qm::core {
namespace {

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}
LogHandler& handler() {
  static LogHandler h;
  return h;
}

void write_default(const LogRecord& record) {
  Json line = Json::object();
  line["level"] = record.level == LogLevel::warn ? "warn" : "error";
  line["target"] = record.target;
  line["message"] = record.message;
  for (const auto& [name, value] : record.fields) line["fields"][name] = value;
  std::fprintf(stderr, "%s\n", to_json_text(line).c_str());
}

}  // namespace

void set_engine_log_handler(LogHandler h) {
  std::lock_guard lock(handler_mutex());
  handler() = std::move(h);
}

void engine_log(const LogRecord& record) {
  LogHandler h;
  {
    // The handler is copied under the lock and called after its release, so a handler that logs or
    // replaces itself does not deadlock.
    std::lock_guard lock(handler_mutex());
    h = handler();
  }
  if (h) h(record);
  else write_default(record);
}

}  // namespace qm::core
