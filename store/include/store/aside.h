// Moving the database's files aside into a dated folder of their own, the
// check at every open for a move that stopped part way, and the snapshots
// saved before a migration. All of it runs only while the store is being
// opened (under the opener's locks), so no connection of this process has the
// files open; renames never replace an existing file (RENAME_NOREPLACE).
// Every file operation goes through file_ops() (base/file_ops.h), so tests
// make the failures a root test process never meets with FaultyFileOps.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

enum class MoveReason { kLocked, kDamaged, kUnencrypted };
// "locked", "damaged", "unencrypted, before 0.8.0" (the folder-name word).
std::string_view move_reason_word(MoveReason reason);

// The database file and the same name with "-wal", "-shm" and "-journal".
std::vector<std::filesystem::path> database_files(const std::filesystem::path& database);

// Moves the existing database files into "Moved aside/<local time> <reason>"
// beside the database and returns that folder. The ".moving" marker inside
// it says a move is under way. On a failure every moved file is put back
// (never over a file that appeared at home meanwhile); when some cannot go
// back the error holds a SplitAside. A move whose marker cannot be removed
// is undone the same way, because a marker left beside moved files would
// later read as a split.
Result<std::filesystem::path, StoreError> move_database_aside(const std::filesystem::path& database,
                                                              MoveReason reason);

// Fails with SplitAside when an earlier move left database files both at home
// and in a marked folder under "Moved aside". When no database file is left
// at home, a marked folder holding them is a move that finished all but its
// marker: the marker is removed so that the new database the caller creates
// is not later taken for half of a split (a marker that cannot be removed
// gives a SplitAside that tells the user to move the files back). Otherwise
// does nothing.
Result<void, StoreError> finish_interrupted_move(const std::filesystem::path& database);

// Writes an encrypted copy of the whole database with VACUUM INTO into
// "Snapshots" beside it, keeps the newest one before it and removes older
// ones. Returns the snapshot's path.
Result<std::filesystem::path, StoreError> save_snapshot(Connection& connection,
                                                        const std::filesystem::path& database,
                                                        int64_t version_found);

// The snapshots of `stem` in `folder`, by counter.
Result<std::vector<std::filesystem::path>, StoreError> list_snapshots(
    const std::filesystem::path& folder, const std::string& stem);

}  // namespace qm::store
