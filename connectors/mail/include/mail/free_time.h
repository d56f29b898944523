// The free-slot search of calendar_find_free_time: busy intervals merged,
// then the gaps of at least a length on weekdays from 08:00 to 18:00 in a
// zone, clipped to a range, at most twelve. Exact to the nanosecond. Pure
// functions, any thread.
#pragma once

#include <chrono>
#include <vector>

#include "mail/calendar_time.h"
#include "mail/records.h"

namespace qm::mail {

inline constexpr size_t kMaxFreeSlots = 12;
inline constexpr int kWorkdayFirstHour = 8;
inline constexpr int kWorkdayLastHour = 18;

struct FreeSlot {
  Instant start;
  Instant end;
  bool operator==(const FreeSlot&) const = default;
};

// Sorted by start (stably); an interval starting at or before the end of the
// one before it is folded into it.
std::vector<BusyInterval> merge_busy(std::vector<BusyInterval> busy);

// The gaps of at least `length` in the weekday windows of the range's local
// days, in time order, at most twelve. `merged` as merge_busy answers it.
std::vector<FreeSlot> find_free_slots(const std::vector<BusyInterval>& merged,
                                      const CalendarRange& range, std::chrono::nanoseconds length,
                                      const Zone& zone);

}  // namespace qm::mail
