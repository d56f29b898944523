/*
 * Turns log calls into records and delivers them to stderr, as one JSON object a line, and to the
 * registered sinks. `write` first compares the level with an atomic minimum, then builds the
 * record, and holds the logger's mutex while delivering it. Every change to the sinks or to stderr
 * recomputes that minimum under the same mutex. Sinks run with the mutex held and it is not
 * recursive, so a sink must not add or remove sinks or log at an enabled level.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qm::log {
namespace {

struct SinkEntry {
  int id;
  Level min_level;
  Sink sink;
};

struct Logger {
  std::mutex mu;
  std::vector<SinkEntry> sinks;
  int next_id = 1;
  bool stderr_on = true;
  Level stderr_level = Level::info;
};

// The lowest level any sink takes, read before a record is built so that a
// call below it costs a comparison. Above error: nothing takes anything.
std::atomic<int> g_min_level{static_cast<int>(Level::info)};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: logging may run during exit
  return *instance;
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division rounds towards zero, so times before 1970 leave a negative rest: -1 microsecond gives
  // 0 and -1, corrected to second -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// Called with the logger's lock held.
void refresh_min_level(const Logger& l) {
  // One above error: if nothing lowers it, `enabled` is false for all four levels.
  int lowest = static_cast<int>(Level::error) + 1;
  if (l.stderr_on) lowest = std::min(lowest, static_cast<int>(l.stderr_level));
  for (const auto& s : l.sinks) lowest = std::min(lowest, static_cast<int>(s.min_level));
  // Relaxed is enough, as the number guards no other data; a call racing with the change may still
  // go by the old level.
  g_min_level.store(lowest, std::memory_order_relaxed);
}

}  // namespace

bool enabled(Level level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "info";
}

Json record_json(const Record& record) {
  Json fields = Json::object();
  // A key given twice keeps its last value.
  for (const auto& f : record.fields) fields[f.key] = f.value;
  return Json{{"ts", utc_text(record.time)},
              {"level", level_text(record.level)},
              {"target", record.target},
              {"message", record.message},
              {"fields", std::move(fields)}};
}

int add_sink(Level min_level, Sink sink) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Ids count up and are not reused, so removing a stale one does nothing.
  int id = l.next_id++;
  l.sinks.push_back({id, min_level, std::move(sink)});
  refresh_min_level(l);
  return id;
}

void remove_sink(int id) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  std::erase_if(l.sinks, [id](const SinkEntry& e) { return e.id == id; });
  refresh_min_level(l);
}

void set_stderr_level(Level min_level) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Also undoes an earlier `silence_stderr`.
  l.stderr_on = true;
  l.stderr_level = min_level;
  refresh_min_level(l);
}

void silence_stderr() {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.stderr_on = false;
  refresh_min_level(l);
}

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields, std::source_location where) {
  if (!enabled(level)) return;
  Record record{std::chrono::system_clock::now(),
                level,
                std::string(target),
                std::string(message),
                std::move(fields),
                where.file_name(),
                where.line()};
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // The first check used the lowest level of all takers, so each one's own level is tested again.
  if (l.stderr_on && level >= l.stderr_level) {
    // The line goes out whole, newline included, in one call under the lock, so records from
    // several threads do not mix.
    std::string line = to_json_text(record_json(record));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  for (const auto& s : l.sinks) {
    if (level >= s.min_level) s.sink(record);
  }
}

}  // namespace qm::log
