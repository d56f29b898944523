// Store::open: the order of the file checks, the connection settings, the
// migrations and what is recorded after them.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <span>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "database_lock.h"
#include "store/codec.h"
#include "store/migrations.h"
#include "store/notices.h"
#include "store/search_index.h"
#include "store/store.h"
#include "vacuum.h"

namespace qm::store {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMovedAsideKey = "tolvane.plain-database-moved-aside";

Result<void, StoreError> kv_upsert(Connection& connection, std::string_view key,
                                   std::string_view value) {
  auto statement = connection.prepare(
      "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  if (!statement.ok()) return Err(std::move(statement).error());
  statement->bind(1, key).bind(2, value);
  return statement->run();
}

Result<void, StoreError> run_pragmas(Connection& connection,
                                     std::initializer_list<const char*> pragmas) {
  for (const char* pragma : pragmas) {
    auto set = connection.prepare(pragma);
    if (!set.ok()) return Err(std::move(set).error());
    if (auto ran = set->run(); !ran.ok()) return Err(std::move(ran).error());
  }
  return {};
}

std::string lossy_text(const fs::path& path) {
  // Replace bytes that are not valid UTF-8 with U+FFFD.
  const std::string raw = path.string();
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(raw[i + j]) >> 6) == 2;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

// Whether a quarter or more of the file's pages are free, as after a
// migration that copied a table into a new form and dropped the old one.
bool mostly_free(Connection& connection) {
  auto free_pages = connection.query_integer("PRAGMA freelist_count");
  auto pages = connection.query_integer("PRAGMA page_count");
  return free_pages.ok() && pages.ok() && *pages > 0 && *free_pages * 4 >= *pages;
}

// The connections that read a long chat's other ranges beside the reader:
// one for each thread of the short pool the program lends the store, so
// that every thread a long read can have steps rows of its own. Each reads
// its range once, in order, so a page cache of a quarter of the reader's
// keeps what a second read of the same chat finds again.
// `open_one` opens one read-only connection, keyed.
Result<std::vector<Connection>, StoreError> open_range_readers(
    const std::function<Result<Connection, StoreError>()>& open_one) {
  constexpr size_t kRangeReaders = 4;
  std::vector<Connection> readers;
  readers.reserve(kRangeReaders);
  for (size_t i = 0; i < kRangeReaders; ++i) {
    auto opened = open_one();
    if (!opened.ok()) return Err(std::move(opened).error());
    QM_TRY_VOID(run_pragmas(*opened, {"PRAGMA temp_store=MEMORY", "PRAGMA mmap_size=0",
                                      "PRAGMA cache_size=-8192", "PRAGMA query_only=ON"}));
    QM_TRY_VOID(opened->set_busy_timeout(5000));
    readers.push_back(std::move(*opened));
  }
  return readers;
}

}  // namespace

Store::Store(Connection connection, Connection reader, std::vector<Connection> range_readers,
             fs::path path, int folder_lock_fd, int lock_fd)
    : folder_lock_{folder_lock_fd},
      lock_{lock_fd},
      connection_(std::move(connection)),
      reader_(std::move(reader)),
      range_readers_(std::move(range_readers)),
      path_(std::move(path)) {}

std::span<Connection> Store::range_readers_locked() {
  if (!range_readers_.empty() || !reader_.is_open()) return range_readers_;
  auto opened = open_range_readers([this] { return open_wal_reader_beside(path_, reader_); });
  if (!opened.ok()) {
    log::warn("tolvane_store", "a long chat is read on one connection: its helpers did not open",
              {{"error", opened.error().full_text()}});
    return {};
  }
  range_readers_ = std::move(*opened);
  return range_readers_;
}

size_t Store::range_readers_open() {
  std::lock_guard lock(read_mutex_);
  return range_readers_.size();
}

Store::FileLock::~FileLock() {
  if (fd >= 0) ::close(fd);
}

Store::~Store() = default;

Result<void, StoreError> checkpoint_truncate(Connection& connection) {
  auto statement = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement.ok()) return Err(std::move(statement).error());
  return statement->run();
}

namespace {

// wal_checkpoint(TRUNCATE) that says whether the log was emptied: its row's
// first column is 1 when a reader kept it from finishing.
Result<void, StoreError> empty_the_log(Connection& connection) {
  auto statement = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement.ok()) return Err(std::move(statement).error());
  auto row = statement->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (*row) {
    auto busy = statement->integer(0);
    if (!busy.ok()) return Err(std::move(busy).error());
    if (*busy != 0)
      return Err(StoreError::sqlite(SQLITE_BUSY, "a read kept the log from being emptied"));
  }
  return statement->run();
}

}  // namespace

// The reader's lock first, as a whole-chat read's write fence takes them.
Result<void, StoreError> Store::checkpoint() {
  std::lock_guard read_lock(read_mutex_);
  std::lock_guard lock(mutex_);
  return empty_the_log(connection_);
}

namespace {

// Both locks, the reader's first, polled until `most` has passed: the end of
// the program must not wait for good on a read that does not end.
bool lock_both(std::unique_lock<std::mutex>& first, std::unique_lock<std::mutex>& second,
               std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (true) {
    if (first.try_lock()) {
      if (second.try_lock()) return true;
      first.unlock();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool Store::close(std::chrono::milliseconds most) {
  std::unique_lock read_lock(read_mutex_, std::defer_lock);
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock_both(read_lock, lock, most)) {
    log::warn("tolvane_store", "the store was left open at the end: a read or write still held it");
    return false;
  }
  if (!connection_.is_open()) return true;
  if (auto emptied = empty_the_log(connection_); !emptied.ok()) {
    log::warn("tolvane_store", "the log was not emptied at the end",
              {{"error", emptied.error().full_text()}});
  }
  range_readers_.clear();
  reader_.close();
  connection_.close();
  return true;
}

Result<std::shared_ptr<Store>, StoreError> Store::open(const fs::path& path,
                                                       const keys::DatabaseKey& key) {
  std::error_code ec;
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Err(StoreError::io(ec, "couldn't create " + path.parent_path().string()));
  }
  // Before anything in the folder is looked at or moved: another copy of
  // the program may be using it.
  auto folder_lock = lock_database(path);
  if (!folder_lock.ok()) return Err(std::move(folder_lock).error());
  FileLock folder_held{*folder_lock};
  QM_TRY_VOID(finish_interrupted_move(path));

  std::optional<fs::path> moved_aside;
  auto header = read_database_header(path);
  if (!header.ok()) return Err(std::move(header).error());
  if (header->has_value() && std::memcmp((*header)->data(), "SQLite format 3", 16) == 0) {
    auto moved = move_database_aside(path, MoveReason::kUnencrypted);
    if (!moved.ok()) return Err(std::move(moved).error());
    moved_aside = *moved;
  }

  QM_TRY_VOID(ensure_database_file(path));
  auto encrypted = looks_encrypted(path);
  if (!encrypted.ok()) return Err(std::move(encrypted).error());
  if (*encrypted) {
    auto reads = key_reads_schema(path, key);
    if (!reads.ok()) return Err(std::move(reads).error());
    if (!*reads) {
      auto part = key_opens_part(path, key);
      if (!part.ok()) return Err(std::move(part).error());
      if (*part) return Err(StoreError(DamagedFirstPage{}));
      return Err(StoreError(UnlockError::kWrongKey));
    }
  }

  // Held while the store is open, so another copy of the program cannot move
  // the files aside under this one.
  int lock_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0)
    return Err(StoreError::io(std::error_code(errno, std::generic_category()),
                              "couldn't open " + path.string()));
  while (flock(lock_fd, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const auto error = std::error_code(errno, std::generic_category());
    ::close(lock_fd);
    return Err(StoreError::io(error, "couldn't lock " + path.string()));
  }

  auto connection = open_keyed_connection(path, key);
  if (!connection.ok()) {
    ::close(lock_fd);
    return Err(std::move(connection).error());
  }
  auto fail = [&](StoreError error) -> Result<std::shared_ptr<Store>, StoreError> {
    ::close(lock_fd);
    return Err(std::move(error));
  };
  // The writer's page cache is the reader's size too: appends to a large
  // store and the indexes' upkeep read the same pages again, and each page
  // that fell out of SQLite's default 2 MiB was decrypted again.
  if (auto set = run_pragmas(*connection, {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                                           "PRAGMA foreign_keys=ON", "PRAGMA secure_delete=ON",
                                           "PRAGMA temp_store=MEMORY", "PRAGMA mmap_size=0",
                                           "PRAGMA cache_size=-32768"});
      !set.ok()) {
    return fail(std::move(set).error());
  }

  int64_t found = 0;
  {
    auto lock = snapshot_before_migrating(*connection, path, kSchemaVersion);
    if (!lock.ok()) return fail(std::move(lock).error());
    auto migrated = run_migrations(*connection, store_migrations(), kSchemaVersion);
    if (!migrated.ok()) return fail(std::move(migrated).error());
    found = *migrated;
  }  // the migration lock is released here, whatever happened
  // The space older forms left behind is given back once. VACUUM builds its
  // copy of the database in a temporary file (the codec's ephemeral kind,
  // encrypted) rather than in memory, which a large store would fill, and
  // writes it back through the codec, so nothing reaches the disk
  // unencrypted.
  if (found < kSchemaVersion && (found <= 1 || mostly_free(*connection))) {
    (void)vacuum_through_temporary_file(*connection);
    (void)checkpoint_truncate(*connection);
  }

  // Opened once the schema is current, so it never reads a half-migrated
  // one. Its settings keep its temporary data off the disk like the other's;
  // its larger page cache keeps the pages a search of a large store reads
  // again decrypted (32 MiB).
  auto reader = open_wal_reader(path, key);
  if (!reader.ok()) return fail(std::move(reader).error());
  if (auto set = run_pragmas(
          *reader, {"PRAGMA temp_store=MEMORY", "PRAGMA mmap_size=0", "PRAGMA cache_size=-32768"});
      !set.ok()) {
    return fail(std::move(set).error());
  }
  // After temp_store, whose change drops the temporary schema, and before
  // query_only, which refuses writes to it too.
  if (auto listed = ensure_search_term_list(*reader); !listed.ok())
    return fail(std::move(listed).error());
  if (auto set = run_pragmas(*reader, {"PRAGMA query_only=ON"}); !set.ok())
    return fail(std::move(set).error());
  if (auto busy = reader->set_busy_timeout(5000); !busy.ok()) return fail(std::move(busy).error());

  auto range_readers = open_range_readers([&] { return open_wal_reader(path, key); });
  if (!range_readers.ok()) return fail(std::move(range_readers).error());

  std::shared_ptr<Store> store(new Store(std::move(*connection), std::move(*reader),
                                         std::move(*range_readers), path,
                                         std::exchange(folder_held.fd, -1), lock_fd));
  if (moved_aside) {
    auto stored = store->with_connection(
        [&](Connection& c) { return kv_upsert(c, kMovedAsideKey, lossy_text(*moved_aside)); });
    if (!stored.ok()) return Err(std::move(stored).error());
    (void)store->add_notice(AppNoticeKind::database_moved_aside);
  }
  if (found > kSchemaVersion) (void)store->add_notice(AppNoticeKind::schema_set_back);
  return store;
}

}  // namespace qm::store
