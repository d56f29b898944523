/*
 * Turns dates and times written by the model or a calendar into instants, and instants back into
 * text, always in a given timezone. Parsing tries a full RFC 3339 timestamp first, which carries
 * its own offset, and then falls back to local forms, which need the zone to become an instant.
 * Most of the care goes into local times that a clock change skips or repeats, and into years that
 * nanosecond instants could not hold. The formatting functions build on local_day and
 * format_clock_time, so that dates and clock times agree on the zone.
 */
#include "mail/calendar_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <optional>
#include <sstream>

#include "base/unicode.h"

namespace qm::mail {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Indexed by the C encoding of a weekday, in which Sunday is 0, so the order must not change.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `n` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Instants count nanoseconds from 1970 in a signed 64-bit number, which
// reaches from 1677 to 2262; a year outside these bounds (whoever wrote it:
// an invitation on the user's calendar, the model) is not read at all, as
// on the Outlook side.
constexpr int kEarliestYear = 1700;
constexpr int kLatestYear = 2200;

bool year_in_bounds(int year) { return year >= kEarliestYear && year <= kLatestYear; }

std::string quoted_text(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string zone_name(const Zone& zone) { return std::string(zone.name()); }

// The instant of a local time in `zone`: the earlier of two, none when the
// zone skips it.
std::optional<Instant> local_instant(date::local_time<nanoseconds> local, const Zone& zone) {
  // The zone lookup works in whole seconds, while the fraction stays in the instant computed
  // below.
  const auto info = zone.get_info(date::floor<seconds>(local));
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // For a repeated time, first is the offset in force before the clocks went back, which gives the
  // earlier instant. In New York 01:30 on 1 November 2026 happens twice, and -4 hours makes it
  // 05:30 UTC rather than 06:30.
  const auto offset = info.first.offset;
  return Instant(local.time_since_epoch() - offset);
}

// Whether the text opens with a four-digit year and "-": the parser alone
// would also take a sign or a shorter year.
bool opens_with_year(std::string_view text) {
  return digits(text, 0, 4) && text.size() > 4 && text[4] == '-';
}

// Whether the text opens with a year (as above) outside the bounds.
bool year_out_of_bounds(std::string_view text) {
  // False also for text that does not open with a year at all; such text is left for the parsers
  // to refuse with their own message.
  return opens_with_year(text) && !year_in_bounds(*digits(text, 0, 4));
}

std::string out_of_bounds_text(std::string_view text) {
  return quoted_text(text) + " is outside the years " + std::to_string(kEarliestYear) + " to " +
         std::to_string(kLatestYear);
}

// A local date-time in exactly one of the given forms, read whole.
std::optional<date::local_seconds> parse_local(std::string_view text, const char* form) {
  if (!opens_with_year(text)) return std::nullopt;
  std::istringstream in{std::string(text)};
  date::local_seconds value;
  in >> date::parse(form, value);
  // The stream must be used up, or a tail such as "Z" or an offset would be dropped silently and
  // the time read as local.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return value;
}

std::optional<date::local_days> parse_day(std::string_view text) {
  // The whole text must be the date, so a date followed by a time is not taken for a day here.
  if (!opens_with_year(text)) return std::nullopt;
  std::istringstream in{std::string(text)};
  date::local_days value;
  in >> date::parse("%Y-%m-%d", value);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return value;
}

// The nonexistent case gets its own message, so that a well-formed time skipped by a clock change
// is not reported as a format error.
Result<Instant, std::string> local_or_refusal(date::local_seconds local, std::string_view text,
                                              const Zone& zone) {
  auto at = local_instant(date::local_time<nanoseconds>(local.time_since_epoch()), zone);
  if (!at) return Err(quoted_text(text) + " does not exist in timezone " + zone_name(zone));
  return *at;
}

}  // namespace

std::optional<std::chrono::year_month_day> parse_calendar_day(std::string_view text) {
  auto day = parse_day(text);
  if (!day || year_out_of_bounds(text)) return std::nullopt;
  // A local day and a system day both count days from 1970-01-01, so the count carries over
  // without a zone.
  return std::chrono::year_month_day(std::chrono::sys_days(day->time_since_epoch()));
}

// The pointer refers to an entry of the date library's timezone database; callers use it but do
// not free it.
Result<const Zone*, std::string> find_zone(std::string_view name) {
  const std::string refusal = "the calendar's timezone \"" + std::string(name) +
                              "\" is not in this computer's timezone database";
  if (name.empty() || name.size() > 255) return Err(refusal);
  // locate_zone reports an unknown name by throwing. The catch turns that, and a failure to load
  // the database, into the same refusal, so no exception reaches the callers.
  try {
    return date::locate_zone(name);
  } catch (...) {
    return Err(refusal);
  }
}

std::optional<Instant> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t.size() > 64) return std::nullopt;
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The digits read above already prove that these positions exist, so the separators can be
  // indexed directly.
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // Second 60 is let through for leap seconds. The sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // The year is checked before any nanosecond arithmetic, which a far-off year would overflow.
  if (!year_in_bounds(*year)) return std::nullopt;
  size_t at = 19;
  nanoseconds fraction{0};
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t first = at;
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before: ".25"
    // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
    // accepted but add nothing.
    int64_t scale = 100'000'000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      fraction += nanoseconds((t[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  minutes offset{0};
  if (t[at] == 'Z' || t[at] == 'z') {
    if (at + 1 != t.size()) return std::nullopt;
  } else if (t[at] == '+' || t[at] == '-') {
    auto oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    // The length test comes before the look at the colon, so t[at + 3] is read only when the
    // offset has its full six characters.
    if (!oh || !om || at + 6 != t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (t[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const auto local = date::sys_days(ymd).time_since_epoch() + hours(*hour) + minutes(*minute) +
                     seconds(*second) + fraction;
  // The written time is ahead of UTC by the offset, so the offset is subtracted: 09:00+02:00 is
  // 07:00 UTC.
  return Instant(std::chrono::duration_cast<nanoseconds>(local - offset));
}

// Reads one end of a range. A timestamp is used exactly as given for either end, while a bare date
// stands for the whole local day: as a start it means 00:00:00, as an end 23:59:59. The same date
// at both ends therefore covers that one day.
Result<Instant, std::string> parse_range_bound(std::string_view text, const Zone& zone,
                                               bool is_end) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  // The bounds come first, both for a message that names them and because parse_day would accept
  // such a year and pass it on to the nanosecond conversion.
  if (year_out_of_bounds(trimmed)) return Err(out_of_bounds_text(trimmed));
  if (auto at = parse_rfc3339(trimmed)) return *at;
  if (auto day = parse_day(trimmed)) {
    const date::local_seconds local =
        date::local_seconds(*day) + (is_end ? seconds(86'399) : seconds(0));
    // A day always exists even where its midnight does not (Cairo, Santiago,
    // Havana and others move their clocks from 24:00 to 01:00): a start is
    // then the first instant of the local day, the end of the gap, and an
    // end whose 23:59:59 is skipped the last second before the gap.
    const auto info = zone.get_info(local);
    if (info.result == date::local_info::nonexistent) {
      // A zone that moved across the date line skipped whole days (Apia
      // on 30 December 2011): both ends of such a day fall in one gap.
      const auto other =
          zone.get_info(date::local_seconds(*day) + (is_end ? seconds(0) : seconds(86'399)));
      // Both ends of the day being skipped is not enough, so the gaps are compared by the instant
      // they end; the same instant means that one gap swallowed the whole day.
      if (other.result == date::local_info::nonexistent && other.second.begin == info.second.begin)
        return Err(quoted_text(trimmed) + " does not exist in timezone " + zone_name(zone) +
                   ": its clocks skipped that whole day");
      // In a gap, second describes the time after the change, so its begin is the instant at which
      // the clocks jumped. Where 00:00 became 01:00, a start then reads 01:00 local time.
      const date::sys_seconds gap_end = info.second.begin;
      return Instant(gap_end.time_since_epoch() - (is_end ? seconds(1) : seconds(0)));
    }
    // Where the day's last hour repeats, its end is the later 23:59:59, so
    // events in the repeated hour fall inside the range.
    if (info.result == date::local_info::ambiguous && is_end)
      return Instant(local.time_since_epoch() - info.second.offset);
    // A repeated midnight at the start of a range falls through to here and takes the earlier
    // instant, so the range covers both passes.
    return local_or_refusal(local, trimmed, zone);
  }
  return Err(quoted_text(trimmed) + " is not a YYYY-MM-DD date or RFC 3339 timestamp");
}

// Reads range_start and range_end from a tool call and returns the first problem found, checking
// the start before the end.
Result<CalendarRange, std::string> parse_range(const Json& args, const Zone& zone) {
  // The pointer leads into args and copies nothing. Arguments that are no object, a missing key
  // and a value that is no string all give null, so they are reported alike as missing.
  auto text_arg = [&args](const char* key) -> const std::string* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* start_text = text_arg("range_start");
  if (!start_text) return Err(std::string("missing range_start"));
  auto start = parse_range_bound(*start_text, zone, false);
  if (!start.ok()) return Err(std::move(start).error());
  const std::string* end_text = text_arg("range_end");
  if (!end_text) return Err(std::string("missing range_end"));
  auto end = parse_range_bound(*end_text, zone, true);
  if (!end.ok()) return Err(std::move(end).error());
  if (!(*start < *end)) return Err(std::string("range_end must be after range_start"));
  // The span is elapsed time between the two instants, not a count of calendar dates; a span of
  // exactly the limit passes.
  if (*end - *start > days(kMaxRangeDays))
    return Err("range spans more than " + std::to_string(kMaxRangeDays) +
               " days \xE2\x80\x94 narrow it");
  return CalendarRange{*start, *end};
}

Result<Instant, std::string> parse_event_time(std::string_view text, const Zone& zone) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (year_out_of_bounds(trimmed)) return Err(out_of_bounds_text(trimmed));
  if (auto at = parse_rfc3339(trimmed)) return *at;
  // Each form must match the whole text: 2026-03-05T09:30 fails the first for want of seconds and
  // matches the second. A bare date matches neither, since an event needs a clock time.
  for (const char* form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M"}) {
    if (auto local = parse_local(trimmed, form)) return local_or_refusal(*local, trimmed, zone);
  }
  return Err(quoted_text(trimmed) + " is not an RFC 3339 timestamp or YYYY-MM-DDTHH:MM date-time");
}

// Uses the fixed English tables above, not the locale, and does not pad the day: "Thu 5 Mar 2026".
std::string format_day(std::chrono::year_month_day day) {
  const date::year_month_day d{date::year(static_cast<int>(day.year())),
                               date::month(static_cast<unsigned>(day.month())),
                               date::day(static_cast<unsigned>(day.day()))};
  const date::weekday wd{date::sys_days(d)};
  return std::string(kWeekdays[wd.c_encoding()]) + " " +
         std::to_string(static_cast<unsigned>(d.day())) + " " +
         kMonths[static_cast<unsigned>(d.month()) - 1] + " " +
         std::to_string(static_cast<int>(d.year()));
}

// The conversion to local time must come before the cut to whole days: 23:30 UTC on 5 March is
// already 6 March in a zone two hours ahead.
std::chrono::year_month_day local_day(Instant at, const Zone& zone) {
  const auto local = zone.to_local(date::sys_time<nanoseconds>(at.time_since_epoch()));
  const date::year_month_day d{date::floor<date::days>(local)};
  return std::chrono::year_month_day{std::chrono::year(static_cast<int>(d.year())),
                                     std::chrono::month(static_cast<unsigned>(d.month())),
                                     std::chrono::day(static_cast<unsigned>(d.day()))};
}

std::string format_clock_time(Instant at, const Zone& zone) {
  const auto local = zone.to_local(date::sys_time<nanoseconds>(at.time_since_epoch()));
  const auto since_midnight = local - date::floor<date::days>(local);
  const auto h = static_cast<int>(date::floor<hours>(since_midnight).count());
  const auto m = static_cast<int>(date::floor<minutes>(since_midnight).count() % 60);
  // On the twelve-hour clock both 0 and 12 are written as 12: 00:05 is "12:05 am", 12:00 is "12:00
  // pm" and 13:05 is "1:05 pm". Seconds are dropped, so 23:59:59 shows as "11:59 pm".
  const int twelve = h % 12 == 0 ? 12 : h % 12;
  std::string out = std::to_string(twelve) + ":" + (m < 10 ? "0" : "") + std::to_string(m);
  out += h < 12 ? " am" : " pm";
  return out;
}

std::string format_date_time(Instant at, const Zone& zone) {
  return format_day(local_day(at, zone)) + ", " + format_clock_time(at, zone);
}

// The date is repeated for the end only when it differs in this zone. An event that ends exactly
// at midnight counts as ending on the next day and shows both dates.
std::string format_span(Instant start, Instant end, const Zone& zone) {
  const bool same_day = local_day(start, zone) == local_day(end, zone);
  return format_date_time(start, zone) + " \xE2\x80\x93 " +
         (same_day ? format_clock_time(end, zone) : format_date_time(end, zone));
}

}  // namespace qm::mail
