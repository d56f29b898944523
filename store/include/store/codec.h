// The page codec: a SQLite VFS named "qm-codec" that keeps every byte of a
// database's content encrypted on disk, in SQLCipher 4's default file format
// for raw keys (see docs/database-format.md).
//
// A connection opened on this VFS reads nothing until it is given its key with
// `PRAGMA key = "x'<64 hex digits>'"` (`apply_key` below does that and marks a
// new database's pages as reserving room for the IV and the HMAC). The VFS
// encrypts the main file, the WAL's page images and the rollback journal's
// page images with that key; every other file SQLite opens through it
// (statement journals, temporary databases, sorter spills) is encrypted with a
// random key that lives only as long as the file. It never memory-maps a file.
// A main database file that has no key refuses every write, so nothing can be
// written in the clear by mistake.
//
// Pragmas answered by the VFS: `key`, `cipher_version` (one row),
// `cipher_integrity_check` (one row per damaged page, none when all pages
// authenticate), and `page_size` (only 4096 is accepted).
//
// A page whose HMAC does not verify fails the read with SQLITE_NOTADB when it
// is page 1 (so a wrong key reads as "file is not a database") and with
// SQLITE_CORRUPT for any other page; other pages stay readable.
//
// Thread safety: registration is done once and may race; connections are as
// thread-safe as SQLite makes them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::store::codec {

inline constexpr int kPageSize = 4096;
inline constexpr int kReserveBytes = 80;  // 16-byte IV, then a 64-byte HMAC-SHA512
inline constexpr const char* kVfsName = "qm-codec";

// Registers the VFS (not as the default). Safe to call any number of times.
void register_vfs();

// How many times SQLite has synced a WAL file opened through the VFS, in
// this process: what a durable commit costs, for tests to see.
uint64_t wal_sync_count();
// For tests: called (with true) on the syncing thread before each sync of a
// main database file opened through the VFS; null for none.
void set_main_sync_observer(void (*observer)(bool));

// Gives an open connection its 32-byte key with PRAGMA key and, for a new
// database, reserves the 80 bytes per page the format needs. Errors are
// SQLite's (code and message).
struct SqliteFailure {
  int code = 0;
  std::string message;
};
Result<void, SqliteFailure> apply_key(sqlite3* db, std::span<const uint8_t, 32> key);

// What the codec keeps for an open connection's files between SQLite's calls
// (pages read ahead and the WAL page images it wrote, decrypted, and the room
// of its buffers), in bytes; and letting it all go, as when the program has
// been quiet a while. Neither may run beside a use of the connection: take
// the lock the connection is used under.
int64_t held_bytes(sqlite3* db);
void release_held(sqlite3* db);

// While one is alive on a thread, every main database file that this thread
// opens through the VFS is given `key` (used for the target of VACUUM INTO,
// which SQLite opens itself).
class KeyScope {
 public:
  explicit KeyScope(std::span<const uint8_t, 32> key);
  // The key of `db`'s main database; inactive (new files get no key) when the
  // connection has none.
  explicit KeyScope(sqlite3* db);
  bool active() const { return active_; }
  ~KeyScope();
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;

 private:
  uint8_t key_[32] = {};
  const uint8_t* previous_;
  bool active_ = false;
};

// Authenticates every page of a database file with `key` without SQLite and
// without taking any lock: the number of whole pages and the numbers of those
// that fail. An I/O error is returned as its text.
struct PageReport {
  uint64_t pages = 0;
  std::vector<uint32_t> damaged;
};
Result<PageReport, std::string> check_pages(const std::filesystem::path& path,
                                            std::span<const uint8_t, 32> key);

}  // namespace qm::store::codec
