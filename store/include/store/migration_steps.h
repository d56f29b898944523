// The two migrations whose work belongs to the event records and the search
// indexes: step 2 rewrites old events into their compact forms, steps 9 and 10
// build the search indexes over `events`. Both run on the caller's connection
// inside the migration transaction and open none themselves.
#pragma once

#include "base/result.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

Result<void, StoreError> compact_events(Connection& connection);
Result<void, StoreError> migrate_event_text(Connection& connection);
Result<void, StoreError> migrate_reply_text(Connection& connection);

}  // namespace qm::store
