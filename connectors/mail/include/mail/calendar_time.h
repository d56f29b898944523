// Times of the calendar tools: the range and event-time arguments read
// against a calendar's zone (a local time that occurs twice is its earlier
// instant, one the zone skips is refused, but a whole day always reads),
// and the day, clock and span texts the model reads, in English whatever
// the process locale. Zones come from the system's time-zone database.
// Years outside 1700 to 2200 are not read. Pure functions, any thread;
// none throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "mail/records.h"

namespace date {
class time_zone;
}

namespace qm::mail {

using Zone = date::time_zone;

inline constexpr int kMaxRangeDays = 62;

struct CalendarRange {
  Instant start;
  Instant end;
};

// The zone of an IANA name, or the sentence saying it is unknown here.
Result<const Zone*, std::string> find_zone(std::string_view name);

// An RFC 3339 date-time with its offset ("T", "t" or a blank between date
// and time; second 60 reads as 59 and one second more).
std::optional<Instant> parse_rfc3339(std::string_view text);
// A day written exactly YYYY-MM-DD (a four-digit year), read whole.
std::optional<std::chrono::year_month_day> parse_calendar_day(std::string_view text);

// A range bound: RFC 3339, or a day at 00:00:00 (a start) or 23:59:59 (an
// end) in `zone`; where the zone skips that time, the first instant after
// the gap (a start) or the last second before it (an end).
Result<Instant, std::string> parse_range_bound(std::string_view text, const Zone& zone,
                                               bool is_end);
// `range_start` and `range_end` of a call: start before end, at most 62 days.
Result<CalendarRange, std::string> parse_range(const Json& args, const Zone& zone);
// RFC 3339, or a local "YYYY-MM-DDTHH:MM[:SS]" in `zone`.
Result<Instant, std::string> parse_event_time(std::string_view text, const Zone& zone);

// "Mon 3 Feb 2025".
std::string format_day(std::chrono::year_month_day day);
// The local day of `at` in `zone`.
std::chrono::year_month_day local_day(Instant at, const Zone& zone);
// "9:05 am".
std::string format_clock_time(Instant at, const Zone& zone);
// "Mon 3 Feb 2025, 9:05 am".
std::string format_date_time(Instant at, const Zone& zone);
// "{start date-time} – {end}": the end's clock time alone when both fall on
// the same local day.
std::string format_span(Instant start, Instant end, const Zone& zone);

}  // namespace qm::mail
