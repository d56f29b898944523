/*
 * Works out when recurring runs fall due, and turns schedules and their settings into JSON and
 * back. Schedule::next_after walks candidate hours or days in local time, falls_on picks the days,
 * and resolve_local_slot turns a candidate into an instant after the given one, allowing for clock
 * changes; slots_between repeats this over a range. The JSON readers report bad input by throwing
 * Refused, which guarded turns into an error result. They check types and widths, while the ranges
 * of an hourly minute and a monthly day, and an empty weekly list, are left to Schedule::validate,
 * which the readers don't call.
 */
#include "store/schedule.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/quote.h"
#include "base/unicode.h"

namespace qm::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Both day tables are indexed by the numeric value of Weekday, Monday first, so their order
// decides which day is written or read.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
// Indexed by the position of the alternative held in Schedule::rule, so the order here must follow
// the variant's, as must the case numbers in falls_on and derived_stale_limit.
constexpr std::array<std::string_view, 5> kKinds = {"hourly", "daily", "weekdays", "weekly",
                                                    "monthly"};

// Digits with an optional leading "+", as an unsigned 32-bit number.
std::optional<uint32_t> unsigned_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping, however long the text is.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

size_t char_count(std::string_view text) { return unicode::count_chars(text); }

date::weekday weekday_of(date::local_days day) { return date::weekday{day}; }

// Monday's 1 becomes 0 and Saturday's 6 becomes 5, so Monday to Friday sort below Weekday::sat,
// which falls_on relies on.
Weekday our_weekday(date::weekday w) {
  return static_cast<Weekday>((w.c_encoding() + 6) % 7);  // Sunday is 0 there, 6 here
}

unsigned last_day_of_month(date::year_month_day ymd) {
  const date::year_month_day_last last{ymd.year(), date::month_day_last{ymd.month()}};
  // 28 is a day that every month has, used when the year or month is out of range.
  return last.ok() ? static_cast<unsigned>(last.day()) : 28;
}

// The instants that a local date-time stands for, in order, after stepping
// out of a gap; at most 1440 one-minute steps.
std::optional<Instant> resolve_local_slot(date::local_seconds c, Instant after,
                                          const date::time_zone& zone, bool both) {
  // 1440 minutes are one day, which bounds the walk out of a gap.
  for (int attempt = 0; attempt < 1440; ++attempt) {
    const date::local_info info = zone.get_info(c);
    if (info.result == date::local_info::nonexistent) {
      // If clocks jump from 02:00 to 03:00, a slot at 02:30 moves forward in 30 steps to 03:00,
      // the first minute that exists.
      c += minutes(1);
      continue;
    }
    const auto local = c.time_since_epoch();
    // Local time is UTC plus the offset, so 01:30 at an offset of two hours is 23:30 UTC on the
    // day before. For a repeated local time, `first` is the earlier of the two instants.
    const Instant first{
        std::chrono::duration_cast<std::chrono::microseconds>(local - info.first.offset)};
    if (first > after) return first;
    // When clocks go back, the same local time comes twice. Hourly rules ask for both passes; the
    // day-based rules take just the first, so they don't run twice that day.
    if (info.result == date::local_info::ambiguous && both) {
      const Instant second{
          std::chrono::duration_cast<std::chrono::microseconds>(local - info.second.offset)};
      if (second > after) return second;
    }
    // The slot exists but isn't later than `after`, so the caller moves on to its next candidate.
    return std::nullopt;
  }
  return std::nullopt;
}

// Carries a reader's message up to guarded. Code that calls refuse has to run inside guarded, or
// the exception escapes to the caller.
struct Refused {
  std::string message;
};
[[noreturn]] void refuse(std::string message) { throw Refused{std::move(message)}; }

std::string kind_name(const Json& v) { return std::string(json_kind_name(v)); }

// A key that is present with a null value gives a pointer to that null, not nullptr; read_hours
// depends on the difference.
const Json* find(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

const Json& need(const Json& o, std::string_view key) {
  const Json* v = find(o, key);
  if (v == nullptr) refuse("missing field `" + std::string(key) + "`");
  return *v;
}

uint32_t read_u32(const Json& v, std::string_view key) {
  // The range is tested on the 64-bit value before narrowing, so 4294967296 is refused instead of
  // turning into 0.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    refuse("invalid value for `" + std::string(key) + "`: " + kind_name(v) +
           ", expected a non-negative integer that fits in 32 bits");
  }
  return static_cast<uint32_t>(v.get<uint64_t>());
}

ClockTime read_clock(const Json& v) {
  if (!v.is_string()) refuse("invalid type for `time`: " + kind_name(v) + ", expected a string");
  auto t = ClockTime::parse(v.get<std::string>());
  if (!t.ok()) refuse(t.error());
  return *t;
}

Weekday read_weekday(const Json& v) {
  if (v.is_string()) {
    std::string lower = v.get<std::string>();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < 7; ++i) {
      // Takes the full name or its first three letters in either case, so "Mon" and "MONDAY" pass
      // but "tues" doesn't.
      if (lower == kLongDays[i] || lower == kLongDays[i].substr(0, 3))
        return static_cast<Weekday>(i);
    }
  }
  refuse("short or long weekday names expected");
}

Schedule read_schedule_value(const Json& v) {
  if (!v.is_object()) refuse("invalid type: " + kind_name(v) + ", expected a schedule object");
  const Json& kind = need(v, "kind");
  if (!kind.is_string())
    refuse("invalid type for `kind`: " + kind_name(kind) + ", expected a string");
  const std::string k = kind.get<std::string>();
  // Minute 75 gets through here, since only its type and width are checked; validate turns it
  // down.
  if (k == "hourly") return Schedule{Hourly{read_u32(need(v, "minute"), "minute")}};
  if (k == "daily") return Schedule{Daily{read_clock(need(v, "time"))}};
  if (k == "weekdays") return Schedule{Weekdays{read_clock(need(v, "time"))}};
  if (k == "weekly") {
    const Json& days = need(v, "days");
    if (!days.is_array())
      refuse("invalid type for `days`: " + kind_name(days) + ", expected a list");
    Weekly w;
    // Days are kept as listed, repeats and order included. An empty list passes here too and is
    // left to validate.
    for (const Json& d : days) w.days.push_back(read_weekday(d));
    w.time = read_clock(need(v, "time"));
    return Schedule{w};
  }
  if (k == "monthly") {
    return Schedule{Monthly{read_u32(need(v, "day"), "day"), read_clock(need(v, "time"))}};
  }
  refuse("unknown variant `" + k +
         "`, expected one of `hourly`, `daily`, `weekdays`, `weekly`, `monthly`");
}

CatchUpMode read_mode(const Json& v) {
  if (!v.is_string()) refuse("invalid type for `mode`: " + kind_name(v) + ", expected a string");
  const std::string m = v.get<std::string>();
  if (m == "once") return CatchUpMode::once;
  if (m == "skip") return CatchUpMode::skip;
  refuse("unknown variant `" + m + "`, expected `once` or `skip`");
}

std::optional<uint32_t> read_hours(const Json& v) {
  // Null means that no limit was set, which makes CatchUp::stale_limit fall back to the schedule's
  // own.
  if (v.is_null()) return std::nullopt;
  return read_u32(v, "stale_after_hours");
}

template <class F>
auto guarded(F read) -> Result<decltype(read()), std::string> {
  try {
    return read();
  } catch (Refused& r) {
    return Err(std::move(r.message));
  }
}

}  // namespace

// ---- ClockTime ------------------------------------------------------------------

std::optional<ClockTime> ClockTime::make(uint32_t hour, uint32_t minute) {
  if (hour > 23 || minute > 59) return std::nullopt;
  return ClockTime(hour, minute);
}

Result<ClockTime, std::string> ClockTime::parse(std::string_view text) {
  const auto fail = [&] { return Err("not a time of day: " + quote_for_message(text)); };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail();
  const std::string_view h = text.substr(0, colon);
  const std::string_view m = text.substr(colon + 1);
  // The minute needs exactly two characters while the hour may have fewer or more: "7:05" parses
  // and "7:5" doesn't. "07:05:00" fails here as well, because all that follows the first colon
  // counts as the minute.
  if (char_count(m) != 2) return fail();
  const auto hour = unsigned_number(h);
  const auto minute = unsigned_number(m);
  if (!hour || !minute || *hour > 23 || *minute > 59) return fail();
  return ClockTime(*hour, *minute);
}

std::string ClockTime::text() const {
  char buf[8];
  // The remainders hold both numbers to two digits, so five characters and the terminator fit in
  // buf.
  std::snprintf(buf, sizeof buf, "%02u:%02u", hour_ % 100, minute_ % 100);
  return buf;
}

date::local_seconds ClockTime::on_date(date::local_days day) const {
  // The result is a wall-clock time that a clock change may skip or repeat; resolve_local_slot
  // settles which instant it means.
  return day + hours(hour_) + minutes(minute_);
}

// ---- Schedule -------------------------------------------------------------------

std::optional<std::string> Schedule::validate() const {
  // Clock times need no test here, because ClockTime::make and parse already refuse an hour above
  // 23 or a minute above 59.
  if (const auto* h = std::get_if<Hourly>(&rule); h && h->minute >= 60) {
    return "Choose a minute from 0 to 59";
  }
  if (const auto* w = std::get_if<Weekly>(&rule); w && w->days.empty()) {
    return "Choose at least one day of the week";
  }
  if (const auto* m = std::get_if<Monthly>(&rule); m && (m->day == 0 || m->day > 31)) {
    return "Choose a day of the month from 1 to 31";
  }
  return std::nullopt;
}

bool Schedule::falls_on(date::local_days day) const {
  switch (rule.index()) {
    case 0:
    case 1:
      return true;
    case 2:
      return our_weekday(weekday_of(day)) < Weekday::sat;
    case 3: {
      const Weekday w = our_weekday(weekday_of(day));
      for (Weekday d : std::get<Weekly>(rule).days) {
        if (d == w) return true;
      }
      return false;
    }
    default: {
      const date::year_month_day ymd{day};
      // A day the month lacks becomes its last day, so 31 falls on 30 April and on 28 or 29
      // February instead of skipping the month.
      const unsigned wanted = std::min(std::get<Monthly>(rule).day, last_day_of_month(ymd));
      return static_cast<unsigned>(ymd.day()) == wanted;
    }
  }
}

std::optional<Instant> Schedule::next_after(Instant after, const date::time_zone& zone) const {
  // Flooring to seconds only picks where the search starts; candidates are compared with the
  // unrounded `after`, so the result is strictly later than it.
  const auto local = zone.to_local(std::chrono::floor<seconds>(after));
  if (const auto* h = std::get_if<Hourly>(&rule)) {
    // Starting an hour early covers clocks set back across the hour, where a slot of the previous
    // hour is still to come. Slots already past are rejected by resolve_local_slot.
    auto s = std::chrono::floor<hours>(local) - hours(1);
    // 9600 hours are 400 days, the same reach as the day loop below.
    for (int i = 0; i < 9600; ++i) {
      const date::local_seconds c = s + minutes(h->minute);
      if (auto slot = resolve_local_slot(c, after, zone, true)) return slot;
      s += hours(1);
    }
    return std::nullopt;
  }
  // Hourly is the rule without a time and has returned above; the empty ClockTime is there so that
  // the visitor compiles for it.
  const ClockTime time = std::visit(
      [](const auto& r) {
        if constexpr (requires { r.time; }) {
          return r.time;
        } else {
          return ClockTime();
        }
      },
      rule);
  // Beginning a day early can't yield a past slot, since resolve_local_slot compares each one with
  // `after`.
  auto d = std::chrono::floor<date::days>(local) - date::days(1);
  // The bound ends the search for a rule that matches no day, such as a weekly one without days,
  // with nullopt instead of looping forever.
  for (int i = 0; i < 400; ++i) {
    if (falls_on(d)) {
      if (auto slot = resolve_local_slot(time.on_date(d), after, zone, false)) return slot;
    }
    d += date::days(1);
  }
  return std::nullopt;
}

seconds Schedule::derived_stale_limit() const {
  seconds period;
  switch (rule.index()) {
    case 0:
      period = seconds(3600);
      break;
    case 1:
    case 2:
      period = seconds(86400);
      break;
    case 3: {
      // The clamp keeps an empty list from dividing by zero, and more than seven entries from
      // making 7 / n zero.
      const size_t n = std::clamp<size_t>(std::get<Weekly>(rule).days.size(), 1, 7);
      period = seconds(86400 * static_cast<int64_t>(7 / n));
      break;
    }
    default:
      period = seconds(2592000);
      break;
  }
  // Half the period, held between 1 and 12 hours. Hourly gives 30 minutes, raised to 1 hour; daily
  // gives exactly 12 hours; two days a week give 7 / 2 = 3 days, whose half is cut to 12 hours.
  return std::clamp(period / 2, seconds(3600), seconds(43200));
}

std::vector<Instant> slots_between(const Schedule& schedule, Instant from, Instant until,
                                   size_t cap, const date::time_zone& zone) {
  std::deque<Instant> kept;
  Instant f = from;
  // Feeding each slot back in as the new lower bound moves the walk forward, because next_after
  // returns strictly later instants. So `from` itself is excluded, while a slot exactly at `until`
  // is included.
  while (true) {
    auto t = schedule.next_after(f, zone);
    if (!t) break;
    f = *t;
    if (*t > until) break;
    // Has to come before the size test: with a cap of 0, that test would hold for an empty deque
    // and pop_front would have nothing to remove.
    if (cap == 0) continue;
    // Dropping the oldest keeps the latest `cap` slots: with a cap of 2, slots at 9, 10 and 11
    // leave 10 and 11, still in ascending order.
    if (kept.size() == cap) kept.pop_front();
    kept.push_back(*t);
  }
  return {kept.begin(), kept.end()};
}

namespace {

constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";

// The zone a TZ value names: a zone name, with or without POSIX's leading
// ":", or a path into the zoneinfo folder; none when it names no zone the
// zone database has (a POSIX rule such as "CET-1CEST" included).
const date::time_zone* zone_named_by(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  std::string name(tz);
  if (!name.empty() && name.front() == '/') {
    // Normalizing first resolves any "..", so a path that climbs out of the folder fails the
    // prefix test. "/usr/share/zoneinfo/Europe/Paris" leaves "Europe/Paris". Links aren't
    // followed, as the work is on the text alone.
    const std::string normal = std::filesystem::path(name).lexically_normal().string();
    if (normal.size() <= kZoneFolder.size() ||
        normal.compare(0, kZoneFolder.size(), kZoneFolder) != 0)
      return nullptr;
    name = normal.substr(kZoneFolder.size());
  }
  if (name.empty() || name.size() > 255) return nullptr;
  try {
    // locate_zone throws for a name the database lacks; the catch turns that into nullptr so that
    // local_zone can fall back.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone& computer_zone() {
  try {
    return *date::current_zone();
  } catch (const std::exception& e) {
    static std::once_flag once;
    // The failure can recur on each call, so it is logged once per process.
    std::call_once(once, [&] {
      log::warn("tolvane_store::schedule",
                "the computer's time zone can't be read, so schedules use UTC",
                {{"error", e.what()}});
    });
    return *date::locate_zone("UTC");
  }
}

}  // namespace

const date::time_zone& local_zone() {
  // TZ is read anew on each call, so a changed value takes effect at the next one. Unset and empty
  // both mean the computer's own zone.
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') return computer_zone();
  if (const date::time_zone* zone = zone_named_by(tz)) return *zone;
  // Said once for each value: the scheduler asks at every tick.
  static std::mutex mu;
  static std::string told;
  {
    std::lock_guard lock(mu);
    // Just the last reported value is remembered, under the lock, so a repeated value stays quiet
    // and a different one is logged.
    if (told != tz) {
      told = tz;
      log::warn("tolvane_store::schedule",
                "TZ names no time zone Quenmoor knows, so schedules use the computer's own",
                {{"tz", unicode::lossy(std::string_view(tz).substr(0, 255))}});
    }
  }
  return computer_zone();
}

// ---- CatchUp, RunLimits, RunOrigin ----------------------------------------------

seconds CatchUp::stale_limit(const Schedule* schedule) const {
  // A stored 0 counts as 1 hour.
  if (stale_after_hours) return hours(std::max<uint32_t>(*stale_after_hours, 1));
  return schedule ? schedule->derived_stale_limit() : seconds(43200);
}

std::string_view run_origin_text(RunOrigin origin) {
  switch (origin) {
    case RunOrigin::schedule:
      return "schedule";
    case RunOrigin::catch_up:
      return "catch_up";
    case RunOrigin::manual:
      return "manual";
  }
  return "manual";
}

std::optional<RunOrigin> run_origin_from_text(std::string_view text) {
  if (text == "schedule") return RunOrigin::schedule;
  if (text == "catch_up") return RunOrigin::catch_up;
  if (text == "manual") return RunOrigin::manual;
  // Unknown text gives no origin instead of a default, so the caller decides what it means.
  return std::nullopt;
}

std::string format_hours(std::chrono::nanoseconds duration) {
  const int64_t secs = std::chrono::duration_cast<seconds>(duration).count();
  // Hours are cut, not rounded: 7199 seconds are still "1 hour", 7200 are "2 hours" and 1800 are
  // "0 hours".
  if (secs >= 3600 && secs <= 7199) return "1 hour";
  return std::to_string(secs / 3600) + " hours";
}

// ---- JSON -------------------------------------------------------------------------

std::string schedule_json(const Schedule& schedule) {
  // The text is put together without escaping, which holds because the kinds, day names, numbers
  // and clock times contain no quote or backslash.
  std::string out = "{\"kind\":\"";
  out += kKinds[schedule.rule.index()];
  out += '"';
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Hourly>) {
          out += ",\"minute\":" + std::to_string(r.minute);
        } else if constexpr (std::is_same_v<T, Weekly>) {
          out += ",\"days\":[";
          for (size_t i = 0; i < r.days.size(); ++i) {
            if (i) out += ',';
            out += '"';
            // Written capitalized, as "Mon"; read_weekday lowers the case before comparing, so the
            // name reads back.
            out += kShortDays[static_cast<size_t>(r.days[i])];
            out += '"';
          }
          out += "],\"time\":\"" + r.time.text() + "\"";
        } else if constexpr (std::is_same_v<T, Monthly>) {
          out += ",\"day\":" + std::to_string(r.day) + ",\"time\":\"" + r.time.text() + "\"";
        } else {
          out += ",\"time\":\"" + r.time.text() + "\"";
        }
      },
      schedule.rule);
  return out + "}";
}

std::string optional_schedule_json(const std::optional<Schedule>& schedule) {
  return schedule ? schedule_json(*schedule) : "null";
}

std::string catch_up_json(const CatchUp& c) {
  std::string out = c.mode == CatchUpMode::once ? "{\"mode\":\"once\"" : "{\"mode\":\"skip\"";
  out += ",\"stale_after_hours\":";
  out += c.stale_after_hours ? std::to_string(*c.stale_after_hours) : "null";
  return out + "}";
}

std::string run_limits_json(const RunLimits& l) {
  return "{\"max_steps\":" + std::to_string(l.max_steps) +
         ",\"max_minutes\":" + std::to_string(l.max_minutes) + "}";
}

Result<Schedule, std::string> read_schedule(const Json& value) {
  return guarded([&] { return read_schedule_value(value); });
}

Result<std::optional<Schedule>, std::string> read_optional_schedule(const Json& value) {
  // Null is a successful read of "no schedule", the counterpart of what optional_schedule_json
  // writes, and is distinct from an error.
  if (value.is_null()) return std::optional<Schedule>();
  auto s = read_schedule(value);
  if (!s.ok()) return Err(std::move(s).error());
  return std::optional<Schedule>(std::move(s).value());
}

Result<CatchUp, std::string> read_catch_up(const Json& v) {
  return guarded([&] {
    // Fields missing from the object keep the defaults of CatchUp.
    CatchUp c;
    if (v.is_object()) {
      if (const Json* m = find(v, "mode")) c.mode = read_mode(*m);
      if (const Json* h = find(v, "stale_after_hours")) c.stale_after_hours = read_hours(*h);
    } else {
      refuse("invalid type: " + kind_name(v) + ", expected struct CatchUp");
    }
    return c;
  });
}

Result<RunLimits, std::string> read_run_limits(const Json& v) {
  return guarded([&] {
    RunLimits l;
    if (v.is_object()) {
      // Missing limits keep their defaults, but a null is refused here, unlike for
      // stale_after_hours. Zero passes, as only type and width are checked.
      if (const Json* s = find(v, "max_steps")) l.max_steps = read_u32(*s, "max_steps");
      if (const Json* m = find(v, "max_minutes")) l.max_minutes = read_u32(*m, "max_minutes");
    } else {
      refuse("invalid type: " + kind_name(v) + ", expected struct RunLimits");
    }
    return l;
  });
}

}  // namespace qm::store
