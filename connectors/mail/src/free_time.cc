/*
 * Turns a calendar's busy times into free slots inside working hours on weekdays. merge_busy comes
 * first: find_free_slots relies on its sorted, non-overlapping output to walk the days and the
 * intervals together in one forward pass. Days and opening hours are taken in the given zone,
 * while intervals and slots stay absolute instants.
 */
#include "mail/free_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <optional>

namespace qm::mail {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// The instant of a whole local hour of a day, the earlier of two; none when
// the zone skips it.
std::optional<Instant> hour_of_day(date::local_days day, int hour, const Zone& zone) {
  const date::local_seconds local = day + hours(hour);
  const auto info = zone.get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // For a repeated hour, first holds the offset in force before the clocks change, which gives the
  // earlier instant.
  return Instant(std::chrono::duration_cast<nanoseconds>(local.time_since_epoch()) -
                 info.first.offset);
}

date::local_days local_days_of(Instant at, const Zone& zone) {
  return date::floor<date::days>(zone.to_local(date::sys_time<nanoseconds>(at.time_since_epoch())));
}

}  // namespace

std::vector<BusyInterval> merge_busy(std::vector<BusyInterval> busy) {
  std::stable_sort(busy.begin(), busy.end(),
                   [](const BusyInterval& a, const BusyInterval& b) { return a.start < b.start; });
  std::vector<BusyInterval> merged;
  merged.reserve(busy.size());
  for (const auto& interval : busy) {
    // Touching intervals join too, and max keeps a long interval from being cut by one inside it:
    // 10:00-12:00 and 10:30-11:00 give 10:00-12:00.
    if (!merged.empty() && interval.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, interval.end);
    } else {
      merged.push_back(interval);
    }
  }
  return merged;
}

std::vector<FreeSlot> find_free_slots(const std::vector<BusyInterval>& merged,
                                      const CalendarRange& range, nanoseconds length,
                                      const Zone& zone) {
  std::vector<FreeSlot> slots;
  const date::local_days first_day = local_days_of(range.start, zone);
  const date::local_days last_day = local_days_of(range.end, zone);
  // Windows only move forward, so busy intervals ended before one window
  // are never looked at again.
  size_t from = 0;
  for (date::local_days day = first_day; day <= last_day && slots.size() < kMaxFreeSlots;
       day += date::days(1)) {
    const auto opens = hour_of_day(day, kWorkdayFirstHour, zone);
    const auto closes = hour_of_day(day, kWorkdayLastHour, zone);
    if (!opens || !closes) continue;
    const date::weekday wd{day};
    if (wd == date::Saturday || wd == date::Sunday) continue;
    const Instant window_start = std::max(range.start, *opens);
    // On the first or last day this can fall before window_start; the negative difference then
    // fails the length test.
    const Instant window_end = std::min(range.end, *closes);
    while (from < merged.size() && merged[from].end <= window_start) ++from;
    Instant cursor = window_start;
    for (size_t i = from; i < merged.size(); ++i) {
      const auto& busy = merged[i];
      if (busy.end <= cursor) continue;
      if (busy.start >= window_end) break;
      if (busy.start - cursor >= length && slots.size() < kMaxFreeSlots)
        slots.push_back({cursor, busy.start});
      // The cursor marks where free time resumes. With a 9:00 start and 10:00-11:00 busy,
      // 9:00-10:00 is tested, then the search goes on from 11:00.
      cursor = std::max(cursor, busy.end);
    }
    if (window_end - cursor >= length && slots.size() < kMaxFreeSlots)
      slots.push_back({cursor, window_end});
  }
  return slots;
}

}  // namespace qm::mail
