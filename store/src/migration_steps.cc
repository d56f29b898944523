// Stand-ins for migrations 2 and 9 until the event records and the search
// indexes provide them: they change nothing, so the version still advances
// and re-running them later (after a set-back) applies the real work.
#include "store/migration_steps.h"

namespace qm::store {

Result<void, StoreError> compact_events(Connection&) { return {}; }
Result<void, StoreError> migrate_event_text(Connection&) { return {}; }

}  // namespace qm::store
