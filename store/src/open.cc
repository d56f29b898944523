// Deciding whether the database file is encrypted and whether a key opens it,
// and the three ways of opening it: with the install key (made on first run),
// from a recovery key, and fresh after moving the old files aside.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "database_lock.h"
#include "keys/recovery_key.h"
#include "store/codec.h"
#include "store/store.h"

namespace qm::store {
namespace fs = std::filesystem;

namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Rebuilds the key store's error as a chain, starting from the last cause and wrapping outwards,
// with the message outermost. Causes {a, b, c} with message m give c, wrapped by b, then a, then
// m; with no causes the message stands alone.
StoreError from_key_error(const keys::KeyError& error) {
  StoreError out = StoreError::message(error.causes.empty() ? error.message : error.causes.back());
  // i-- > 0 tests before it decrements, so the unsigned index runs from size - 1 down to 0 and an
  // empty list skips the loop. The last cause is passed over because it is already the base.
  for (size_t i = error.causes.size(); i-- > 0;) {
    if (i + 1 == error.causes.size()) continue;
    out = std::move(out).wrap(error.causes[i]);
  }
  if (!error.causes.empty()) out = std::move(out).wrap(error.message);
  return out;
}

// Adds the KeychainUnreadable mark, so that callers can tell a key store that failed to answer
// from one that answered without a key.
StoreError keychain_unreadable(const keys::KeyError& error) {
  return from_key_error(error).wrap(KeychainUnreadable{});
}

// "install-key.lock" beside the database, held exclusively while alive.
class InstallKeyLock {
 public:
  // Closing the descriptor also drops the flock, so each early return in a scope that holds this
  // object frees the lock.
  ~InstallKeyLock() {
    if (fd_ >= 0) close(fd_);
  }
  Result<void, StoreError> acquire(const fs::path& folder) {
    const fs::path path = folder / "install-key.lock";
    // The file's content is never used, only its lock, so truncating it loses nothing. O_CLOEXEC
    // keeps a program started meanwhile from inheriting the descriptor and with it the lock.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return Err(StoreError::io(last_errno(), "couldn't open " + path.string()));
    // Waits until the other holder lets go. A signal can interrupt the wait with EINTR, which
    // means try again, not failure.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR)
        return Err(StoreError::io(last_errno(), "couldn't lock " + path.string()));
    }
    return {};
  }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // -1 means no file is open; both places that close check for it, so a descriptor is not closed
  // twice.
  int fd_ = -1;
};

// Percent-encodes the path for SQLite's URI form, where a bare '?' or '#' would end the file name
// and a '%' would start an escape. A space, 0x20, becomes "%20": the high four bits pick '2' and
// the low four '0'. The path must be absolute, and its slashes stay as they are.
std::string file_uri(const fs::path& absolute, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Unsigned, because std::isalnum doesn't accept negative values and c >> 4 must stay within 0 to
  // 15 to index kHex.
  for (unsigned char c : absolute.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri + "?" + std::string(query);
}

// Whether a WAL beside the database holds frames: then the newest form of
// some pages (page 1 among them, after a crash) is only there.
bool has_wal(const fs::path& path) {
  // A missing WAL sets ec and so counts as no WAL, as does any other failure to read its size.
  std::error_code ec;
  const auto size = fs::file_size(path.string() + "-wal", ec);
  return !ec && size > 0;
}

Result<Connection, StoreError> open_raw(const std::string& name, int flags) {
  // Must come before the open, which asks for this VFS by name and fails if it isn't registered.
  codec::register_vfs();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, codec::kVfsName);
  // SQLite usually sets a handle even when the open fails, so the connection takes it before rc is
  // checked, and the error is read while the handle still exists.
  Connection connection(db);
  if (rc != SQLITE_OK) return Err(sqlite_error(db, rc));
  return connection;
}

Result<void, StoreError> give_key(Connection& connection, const keys::DatabaseKey& key) {
  auto keyed = codec::apply_key(connection.raw(), key.span());
  if (!keyed.ok()) return Err(StoreError::sqlite(keyed.error().code, keyed.error().message));
  return {};
}

bool is_not_a_database(const StoreError& error) {
  const auto* cause = error.find<SqliteCause>();
  // The low byte of an extended SQLite code is its primary code: SQLITE_IOERR_READ, 266, gives 10,
  // SQLITE_IOERR.
  return cause != nullptr && (cause->code & 0xff) == SQLITE_NOTADB;
}

}  // namespace

Result<fs::path, StoreError> app_data_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and HOME is used instead; HOME must
  // be absolute too, so the result never depends on the working directory.
  if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "Tolvane Co";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Err(StoreError::message("no app data directory"));
  return fs::path(home) / ".local" / "share" / "Tolvane Co";
}

Result<fs::path, StoreError> events_db_path() {
  auto dir = app_data_dir();
  if (!dir.ok()) return Err(std::move(dir).error());
  return *dir / "events.db";
}

// Gives the first 16 bytes, or nothing when the file is missing or shorter than that. Both count
// as a database not yet written, not as errors.
Result<std::optional<std::array<uint8_t, 16>>, StoreError> read_database_header(
    const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::array<uint8_t, 16>>();
    return Err(StoreError::io(last_errno(), "couldn't open " + path.string()));
  }
  std::array<uint8_t, 16> header{};
  size_t done = 0;
  while (done < header.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on from done until the header
    // is full or the file ends.
    ssize_t got = ::read(fd, header.data() + done, header.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may overwrite errno.
      auto error = last_errno();
      close(fd);
      return Err(StoreError::io(error, "couldn't read " + path.string()));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  if (done < header.size()) return std::optional<std::array<uint8_t, 16>>();
  return std::optional<std::array<uint8_t, 16>>(header);
}

Result<bool, StoreError> looks_encrypted(const fs::path& path) {
  auto header = read_database_header(path);
  if (!header.ok()) return Err(std::move(header).error());
  // The literal is 15 characters plus its zero byte, exactly the 16 bytes that open a plain SQLite
  // file. Any other full header counts as encrypted, a damaged one included; a missing or short
  // file doesn't.
  return header->has_value() && std::memcmp((*header)->data(), "SQLite format 3", 16) != 0;
}

Result<void, StoreError> ensure_database_file(const fs::path& path) {
  // O_EXCL makes creation and the check for an existing file one step, so the 0600 mode applies
  // from the start to a new file, and an existing one is left untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return Err(StoreError::io(last_errno(), "couldn't create " + path.string()));
}

Result<Connection, StoreError> open_keyed_connection(const fs::path& path,
                                                     const keys::DatabaseKey& key) {
  auto connection = open_raw(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection.ok()) return Err(std::move(connection).error());
  // The key goes in before the first statement, since opening alone doesn't read the file but the
  // queries below do.
  QM_TRY_VOID(give_key(*connection, key));
  auto version = connection->prepare("PRAGMA cipher_version");
  if (!version.ok()) return Err(std::move(version).error());
  auto row = version->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row || version->is_null(0))
    return Err(StoreError::message("this build of Quenmoor can't encrypt its database"));
  // Counting the schema makes SQLite read page 1, which is where a wrong key first shows, as
  // SQLITE_NOTADB. Other errors, such as a failed read, are passed on and not blamed on the key.
  auto schema = connection->query_integer("SELECT count(*) FROM sqlite_master");
  if (!schema.ok()) {
    if (is_not_a_database(schema.error())) return Err(StoreError(UnlockError::kWrongKey));
    return Err(std::move(schema).error());
  }
  return connection;
}

// immutable=1 tells SQLite that the file can't change, so it takes no locks and ignores a WAL. No
// page is read here: a wrong key shows up at the caller's first query.
Result<Connection, StoreError> open_read_only_keyed(const fs::path& path,
                                                    const keys::DatabaseKey& key) {
  if (path.empty()) return Err(StoreError::message("cannot make an empty path absolute"));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't make " + path.string() + " absolute"));
  auto connection =
      open_raw(file_uri(absolute, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!connection.ok()) return Err(std::move(connection).error());
  QM_TRY_VOID(give_key(*connection, key));
  return connection;
}

Result<Connection, StoreError> open_wal_reader(const fs::path& path, const keys::DatabaseKey& key) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't make " + path.string() + " absolute"));
  // mode=ro without immutable=1 keeps SQLite's normal locking and lets it read pages from the WAL.
  auto opened = open_raw(file_uri(absolute, "mode=ro"),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!opened.ok()) return Err(std::move(opened).error());
  QM_TRY_VOID(give_key(*opened, key));
  return opened;
}

Result<Connection, StoreError> open_wal_reader_beside(const fs::path& path, Connection& keyed) {
  // No give_key follows in this function: the scope has to be made before open_raw and last
  // through it for the new connection to get its key.
  const codec::KeyScope key(keyed.raw());
  if (!key.active()) return Err(StoreError::message("the open connection has no key to share"));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't make " + path.string() + " absolute"));
  return open_raw(file_uri(absolute, "mode=ro"),
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// True when the key reads the schema, false when SQLite says the file is not a database, and an
// error for anything else, so that a disk fault isn't taken for a wrong key.
Result<bool, StoreError> key_reads_schema(const fs::path& path, const keys::DatabaseKey& key) {
  // The immutable probe never looks at the WAL, so a file whose good page 1
  // is only in the WAL would read as damaged; a plain read-only connection
  // reads through the WAL (it changes nothing in the file, and leaves the
  // WAL for the read-write connection to checkpoint).
  auto connection = has_wal(path) ? open_wal_reader(path, key) : open_read_only_keyed(path, key);
  if (!connection.ok()) return Err(std::move(connection).error());
  auto count = connection->query_integer("SELECT count(*) FROM sqlite_master");
  if (count.ok()) return true;
  if (is_not_a_database(count.error())) return false;
  return Err(std::move(count).error());
}

Result<bool, StoreError> key_opens_part(const fs::path& path, const keys::DatabaseKey& key) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't read the size of " + path.string()));
  // 8192 bytes are two pages of 4096; a smaller file is answered with false without checking any
  // page.
  if (size < 8192) return false;
  // The same count as one row of PRAGMA cipher_integrity_check per damaged
  // page, made without SQLite so it takes no lock.
  auto report = codec::check_pages(path, key.span());
  if (!report.ok())
    return Err(StoreError::io(std::make_error_code(std::errc::io_error), report.error()));
  // True when at least one page verifies under the key. A 40960-byte file has 10 pages: 9 damaged
  // ones still give true, 10 give false.
  return report->damaged.size() < size / 4096;
}

namespace {

// Answers OpenElsewhere before anything is read, made or moved while
// another copy of the program has the database open (its key, a move left
// half done): the store's own open takes the lock for good.
Result<void, StoreError> not_open_elsewhere(const fs::path& path) {
  // With no folder there is no database that another copy could hold, and nowhere to put the lock;
  // a first run passes here and makes the folder later.
  if (path.parent_path().empty() || !fs::exists(path.parent_path())) return {};
  auto held = lock_database(path);
  if (!held.ok()) return Err(std::move(held).error());
  ::close(*held);
  return {};
}

}  // namespace

Result<OpenedStore, StoreError> open_with_install_key(const fs::path& path,
                                                      keys::InstallKeyStore& key_store) {
  // The order matters: check that no other copy has the database, then finish a move left half
  // done, and only then look at the file, so that the checks below see its settled state.
  QM_TRY_VOID(not_open_elsewhere(path));
  QM_TRY_VOID(finish_interrupted_move(path));
  const fs::path folder = path.parent_path();
  if (folder.empty()) return Err(StoreError::message("the database has no folder"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't create " + folder.string()));

  auto found = key_store.get();
  // An unreadable key store is not an absent key. Going on would make a new key that can't open
  // the existing database.
  if (!found.ok()) return Err(keychain_unreadable(found.error()));
  std::optional<keys::InstallKey> install_key = std::move(*found);
  if (!install_key) {
    InstallKeyLock lock;
    QM_TRY_VOID(lock.acquire(folder));
    // Asked again under the lock, because another process may have stored a key since the first
    // look. Of two first runs at once, the second waits, finds the first one's key here and uses
    // it.
    auto again = key_store.get();
    if (!again.ok()) return Err(keychain_unreadable(again.error()));
    install_key = std::move(*again);
    if (!install_key) {
      auto encrypted = looks_encrypted(path);
      if (!encrypted.ok()) return Err(std::move(encrypted).error());
      // An encrypted file without its key must not get a new one, which could never read it; the
      // caller is told that the key is missing.
      if (*encrypted) return Err(StoreError(UnlockError::kKeyMissing));
      auto created = keys::install_key_create(key_store);
      if (!created.ok()) return Err(from_key_error(created.error()));
      install_key = *created;
    }
  }
  auto store = Store::open(path, keys::events_db_key(*install_key));
  if (!store.ok()) return Err(std::move(store).error());
  return OpenedStore{std::move(*store), *install_key};
}

Result<OpenedStore, StoreError> restore_from_recovery_key(const fs::path& path,
                                                          keys::InstallKeyStore& key_store,
                                                          std::string_view recovery_key) {
  // Decoded first, so that a mistyped recovery key is refused before any lock is taken or file
  // moved.
  auto decoded = keys::recovery_key_decode(recovery_key);
  if (!decoded.ok())
    return Err(StoreError(RestoreError{RestoreError::Kind::kNotAKey, decoded.error()}));
  QM_TRY_VOID(not_open_elsewhere(path));
  QM_TRY_VOID(finish_interrupted_move(path));
  const fs::path folder = path.parent_path();
  if (folder.empty()) return Err(StoreError::message("the database has no folder"));
  auto encrypted = looks_encrypted(path);
  if (!encrypted.ok()) return Err(std::move(encrypted).error());
  if (!*encrypted) return Err(StoreError(RestoreError{RestoreError::Kind::kNothingLocked}));

  const keys::DatabaseKey db_key = keys::events_db_key(*decoded);
  {
    InstallKeyLock lock;
    QM_TRY_VOID(lock.acquire(folder));
    // The key is tried on the database before it is stored, so a valid recovery key for some other
    // database leaves the key store unchanged.
    auto reads = key_reads_schema(path, db_key);
    if (!reads.ok()) return Err(std::move(reads).error());
    if (!*reads) return Err(StoreError(RestoreError{RestoreError::Kind::kWrongKey}));
    auto restored = keys::install_key_restore(key_store, *decoded);
    if (!restored.ok()) return Err(from_key_error(restored.error()));
  }
  log::warn("tolvane_store::encryption",
            "restored this computer's Quenmoor key from a recovery key");
  auto store = Store::open(path, db_key);
  if (!store.ok()) return Err(std::move(store).error());
  return OpenedStore{std::move(*store), *decoded};
}

Result<FreshStore, StoreError> start_fresh(const fs::path& path, keys::InstallKeyStore& key_store,
                                           MoveReason reason) {
  QM_TRY_VOID(not_open_elsewhere(path));
  {
    // Asked before the move: if the key store can't be read, the later open would fail too, with
    // the old database already moved away.
    auto found = key_store.get();
    if (!found.ok()) return Err(keychain_unreadable(found.error()));
  }  // a key found only proves the store can be read; it is wiped here
  auto moved = move_database_aside(path, reason);
  if (!moved.ok()) return Err(std::move(moved).error());
  // With the old file gone from this path, an absent key no longer stops at kKeyMissing and a new
  // one is made; a key already in the store is used again.
  auto opened = open_with_install_key(path, key_store);
  if (!opened.ok()) return Err(std::move(opened).error());
  return FreshStore{std::move(*opened), *moved};
}

}  // namespace qm::store
