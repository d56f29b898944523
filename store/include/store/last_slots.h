// The latest automatic slot of every saved task at once, for the
// scheduler's tick, which needs all of them every 30 seconds.
#pragma once

#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/time_text.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

// last_automatic_slot of every saved task in one statement, keyed by task
// id; a task without such a run is absent.
Result<std::unordered_map<std::string, Instant>, StoreError> last_automatic_slots(Connection& db);

}  // namespace qm::store
