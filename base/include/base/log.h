// The process-wide structured logger. A record is a level, a target naming the
// module ("desktop::notifications"), a message and named fields; sinks receive
// whole records and write them as they like. The default sink writes each
// record of level info and above to standard error as one JSON line.
//
// Thread safety: every function here may be called from any thread; sinks are
// called one record at a time, under the logger's lock, so a sink must not log.
#pragma once

#include <chrono>
#include <functional>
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

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  write(Level::debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  write(Level::info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  write(Level::warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  write(Level::error, target, message, std::move(fields));
}

}  // namespace qm::log
