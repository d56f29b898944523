// The lock that keeps one copy of the program on a database: two copies
// (two logins of one user, each with a session bus of its own, so that the
// desktop's single-instance check cannot see the other) writing one chat at
// once would interleave their replies for good. An flock(2) on a file of
// its own beside the database in the data folder, "<name>.lock", held
// exclusively while the store is open; the kernel lets go of it when the
// process ends, however it ends. The program has one database per data
// folder, so this is the data folder's lock. Internal to the store.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "store/store_error.h"

namespace qm::store {

// The lock file of `database`.
std::filesystem::path database_lock_path(const std::filesystem::path& database);

// Takes the lock of `database` without waiting: the open descriptor that
// holds it (closing it lets go), or OpenElsewhere when another open file
// holds it.
Result<int, StoreError> lock_database(const std::filesystem::path& database);

}  // namespace qm::store
