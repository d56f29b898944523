// The scheduler's decision for one task at one check: which slots passed
// without a run (each with the sentence that tells the user why) and which
// one slot, if any, is to run now, on time or as a late catch-up. Reads and
// writes nothing; the scheduler turns the answer into runs. Pure function.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/schedule.h"

namespace qm::store {

struct DueSlots {
  std::vector<std::pair<Instant, std::string>> missed;  // oldest first
  std::optional<std::pair<Instant, RunOrigin>> due;
  bool operator==(const DueSlots&) const = default;
};

// Window and limits of the decision.
inline constexpr std::chrono::seconds kLookBack{7 * 24 * 3600};
inline constexpr size_t kSlotCap = 25;
inline constexpr std::chrono::seconds kOnTimeAllowance{120};

// `active_since`: no slot at or before it counts. `last_automatic_slot`: the
// latest slot a non-manual run already answered. `started_at`: when the
// scheduler started in this run of the application (slots before it passed
// while the application was closed, later ones while the computer slept).
DueSlots due_slots(const std::optional<Schedule>& schedule, const CatchUp& catch_up,
                   Instant active_since, std::optional<Instant> last_automatic_slot, Instant now,
                   Instant started_at, const date::time_zone& zone);

}  // namespace qm::store
