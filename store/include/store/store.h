// Store: the one handle through which the program reads and writes the
// encrypted database. It owns one read-write connection behind one plain
// mutex; every store operation takes the lock for its whole duration (a
// multi-statement transaction included), so operations never interleave on
// the connection. Whole-chat reads, the chat list and the searches run on a
// second, read-only connection behind a lock of its own: under WAL they see
// the last committed state and never wait for a write, and a long search
// never holds up an append. A long chat read whole is read in ranges of its
// seqs, on that connection and on three more read-only ones, side by side
// and from one snapshot. Shared by reference counting; lives until the
// program ends.
//
// Thread safety: all members may be called from any thread; they block on the
// lock and on SQLite's busy timeout, so callers run them on blocking workers.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/event_sink.h"
#include "keys/install_key.h"
#include "keys/secret_bytes.h"
#include "store/accounts.h"
#include "store/aside.h"
#include "store/connection.h"
#include "store/notices.h"
#include "store/search_index.h"
#include "store/store_error.h"
#include "store/tasks.h"
#include "store/workers.h"

namespace qm::store {

inline constexpr size_t kLinkedPathLimit = 4096;

// A run of a chat's seqs whose rows could not be read: the part of the
// database file that holds them is damaged.
struct UnreadableSeqs {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const UnreadableSeqs&) const = default;
};
inline constexpr const char* kChatNotOpen = "This chat was deleted, so nothing more is saved in it";

// A chat and the type tag of its newest event.
struct NewestEvent {
  Uuid chat;
  std::string type;
};

class Store {
 public:
  // Opens (creating when needed) the database at `path` with `key`: folder,
  // interrupted-move check, plain-database move aside, key check, keyed
  // connection, pragmas (WAL, synchronous NORMAL, foreign keys, secure
  // delete, temporary storage in memory, no memory mapping), snapshot and
  // migrations, and the notices of what it did.
  static Result<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path,
                                                         const keys::DatabaseKey& key);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `f(Connection&)` under the connection lock and returns its result.
  template <class F>
  auto with_connection(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    return f(connection_);
  }

  // Runs `f(Connection&)` on the read-only connection under its own lock.
  // What it reads is what the read-write connection had committed when the
  // statement started.
  template <class F>
  auto with_reader(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(read_mutex_);
    return f(reader_);
  }

  // Runs `f(Connection&)` under the lock inside BEGIN IMMEDIATE ... COMMIT
  // (ROLLBACK on failure). `f` returns a Result<T, StoreError>.
  template <class F>
  auto immediate(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    return connection_.transaction("BEGIN IMMEDIATE", [&] { return f(connection_); });
  }
  template <class F>
  auto deferred(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    return connection_.transaction("BEGIN DEFERRED", [&] { return f(connection_); });
  }

  const std::filesystem::path& path() const { return path_; }

  // Copies every page the log holds into the database file and empties the
  // log (wal_checkpoint(TRUNCATE)), waiting for the reads and the write
  // going on: from then on the database file alone holds every chat. Fails
  // when a read of another copy of the file kept the log from being emptied.
  Result<void, StoreError> checkpoint();
  // For the program's end: checkpoints as above, then closes every
  // connection, the read-write one last. Every operation after it fails
  // with kConnectionClosed. Waits at most `most` for the reads and the
  // write going on; false when one still held the store then (nothing is
  // closed). Calling it again once closed answers true at once.
  bool close(std::chrono::milliseconds most);

  // The clock that stamps appended events (the system clock unless a test
  // sets another). Set it before the store is shared.
  void set_clock(std::function<Instant()> clock) { clock_ = std::move(clock); }

  // ---- the chat log ----
  // Every operation below takes the store lock for its whole duration and
  // fails only with a StoreError; none of them retries.

  // Stores `event` as the chat's next event, stamped now, and returns the
  // stored event. The body is written before the lock is taken; tool
  // results, approval decisions and execution starts reach the disk
  // (synchronous FULL) before this returns.
  Result<core::StoredEvent, StoreError> append_event(const Uuid& session, const core::Event& event);
  // append_event keeping only the sequence number.
  Result<int64_t, StoreError> append(const Uuid& session, const core::Event& event);
  // append_event into a chat that was started and not deleted (it has its
  // session_started event), checked under the same lock as the insert;
  // otherwise nothing is written and the error is kChatNotOpen. A
  // session_started event itself is always stored.
  Result<core::StoredEvent, StoreError> append_to_open_chat(const Uuid& session,
                                                            const core::Event& event);
  // The chat's events with seq >= first_seq, ascending. A harmless event
  // this version cannot read is skipped with a warning; one that carries the
  // chat's meaning fails the read with "Part of this chat (event N) was
  // saved in a form this version of Quenmoor cannot read. Update Quenmoor to
  // open it."
  Result<std::vector<core::StoredEvent>, StoreError> events_from(const Uuid& session,
                                                                 int64_t first_seq);
  // The page caches of its connections: the pages read lately, decrypted
  // (up to 32 MiB for each of the two main connections and 8 MiB for each
  // range reader), and what the codec keeps for their files (pages read
  // ahead, the WAL page images written, in the clear; store/codec.h).
  // `release_memory` hands both back to the allocator, with the statements
  // each connection keeps prepared, as when the program has been quiet a
  // while; the next reads decrypt their pages again, and each statement is
  // prepared again at its next use. The connections that read a long chat's
  // ranges are closed (each holds a copy of the schema of its own), and
  // opened again by the next read long enough to want them. Each connection
  // is taken under its own lock in turn, so a read going on is waited for,
  // not disturbed.
  void release_memory();
  // How many of those range readers are open now (for tests).
  size_t range_readers_open();
  // The bytes those page caches hold now, all connections together.
  int64_t page_cache_bytes();
  // The bytes the codec keeps for them now.
  int64_t codec_held_bytes();
  // Threads for decoding the rows of a whole-chat read beside its stepping
  // (store/workers.h); none (the default, or an empty one) decodes on the
  // reading thread. The program lends its pool once it has one and takes it
  // back before the pool goes.
  void lend_workers(Workers workers);
  // One page of a chat read backwards from its end: the newest `limit`
  // (at least 1) events with seq below `before_seq` (none: the whole chat),
  // ascending, read and decoded as events_from reads them. `older_than` is
  // the lowest seq the page read, to ask for the page before it; none when
  // the page reaches the chat's first event.
  struct EventPage {
    std::vector<core::StoredEvent> events;
    std::optional<int64_t> older_than;
    // The seqs in the page's stretch that could not be read (readable_page
    // only).
    std::vector<UnreadableSeqs> unreadable;
  };
  Result<EventPage, StoreError> events_before(const Uuid& session,
                                              std::optional<int64_t> before_seq, int64_t limit);

  // ---- a chat with a damaged part ----
  // For showing a chat whose rows lie partly on pages of the file that do
  // not read (a bad sector, a byte changed on disk): each reads as its
  // strict form does, and when that meets a damaged page, the rows around
  // it are read one lookup at a time and the seqs that did not read are
  // listed. Any other failure is the strict form's. The chat is noted as
  // damaged for the rest of the process (known_damaged).
  struct ReadableChat {
    std::vector<core::StoredEvent> events;
    std::vector<UnreadableSeqs> unreadable;  // ascending
  };
  // events_from so.
  Result<ReadableChat, StoreError> readable_events(const Uuid& session, int64_t first_seq);
  // events_before so. Around damage the page is the stretch of `limit`
  // seqs below `before_seq` (fewer events when some did not read).
  Result<EventPage, StoreError> readable_page(const Uuid& session,
                                              std::optional<int64_t> before_seq, int64_t limit);
  // Whether a read of this process met a damaged page among the chat's rows.
  bool known_damaged(const Uuid& session);
  // The chat's first event, none for a chat without events; a body that does
  // not read fails with "the chat's first event could not be read".
  Result<std::optional<core::Event>, StoreError> first_event(const Uuid& session);
  // Deletes every event of the chat (its session entry and search entries
  // go with them); whether any event was deleted. No search finds the chat
  // from then on; the text the indexes' pages still hold of it goes with
  // purge_deleted_text, which the caller runs after it, off the user's way.
  Result<bool, StoreError> delete_session(const Uuid& session);
  // Whether a deleted chat's text still waits for purge_deleted_text (also
  // when the program ended before the purge did).
  Result<bool, StoreError> purge_pending();
  // Purges the search indexes of deleted chats' text in short steps, each a
  // transaction of its own, so that appends and reads wait at most one step.
  // A call made while another runs leaves the work to that one, which goes
  // on until no purge is asked for. When `stop` is cancelled it stops
  // between steps; the purge stays pending for a later call.
  Result<void, StoreError> purge_deleted_text(const CancellationToken& stop);
  // The project's chats, newest start first, with their display titles,
  // from the session rows alone: a chat whose newest rows do not read (a
  // damaged page) or that a read found damaged is still listed, marked
  // damaged, its start standing in for its last activity.
  Result<std::vector<core::SessionSummary>, StoreError> sessions(const Uuid& project);
  // The chat's renamed title (display form), none when never renamed or
  // unknown.
  Result<std::optional<std::string>, StoreError> session_title(const Uuid& session);
  // The chat's project, none when no chat has that id.
  Result<std::optional<Uuid>, StoreError> session_project(const Uuid& session);
  // The distinct (chat, project) pairs of chats that wait for an approval.
  Result<std::vector<std::pair<Uuid, Uuid>>, StoreError> pending_approvals();
  // Every chat with the type tag of its newest event ("turn_ended", ...;
  // empty when its body is not in the stored form), in no set order.
  Result<std::vector<NewestEvent>, StoreError> newest_event_types();

  // ---- searches ----
  // The interface's chat search of one project: at most `limit` hits.
  Result<std::vector<SearchHit>, StoreError> search_events(const Uuid& project,
                                                           std::string_view query, uint32_t limit);
  // The model's ranked search of the project's other chats.
  Result<std::vector<ChatTextHit>, StoreError> search_chat_text(
      const Uuid& project, const Uuid& current_chat, std::string_view query,
      const std::optional<std::string>& after, const std::optional<std::string>& before,
      int64_t limit);

  // ---- the key-value table ----
  Result<std::optional<std::string>, StoreError> kv_get(std::string_view key);
  // One upsert: replaces an existing value.
  Result<void, StoreError> kv_set(std::string_view key, std::string_view value);
  // Deleting a missing key succeeds.
  Result<void, StoreError> kv_delete(std::string_view key);

  // ---- folders the user linked to a project on this computer ----
  // Kept apart from the key-value table, which the interface may write, so
  // that only the native link step grants a tool a folder.
  Result<bool, StoreError> folder_linked(const Uuid& project, std::string_view path);
  // Records the link (once); a path over kLinkedPathLimit bytes is refused.
  Result<void, StoreError> record_linked_folder(const Uuid& project, std::string_view path);

  // ---- connected accounts (each change in one immediate transaction) ----
  Result<std::vector<ConnectedAccount>, StoreError> connected_accounts();
  // Replaces the stored record of the same account in place, or appends it;
  // the record is stored exactly as given.
  Result<void, StoreError> save_connected_account(const ConnectedAccount& account);
  // The removed record, none when no record matched.
  Result<std::optional<ConnectedAccount>, StoreError> remove_connected_account(
      std::string_view provider, std::string_view account_id);
  // Sets the cleaned label (an empty one removes it) and/or the switch;
  // "a label can be at most 40 characters" before anything is read, and
  // "<account id> is not connected" when no record matches.
  Result<ConnectedAccount, StoreError> update_connection(std::string_view provider,
                                                         std::string_view account_id,
                                                         const std::optional<std::string>& label,
                                                         std::optional<bool> enabled);

  // ---- app notices ----
  // Adds a notice of `kind` now, unless an unseen one of a kind that is not
  // repeated is listed.
  Result<void, StoreError> add_notice(AppNoticeKind kind);
  // The stored notices, oldest first; none stored or unreadable: empty.
  Result<std::vector<AppNotice>, StoreError> notices();
  // Marks every notice of one of `kinds` seen and writes the list back.
  Result<void, StoreError> mark_notices_seen(const std::vector<AppNoticeKind>& kinds);
  Result<void, StoreError> save_notices(const std::vector<AppNoticeKind>& kinds) {
    return mark_notices_seen(kinds);
  }

  // ---- saved tasks and their runs ----
  Result<void, StoreError> save_task(const ScheduledTask& task);
  // All tasks in creation order; a row that does not read is left out.
  Result<std::vector<ScheduledTask>, StoreError> tasks();
  Result<std::optional<ScheduledTask>, StoreError> task(std::string_view task_id);
  Result<std::optional<ScheduledTask>, StoreError> dashboard_task(std::string_view project_id,
                                                                  std::string_view dashboard);
  // The task's runs and then the task, in one transaction; whether the task
  // existed.
  Result<bool, StoreError> delete_task(std::string_view task_id);
  // False when the slot (automatic runs) or the run id is already taken.
  Result<bool, StoreError> insert_run(const TaskRun& run);
  Result<void, StoreError> update_run(const TaskRun& run);
  Result<std::optional<TaskRun>, StoreError> run(std::string_view run_id);
  // Newest first, at most `limit`.
  Result<std::vector<TaskRun>, StoreError> task_runs(std::string_view task_id, int64_t limit);
  Result<std::optional<TaskRun>, StoreError> session_run(std::string_view session_id);
  Result<std::optional<TaskRun>, StoreError> last_successful_run(std::string_view task_id);
  Result<bool, StoreError> has_active_run(std::string_view task_id);
  Result<std::vector<std::string>, StoreError> queued_runs();
  Result<std::optional<Instant>, StoreError> last_automatic_slot(std::string_view task_id);
  // Running runs fail and queued ones are skipped, ended now; how many.
  Result<int64_t, StoreError> close_interrupted_runs();

 private:
  Store(Connection connection, Connection reader, std::vector<Connection> range_readers,
        std::filesystem::path path, int folder_lock_fd, int lock_fd);

  std::function<Instant()> clock_ = [] {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  };
  // Closes its descriptor (releasing the lock) when destroyed.
  struct FileLock {
    int fd = -1;
    ~FileLock();
  };

  // Declared before the connection so that the locks outlive the
  // connection's last checkpoint when the store closes.
  FileLock folder_lock_;  // the data folder's, exclusive (database_lock.h)
  FileLock lock_;         // shared lock on the database file while the store is open
  std::mutex mutex_;
  Connection connection_;
  // After the read-write connection, so it closes first and the read-write
  // one makes the last checkpoint.
  std::mutex read_mutex_;
  Connection reader_;
  // Read-only connections that read parts of a long chat beside the
  // reader, under its lock; closed before it. None while let go when quiet.
  std::vector<Connection> range_readers_;
  // The range readers, opened again when they were let go (under the
  // reader's lock); none when they could not be opened.
  std::span<Connection> range_readers_locked();
  std::filesystem::path path_;
  std::mutex workers_mutex_;
  Workers workers_;
  // The chats a read found damaged, by id text.
  std::mutex damaged_mutex_;
  std::set<std::string, std::less<>> damaged_chats_;
  void note_damaged(const Uuid& session);
  // The purge of deleted text: whether one runs, and whether one was asked
  // for since it last found nothing to do.
  std::atomic<bool> purging_{false};
  std::atomic<bool> purge_asked_{false};
};

// "PRAGMA wal_checkpoint(TRUNCATE)", its row ignored.
Result<void, StoreError> checkpoint_truncate(Connection& connection);

// ---- opening the encrypted database ----

// $XDG_DATA_HOME (default ~/.local/share) joined with "Tolvane Co".
Result<std::filesystem::path, StoreError> app_data_dir();
Result<std::filesystem::path, StoreError> events_db_path();

// The first 16 bytes, or nothing when the file is missing or shorter.
Result<std::optional<std::array<uint8_t, 16>>, StoreError> read_database_header(
    const std::filesystem::path& path);
// Whether the file has 16 bytes that are not SQLite's plain header.
Result<bool, StoreError> looks_encrypted(const std::filesystem::path& path);
Result<void, StoreError> ensure_database_file(const std::filesystem::path& path);

Result<Connection, StoreError> open_keyed_connection(const std::filesystem::path& path,
                                                     const keys::DatabaseKey& key);
// Read-only, reading through the WAL (it never writes the file or the WAL,
// and leaves checkpoints to the read-write connection).
Result<Connection, StoreError> open_wal_reader(const std::filesystem::path& path,
                                               const keys::DatabaseKey& key);
// The same, keyed with the key of `keyed`, a connection open on the same
// database: the program need not keep the key anywhere else. Nothing may
// use `keyed` meanwhile.
Result<Connection, StoreError> open_wal_reader_beside(const std::filesystem::path& path,
                                                      Connection& keyed);
// Read-only, immutable: takes no lock and makes no journal (and does not
// see a WAL). key_reads_schema reads through a WAL that holds frames.
Result<Connection, StoreError> open_read_only_keyed(const std::filesystem::path& path,
                                                    const keys::DatabaseKey& key);
Result<bool, StoreError> key_reads_schema(const std::filesystem::path& path,
                                          const keys::DatabaseKey& key);
Result<bool, StoreError> key_opens_part(const std::filesystem::path& path,
                                        const keys::DatabaseKey& key);

// What every successful open gives: the store and the install key it was
// opened with (for the project-memory key and the recovery key).
struct OpenedStore {
  std::shared_ptr<Store> store;
  keys::InstallKey install_key;
};

Result<OpenedStore, StoreError> open_with_install_key(const std::filesystem::path& path,
                                                      keys::InstallKeyStore& key_store);
Result<OpenedStore, StoreError> restore_from_recovery_key(const std::filesystem::path& path,
                                                          keys::InstallKeyStore& key_store,
                                                          std::string_view recovery_key);
struct FreshStore {
  OpenedStore opened;
  std::filesystem::path moved_to;
};
Result<FreshStore, StoreError> start_fresh(const std::filesystem::path& path,
                                           keys::InstallKeyStore& key_store, MoveReason reason);

}  // namespace qm::store
