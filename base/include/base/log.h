// The process-wide structured logger. A record is a level, a target naming the
// module ("desktop::notifications"), a message and named fields; sinks receive
// whole records and write them as they like. The default sink writes each
// record of level info and above to standard error as one JSON line.
//
// Thread safety: every function here may be called from any thread; sinks are
// called one record at a time, under the logger's lock, so a sink must not log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm::log {

enum class Level { debug, info, warn, error };

std::string_view level_text(Level level);

struct Field {
  std::string key;
  Json value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The call site: the file as the build names it (relative to the project)
  // and the line; none for a record made without one.
  const char* file = nullptr;
  uint32_t line = 0;
};

// One JSON object per record: {"fields":{...},"level":...,"message":...,
// "target":...,"ts":"<RFC 3339 UTC>"}.
Json record_json(const Record& record);

using Sink = std::function<void(const Record&)>;

// Adds a sink that receives every record at `min_level` or above; answers an
// id for remove_sink.
int add_sink(Level min_level, Sink sink);
void remove_sink(int id);
// Turns the standard-error sink on or off (on at start).
void set_stderr_level(Level min_level);
void silence_stderr();

// Formats nothing when no sink (standard error included) takes `level`.
void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {},
           std::source_location where = std::source_location::current());
// Whether any sink takes records of `level`.
bool enabled(Level level);

inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::debug, target, message, std::move(fields), where);
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  write(Level::info, target, message, std::move(fields), where);
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  write(Level::warn, target, message, std::move(fields), where);
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  write(Level::error, target, message, std::move(fields), where);
}

}  // namespace qm::log
