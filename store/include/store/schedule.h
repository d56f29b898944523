// When a saved task runs and how far a run may go: its Schedule (a rule in
// local wall-clock time), the ClockTime of day it names, its CatchUp setting
// for slots that passed while the task could not run, and its RunLimits.
// Each has one stored JSON form (written compactly in a fixed member order,
// read in any order with unknown members ignored).
//
// Slots are computed in a time zone the caller passes (the computer's own,
// `local_zone()`, in the application; a fixed zone in tests) and returned as
// instants in UTC. Every search is bounded. Plain values and pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "base/json.h"
#include "base/result.h"
#include "base/time_text.h"

namespace qm::store {

// A time of day to the minute; hour below 24 and minute below 60 always.
class ClockTime {
 public:
  ClockTime() = default;
  // Nothing when hour > 23 or minute > 59.
  static std::optional<ClockTime> make(uint32_t hour, uint32_t minute);
  // Reads "7:05", "07:05" or "007:05"; refuses "7:5", "07:05:00", "24:00"
  // with "not a time of day: " and the input in double quotes.
  static Result<ClockTime, std::string> parse(std::string_view text);

  uint32_t hour() const { return hour_; }
  uint32_t minute() const { return minute_; }
  // "07:05".
  std::string text() const;
  // The local date-time of `day` at this time, zero seconds.
  date::local_seconds on_date(date::local_days day) const;

  bool operator==(const ClockTime&) const = default;

 private:
  ClockTime(uint32_t hour, uint32_t minute) : hour_(hour), minute_(minute) {}
  uint32_t hour_ = 0;
  uint32_t minute_ = 0;
};

enum class Weekday : uint8_t { mon, tue, wed, thu, fri, sat, sun };

// Rules of the five kinds, in their fixed order.
struct Hourly {
  uint32_t minute = 0;
  bool operator==(const Hourly&) const = default;
};
struct Daily {
  ClockTime time;
  bool operator==(const Daily&) const = default;
};
struct Weekdays {
  ClockTime time;
  bool operator==(const Weekdays&) const = default;
};
struct Weekly {
  std::vector<Weekday> days;  // as chosen; repetitions behave like the set
  ClockTime time;
  bool operator==(const Weekly&) const = default;
};
struct Monthly {
  uint32_t day = 1;  // a shorter month runs on its last day
  ClockTime time;
  bool operator==(const Monthly&) const = default;
};

struct Schedule {
  std::variant<Hourly, Daily, Weekdays, Weekly, Monthly> rule;

  // Nothing when the schedule may be saved, else the sentence for the user.
  std::optional<std::string> validate() const;
  // Whether `day` (a local date) is one of the schedule's days.
  bool falls_on(date::local_days day) const;
  // The first slot strictly after `after`; none when the bounded search
  // (9600 hours or 400 days) finds none.
  std::optional<Instant> next_after(Instant after, const date::time_zone& zone) const;
  // Half the schedule's period, kept within 1 and 12 hours.
  std::chrono::seconds derived_stale_limit() const;

  bool operator==(const Schedule&) const = default;
};

// The slots strictly after `from` and at or before `until`, oldest first,
// only the latest `cap` of them.
std::vector<Instant> slots_between(const Schedule& schedule, Instant from, Instant until,
                                   size_t cap, const date::time_zone& zone);

// The user's time zone: the one TZ names (a zone name, ":" and a name, or a
// path into the zoneinfo folder), else the computer's own (/etc/localtime;
// UTC when that can't be read). A TZ that names no known zone is logged
// once for each value and the computer's zone is used.
const date::time_zone& local_zone();

enum class CatchUpMode : uint8_t { once, skip };

struct CatchUp {
  CatchUpMode mode = CatchUpMode::once;
  std::optional<uint32_t> stale_after_hours;

  // How late a missed slot may be and still be caught up: the set hours (0
  // counted as 1), else the schedule's derived limit (12 hours without one).
  std::chrono::seconds stale_limit(const Schedule* schedule) const;
  bool operator==(const CatchUp&) const = default;
};

// The limits of one run; 40 steps and 30 minutes unless the task says more.
struct RunLimits {
  uint32_t max_steps = 40;
  uint32_t max_minutes = 30;
  bool operator==(const RunLimits&) const = default;
};

enum class RunOrigin : uint8_t { schedule, catch_up, manual };
std::string_view run_origin_text(RunOrigin origin);
std::optional<RunOrigin> run_origin_from_text(std::string_view text);

// "1 hour" for 3600 to 7199 seconds, otherwise the whole hours and " hours".
std::string format_hours(std::chrono::nanoseconds duration);

// JSON forms. Writers give compact text in the fixed member order; readers
// take a value the strict reader produced (duplicates are refused there).
std::string schedule_json(const Schedule& schedule);
std::string optional_schedule_json(const std::optional<Schedule>& schedule);  // "null" for none
std::string catch_up_json(const CatchUp& catch_up);
std::string run_limits_json(const RunLimits& limits);
Result<Schedule, std::string> read_schedule(const Json& value);
Result<std::optional<Schedule>, std::string> read_optional_schedule(const Json& value);
Result<CatchUp, std::string> read_catch_up(const Json& value);
Result<RunLimits, std::string> read_run_limits(const Json& value);

}  // namespace qm::store
