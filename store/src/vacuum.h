// Giving a store's free pages back to the file system with VACUUM, whose
// copy of the database goes to a temporary file rather than memory: a
// store of several gigabytes would otherwise need as much memory for the
// copy. The codec VFS gives SQLite's temporary files an ephemeral cipher,
// so the copy reaches the disk encrypted. Internal to the store.
#pragma once

#include "base/result.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

// VACUUMs `db` with temp_store=FILE, and sets the connection's temp_store
// back as it was afterwards (which drops its temporary schema, so this is
// for a connection that holds none). On failure the store is as it was.
Result<void, StoreError> vacuum_through_temporary_file(Connection& db);

}  // namespace qm::store
