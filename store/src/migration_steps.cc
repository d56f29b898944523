// Stand-in for migration 9 until the search indexes provide it on the
// store's connection: it changes nothing, so the version still advances and
// re-running it later (after a set-back) applies the real work.
#include "store/migration_steps.h"

namespace qm::store {

Result<void, StoreError> migrate_event_text(Connection&) { return {}; }

}  // namespace qm::store
