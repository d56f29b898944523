/*
 * Merges the notices kept in the store with those the scheduler holds in memory, oldest first; a
 * source that is null or unreadable adds nothing.
 */
#include "desktop/diagnostics/notices.h"

#include <algorithm>

#include "desktop/scheduler/scheduler.h"

namespace qm::desktop {

std::vector<store::AppNotice> all_notices(StoreCell* cell, const Scheduler* scheduler) {
  std::vector<store::AppNotice> out;
  if (cell != nullptr) {
    if (auto store = cell->handle(); store.ok()) {
      if (auto stored = (*store)->notices(); stored.ok()) out = std::move(*stored);
    }
  }
  if (scheduler != nullptr) {
    auto kept = scheduler->memory_notices();
    out.insert(out.end(), kept.begin(), kept.end());
  }
  // Equal times keep stored notices ahead of the scheduler's.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.at < b.at; });
  return out;
}

}  // namespace qm::desktop
