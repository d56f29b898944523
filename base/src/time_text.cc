/*
 * Writes instants as RFC 3339 text and reads such text back. The formatters share one routine for
 * date and time and differ in the suffix and in whether a fraction is kept. Parsing is split in
 * two: the date part yields a day, the rest yields microseconds with the zone offset taken off,
 * and their sum is the instant. The date part must succeed first, because it checks the length
 * that the time part relies on when it indexes the text.
 */
#include "base/time_text.h"

#include <cstdio>

namespace qm {
namespace {

using std::chrono::microseconds;

// Rounding down to the day, not toward zero, keeps the time of day from going negative before
// 1970: one microsecond before the epoch gives 1969-12-31T23:59:59 and the fraction .999999.
std::string date_and_time(Instant t, bool with_fraction) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto since_midnight = t - day;
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_midnight);
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{secs};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (with_fraction) {
    const long long micros = (since_midnight - secs).count();
    if (micros != 0) {
      // Whole milliseconds take three digits, anything finer six: 120000 gives ".120" and 120001
      // gives ".120001". A zero fraction is left out.
      if (micros % 1000 == 0) {
        std::snprintf(buf, sizeof buf, ".%03lld", micros / 1000);
      } else {
        std::snprintf(buf, sizeof buf, ".%06lld", micros);
      }
      out += buf;
    }
  }
  return out;
}

// Reads exactly `count` digits, with no sign or space allowed. On false, `value` may be untouched
// or hold part of the number.
bool digits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339_z(Instant t) { return date_and_time(t, true) + "Z"; }

std::string format_rfc3339_utc_offset(Instant t) { return date_and_time(t, true) + "+00:00"; }

std::string format_rfc3339_seconds_z(Instant t) { return date_and_time(t, false) + "Z"; }

namespace {

// The date of an RFC 3339 text, from its first ten characters; nothing for
// a text too short to hold a time as well, or an impossible date.
std::optional<std::chrono::sys_days> read_date(std::string_view text) {
  int year, month, day;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The rest, from the separator on: the time of day less the offset.
std::optional<microseconds> read_time(std::string_view text) {
  int hour, minute, second;
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  size_t at = 19;
  long long micros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t start = at;
    // The first digit is worth 100000 microseconds and each further one a tenth of that. After six
    // digits the scale is 0, so more digits are accepted but dropped: ".1234567" gives 123456.
    long long scale = 100000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      micros += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') {
    ++at;
  } else if (zone == '+' || zone == '-') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so 12:00 at +02:00 becomes 10:00 UTC. The result may fall
    // below zero or past 24 hours, which moves the sum into a neighbouring day.
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (at != text.size()) return std::nullopt;
  // A leap second, written as 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
         microseconds(micros) - std::chrono::minutes(offset_minutes);
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  const auto date = read_date(text);
  if (!date) return std::nullopt;
  const auto time = read_time(text);
  if (!time) return std::nullopt;
  return Instant(*date + *time);
}

// Keeps the last date's text and day, so a run of texts from the same date parses it once. A date
// that fails empties days_, which forces a fresh parse on the next call whatever date_ still
// holds. The length is tested on the cached path too, since read_time indexes without checking.
std::optional<Instant> Rfc3339Reader::read(std::string_view text) {
  if (!days_ || text.size() < 19 || text.compare(0, kDateSize, date_) != 0) {
    days_ = read_date(text);
    if (!days_) return std::nullopt;
    date_.assign(text.substr(0, kDateSize));
  }
  const auto time = read_time(text);
  if (!time) return std::nullopt;
  return Instant(*days_ + *time);
}

}  // namespace qm
