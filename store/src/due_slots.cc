/*
 * Turns the slots between the start of a look-back window and `now` into at most one due run, for
 * the newest slot, and a missed entry with a reason for each older one.
 */
#include "store/due_slots.h"

namespace qm::store {

DueSlots due_slots(const std::optional<Schedule>& schedule, const CatchUp& catch_up,
                   Instant active_since, std::optional<Instant> last_automatic_slot, Instant now,
                   Instant started_at, const date::time_zone& zone) {
  DueSlots answer;
  if (!schedule) return answer;
  Instant from = std::max(active_since, now - kLookBack);
  if (last_automatic_slot) from = std::max(from, *last_automatic_slot);
  const std::vector<Instant> slots = slots_between(*schedule, from, now, kSlotCap, zone);
  if (slots.empty()) return answer;

  const auto reason = [&](Instant slot) -> std::string {
    return slot < started_at ? "Quenmoor wasn't open" : "The computer was asleep";
  };
  // `i + 1` leaves out the newest slot: of three slots, the first two are missed and the third is
  // judged by its lateness below.
  for (size_t i = 0; i + 1 < slots.size(); ++i)
    answer.missed.emplace_back(slots[i], reason(slots[i]));

  const Instant last = slots.back();
  const auto lateness = now - last;
  if (lateness <= kOnTimeAllowance) {
    answer.due.emplace(last, RunOrigin::schedule);
  } else if (catch_up.mode == CatchUpMode::skip) {
    answer.missed.emplace_back(last, reason(last) + ", and this task doesn't catch up");
  } else {
    const auto limit = catch_up.stale_limit(&*schedule);
    // A slot exactly as late as the limit is still caught up.
    if (lateness <= limit) {
      answer.due.emplace(last, RunOrigin::catch_up);
    } else {
      answer.missed.emplace_back(last, reason(last) + ", and it was more than " +
                                           format_hours(limit) + " late to catch up");
    }
  }
  return answer;
}

}  // namespace qm::store
