// The app notices as the interface lists them: the store's and those the
// scheduler keeps in memory, joined.
#pragma once

#include <vector>

#include "desktop/state/store_cell.h"
#include "store/notices.h"

namespace qm::desktop {

class Scheduler;

// The stored notices (none when the store can't be read) and those the
// scheduler keeps in memory, oldest first, stored ones first on a tie.
// Blocks; a blocking worker's step.
std::vector<store::AppNotice> all_notices(StoreCell* cell, const Scheduler* scheduler);

}  // namespace qm::desktop
