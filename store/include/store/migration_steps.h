// The migrations whose work belongs to the event records and the search
// indexes: step 2 rewrites old events into their compact forms, steps 9 and 10
// build the search indexes over `events`, step 14 keeps `events` clustered by
// chat. All run on the caller's connection inside the migration transaction
// and open none themselves.
#pragma once

#include "base/result.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

Result<void, StoreError> compact_events(Connection& connection);
Result<void, StoreError> migrate_event_text(Connection& connection);
Result<void, StoreError> migrate_reply_text(Connection& connection);

// Copies `events` into a table keyed on (session_id, seq) WITHOUT ROWID in
// its place, unless it is one already, and makes its triggers again; the
// search indexes' rows stay as they are (they name events by chat and seq).
Result<void, StoreError> cluster_events(Connection& connection);

// Makes the two triggers on `events` that keep `sessions`, in place of any
// made before.
Result<void, StoreError> create_session_triggers(Connection& connection);

}  // namespace qm::store
