// The lock that keeps one copy of the program on a database: two copies
// (two logins of one user, each with a session bus of its own, so that the
// desktop's single-instance check cannot see the other) writing one chat at
// once would interleave their replies for good. An flock(2) on a file of
// its own beside the database in the data folder, "<name>.lock", held
// exclusively while the store is open; the kernel lets go of it when the
// process ends, however it ends. The program has one database per data
// folder, so this is the data folder's lock. Internal to the store.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.h"
#include "store/store_error.h"

namespace qm::store {

// The lock file of `database`.
std::filesystem::path database_lock_path(const std::filesystem::path& database);

// How long a lock held by another open file is waited for: a copy of the
// program that has quit may still be letting go of its files.
inline constexpr std::chrono::milliseconds kEndingCopyWait{3000};

// Takes the lock of `database`, waiting at most kEndingCopyWait for another
// holder to let go: the open descriptor that holds it (closing it lets go),
// or OpenElsewhere when another open file still holds it.
Result<int, StoreError> lock_database(const std::filesystem::path& database);

}  // namespace qm::store
