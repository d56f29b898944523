// The Store's record operations: each takes the store lock for its whole
// duration and runs the matching operation of the record files on the
// store's read-write connection, or, for the whole-chat reads, the chat list
// and the searches, on its read-only one. The free functions are named like the members, so
// calls to them are qualified.
#include "chat_ranges.h"
#include "damaged_reads.h"
#include "store/codec.h"
#include "store/event_json.h"
#include "store/event_log.h"
#include "store/store.h"

#include <algorithm>

namespace qm::store {

namespace records = ::qm::store;

// The returned record is put together from the caller's event and the same `now` that went into
// the insert, not read back; only the sequence number comes from the database. Whether the chat is
// still open is not checked here, append_to_open_chat does that.
Result<core::StoredEvent, StoreError> Store::append_event(const Uuid& session,
                                                          const core::Event& event) {
  // Written and stamped before the lock, so a long body never holds up the
  // other writers.
  std::string body;
  // A starting capacity, not a limit: a longer body simply grows the string.
  body.reserve(128);
  encode_event_to(event, body);
  // Because the stamp is taken outside the lock, times need not follow insert order. A writer
  // stamped 10:00:01 may wait while one stamped 10:00:02 gets the lock and inserts first, so order
  // events by sequence number, not by time.
  const Instant now = clock_();
  auto seq = with_connection([&](Connection& c) {
    return insert_event_body(c, session, body, is_durable_kind(event), now);
  });
  if (!seq.ok()) return Err(std::move(seq).error());
  return core::StoredEvent{session, *seq, now, 1, std::nullopt, event};
}

// Like append_event, but refuses with kChatNotOpen when the chat is not open. The check and the
// insert share one hold of the connection lock, so no other call on this Store's write connection
// can come between them and make the answer stale.
Result<core::StoredEvent, StoreError> Store::append_to_open_chat(const Uuid& session,
                                                                 const core::Event& event) {
  std::string body;
  body.reserve(128);
  encode_event_to(event, body);
  const Instant now = clock_();
  // A SessionStarted event skips the open check, so it can go into a chat that chat_is_open would
  // turn down.
  const bool starts = std::holds_alternative<core::events::SessionStarted>(event);
  auto seq = with_connection([&](Connection& c) -> Result<int64_t, StoreError> {
    if (starts) return insert_event_body(c, session, body, is_durable_kind(event), now);
    // Three outcomes are kept apart: a failed lookup returns its own error, a chat that is not
    // open returns kChatNotOpen, and an open one goes on to the insert.
    auto open = records::chat_is_open(c, session);
    if (!open.ok()) return Err(std::move(open).error());
    if (!*open) return Err(StoreError::api(kChatNotOpen));
    return insert_event_body(c, session, body, is_durable_kind(event), now);
  });
  if (!seq.ok()) return Err(std::move(seq).error());
  return core::StoredEvent{session, *seq, now, 1, std::nullopt, event};
}

Result<int64_t, StoreError> Store::append(const Uuid& session, const core::Event& event) {
  auto stored = append_event(session, event);
  if (!stored.ok()) return Err(std::move(stored).error());
  return stored->seq;
}

// Runs under the reader's lock, with borrowed workers and helper connections that can share the
// work by ranges. The order of locks matters: the reader's lock is taken first and the fence takes
// the connection lock inside it, so code that holds the connection lock must not go on to wait for
// the reader's.
Result<std::vector<core::StoredEvent>, StoreError> Store::events_from(const Uuid& session,
                                                                      int64_t first_seq) {
  // The workers are copied out under their own short lock. lend_workers can then replace them
  // while a long read goes on, and this read keeps the set it started with.
  Workers workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers = workers_;
  }
  // The fence: the write lock, taken and given back with nothing written,
  // while the range readers start their snapshots. Taken under the reader's
  // lock; nothing that holds the connection lock waits for the reader's.
  const WriteFence fence =
      [this](const std::function<Result<void, StoreError>()>& start) -> Result<void, StoreError> {
    std::lock_guard lock(mutex_);
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. While it is
    // held no other connection can commit, so the snapshots opened in start() all see the same
    // state of the database. If it fails, start() is not run.
    QM_TRY_VOID(connection_.execute("BEGIN IMMEDIATE"));
    // The outcome is held until after the ROLLBACK, so the write transaction ends whether or not
    // the readers started. Nothing was written, so the rollback loses nothing.
    auto started = start();
    (void)connection_.execute("ROLLBACK");
    return started;
  };
  auto read = with_reader([&](Connection& c) {
    ChatRangeReaders readers{{}, fence};
    // Called from inside with_reader, so the reader's lock that range_readers_locked needs is
    // already held. release_memory clears the same connections under that lock and so cannot drop
    // them in the middle of a read.
    readers.open_helpers = [this] { return range_readers_locked(); };
    return events_from_in_ranges(c, readers, session, first_seq, workers);
  });
  // The chat is noted as damaged but the error still goes back to the caller: no partial list is
  // returned.
  if (!read.ok() && is_damaged_page(read.error())) note_damaged(session);
  return read;
}

namespace {

// Bytes of page cache in use on one connection. A closed connection or a failed status call counts
// as 0, so the sums built from this can be low but do not fail. The last argument, 0, asks SQLite
// not to reset its high-water mark.
int64_t cache_used(Connection& c) {
  if (!c.is_open()) return 0;
  int used = 0, highwater = 0;
  return sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) == SQLITE_OK
             ? used
             : 0;
}

}  // namespace

// Gives back what the connections hold in memory while keeping the two main ones in place. It
// waits for both locks in turn, so it can be held up by a long read or write under way.
void Store::release_memory() {
  const auto release = [](Connection& c) {
    if (!c.is_open()) return;
    c.release_cached();
    sqlite3_db_release_memory(c.raw());
    codec::release_held(c.raw());
  };
  {
    // This scope ends before the reader's lock is taken, and must. events_from takes the
    // connection lock while it holds the reader's; holding both here in the opposite order could
    // leave two threads waiting for each other.
    std::lock_guard lock(mutex_);
    release(connection_);
  }
  // The range readers are used under the reader's lock.
  std::lock_guard lock(read_mutex_);
  release(reader_);
  for (Connection& c : range_readers_) release(c);
  // Only the range readers are dropped altogether; reader_ and connection_ remain for the next
  // call.
  range_readers_.clear();
}

// Sums over the write connection, the reader and the range readers. The two locks are taken one
// after the other, never together, for the reason given in release_memory, so the total is not a
// picture of a single moment.
int64_t Store::codec_held_bytes() {
  int64_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    if (connection_.is_open()) bytes += codec::held_bytes(connection_.raw());
  }
  std::lock_guard lock(read_mutex_);
  if (reader_.is_open()) bytes += codec::held_bytes(reader_.raw());
  for (Connection& c : range_readers_) bytes += codec::held_bytes(c.raw());
  return bytes;
}

// Walks the connections with the same two separate locks as codec_held_bytes, and is just as
// approximate while other threads are working.
int64_t Store::page_cache_bytes() {
  int64_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    bytes += cache_used(connection_);
  }
  std::lock_guard lock(read_mutex_);
  bytes += cache_used(reader_);
  for (Connection& c : range_readers_) bytes += cache_used(c);
  return bytes;
}

// Takes effect with the next events_from; a read already running goes on with its own copy.
void Store::lend_workers(Workers workers) {
  std::lock_guard lock(workers_mutex_);
  workers_ = std::move(workers);
}

// Reads one page of a chat backwards from before_seq and hands on the page's older_than mark
// beside its events. A damaged page is noted against the chat, as in events_from, and still
// returned as an error.
Result<Store::EventPage, StoreError> Store::events_before(const Uuid& session,
                                                          std::optional<int64_t> before_seq,
                                                          int64_t limit) {
  // A limit of 0 or -5 becomes 1, so the read below is not asked for an empty or negative page.
  limit = std::max<int64_t>(limit, 1);
  auto read = with_reader([&](Connection& c) {
    // With no before_seq the bound is the largest int64, above the sequence numbers in use, so the
    // page starts at the newest event.
    return records::events_before(c, session, before_seq.value_or(INT64_MAX), limit);
  });
  if (!read.ok()) {
    if (is_damaged_page(read.error())) note_damaged(session);
    return Err(std::move(read).error());
  }
  return EventPage{std::move(read->events), read->older_than};
}

Result<std::optional<core::Event>, StoreError> Store::first_event(const Uuid& session) {
  return with_connection([&](Connection& c) { return records::first_event(c, session); });
}

// Returns without waiting for the deleted text to leave the search indexes; purge_deleted_text
// does that later in small steps.
Result<bool, StoreError> Store::delete_session(const Uuid& session) {
  // One transaction: the deletion and the note that its purge is due.
  return immediate([&](Connection& c) { return records::delete_session(c, session); });
}

// Only the presence of the key counts; its value is not looked at.
Result<bool, StoreError> Store::purge_pending() {
  auto value = with_connection([](Connection& c) { return records::kv_get(c, kPurgePendingKey); });
  if (!value.ok()) return Err(std::move(value).error());
  return value->has_value();
}

// One caller at a time does the work. Others leave their request in purge_asked_ and return
// success at once, so success does not mean the text is already gone. The work goes in steps, each
// its own transaction, so other writers get their turn between them. The note in the database
// outlives a cancelled or failed call, and a later call takes up the rest.
Result<void, StoreError> Store::purge_deleted_text(const CancellationToken& stop) {
  purge_asked_ = true;
  while (true) {
    bool idle = false;
    // Another call is purging: it sees the request before it stops.
    if (!purging_.compare_exchange_strong(idle, true)) return {};
    Result<void, StoreError> outcome;
    // The request is taken down before the database is looked at, not after. One that arrives
    // during the round raises purge_asked_ again and brings another round instead of being wiped
    // out.
    while (outcome.ok() && purge_asked_.exchange(false)) {
      auto pending = purge_pending();
      if (!pending.ok()) {
        outcome = Err(std::move(pending).error());
        break;
      }
      if (!*pending) continue;
      while (true) {
        // Cancellation is looked at between steps, so a step under way finishes first. It returns
        // success with the note still in place. purging_ has to be lowered here too, or each later
        // call would take it for a purge still running and leave.
        if (stop.cancelled()) {
          purging_ = false;
          return {};
        }
        // The last step, that finds nothing left, clears the note in the
        // same transaction: a deletion after it notes its purge afresh.
        auto step = immediate([](Connection& c) -> Result<bool, StoreError> {
          // True means this step did some work and there may be more: the transaction ends with
          // the note untouched and the loop comes round again. An error is handed on the same way.
          auto worked = purge_search_indexes_step(c, kPurgePagesPerStep);
          if (!worked.ok() || *worked) return worked;
          auto cleared = records::kv_delete(c, kPurgePendingKey);
          if (!cleared.ok()) return Err(std::move(cleared).error());
          return false;
        });
        if (!step.ok()) {
          outcome = Err(std::move(step).error());
          break;
        }
        if (!*step) break;
      }
    }
    // A failed round returns its error even if a new request has come in. The note is cleared only
    // by a step that succeeds, so the purge is still found due next time.
    purging_ = false;
    // A request that came after the loop's last look and before the flag
    // went down found the flag up and left: take it here.
    if (!outcome.ok() || !purge_asked_) return outcome;
  }
}

// A chat counts as damaged if the list itself says so or if this Store has noted it, as
// events_from and events_before do when they meet a damaged page. The noted ones are added after
// the reader has been given back.
Result<std::vector<core::SessionSummary>, StoreError> Store::sessions(const Uuid& project) {
  auto list = with_reader([&](Connection& c) { return records::sessions(c, project); });
  if (!list.ok()) return list;
  for (auto& chat : *list) chat.damaged = chat.damaged || known_damaged(chat.id);
  return list;
}

Result<std::optional<std::string>, StoreError> Store::session_title(const Uuid& session) {
  return with_connection([&](Connection& c) { return records::session_title(c, session); });
}

Result<std::optional<Uuid>, StoreError> Store::session_project(const Uuid& session) {
  return with_connection([&](Connection& c) { return records::session_project(c, session); });
}

Result<std::vector<std::pair<Uuid, Uuid>>, StoreError> Store::pending_approvals() {
  return with_connection([&](Connection& c) { return records::pending_approvals(c); });
}

Result<std::vector<SearchHit>, StoreError> Store::search_events(const Uuid& project,
                                                                std::string_view query,
                                                                uint32_t limit) {
  return with_reader(
      [&](Connection& c) { return records::search_events(c, project, query, limit); });
}

Result<std::vector<ChatTextHit>, StoreError> Store::search_chat_text(
    const Uuid& project, const Uuid& current_chat, std::string_view query,
    const std::optional<std::string>& after, const std::optional<std::string>& before,
    int64_t limit) {
  return with_reader([&](Connection& c) {
    return records::search_chat_text(c, project, current_chat, query, after, before, limit);
  });
}

// An empty optional means the key is not there, which purge_pending relies on; a failed read is
// the outer error.
Result<std::optional<std::string>, StoreError> Store::kv_get(std::string_view key) {
  return with_connection([&](Connection& c) { return records::kv_get(c, key); });
}

Result<void, StoreError> Store::kv_set(std::string_view key, std::string_view value) {
  return with_connection([&](Connection& c) { return records::kv_set(c, key, value); });
}

Result<void, StoreError> Store::kv_delete(std::string_view key) {
  return with_connection([&](Connection& c) { return records::kv_delete(c, key); });
}

// A path over the limit is answered with false without a query, since record_linked_folder refuses
// to store one. Both measure bytes, not characters, and a path of exactly kLinkedPathLimit bytes
// passes in both.
Result<bool, StoreError> Store::folder_linked(const Uuid& project, std::string_view path) {
  if (path.size() > kLinkedPathLimit) return false;
  return with_connection([&](Connection& c) -> Result<bool, StoreError> {
    auto stmt = c.cached("SELECT 1 FROM linked_folders WHERE project_id=?1 AND path=?2");
    if (!stmt.ok()) return Err(std::move(stmt).error());
    stmt->bind(1, project.text()).bind(2, path);
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    // The step's own answer is the result: true when a row came back, false when the query ended
    // empty.
    return *row;
  });
}

Result<void, StoreError> Store::record_linked_folder(const Uuid& project, std::string_view path) {
  if (path.size() > kLinkedPathLimit)
    return Err(StoreError::api("the folder's path is longer than " +
                               std::to_string(kLinkedPathLimit) + " bytes"));
  return with_connection([&](Connection& c) -> Result<void, StoreError> {
    // OR IGNORE turns a clash with an existing row into a success that changes nothing, so linking
    // the same folder again is not an error.
    auto stmt = c.cached("INSERT OR IGNORE INTO linked_folders(project_id, path) VALUES(?1, ?2)");
    if (!stmt.ok()) return Err(std::move(stmt).error());
    stmt->bind(1, project.text()).bind(2, path);
    return stmt->run();
  });
}

Result<std::vector<ConnectedAccount>, StoreError> Store::connected_accounts() {
  return with_connection([&](Connection& c) { return records::connected_accounts(c); });
}

Result<void, StoreError> Store::save_connected_account(const ConnectedAccount& account) {
  return with_connection(
      [&](Connection& c) { return records::save_connected_account(c, account); });
}

Result<std::optional<ConnectedAccount>, StoreError> Store::remove_connected_account(
    std::string_view provider, std::string_view account_id) {
  return with_connection(
      [&](Connection& c) { return records::remove_connected_account(c, provider, account_id); });
}

Result<ConnectedAccount, StoreError> Store::update_connection(
    std::string_view provider, std::string_view account_id, const std::optional<std::string>& label,
    std::optional<bool> enabled) {
  return with_connection([&](Connection& c) {
    return records::update_connection(c, provider, account_id, label, enabled);
  });
}

// The time is read before the lock, so it is when the notice was raised, not when the write got
// its turn.
Result<void, StoreError> Store::add_notice(AppNoticeKind kind) {
  const Instant now = clock_();
  return with_connection([&](Connection& c) { return records::store_notice(c, kind, now); });
}

Result<std::vector<AppNotice>, StoreError> Store::notices() {
  return with_connection([&](Connection& c) { return records::notices(c); });
}

Result<void, StoreError> Store::mark_notices_seen(const std::vector<AppNoticeKind>& kinds) {
  return with_connection([&](Connection& c) { return records::mark_notices_seen(c, kinds); });
}

Result<void, StoreError> Store::save_task(const ScheduledTask& task) {
  return with_connection([&](Connection& c) { return records::save_task(c, task); });
}

Result<std::vector<ScheduledTask>, StoreError> Store::tasks() {
  return with_connection([&](Connection& c) { return records::tasks(c); });
}

Result<std::optional<ScheduledTask>, StoreError> Store::task(std::string_view task_id) {
  return with_connection([&](Connection& c) { return records::task(c, task_id); });
}

Result<std::optional<ScheduledTask>, StoreError> Store::dashboard_task(std::string_view project_id,
                                                                       std::string_view dashboard) {
  return with_connection(
      [&](Connection& c) { return records::dashboard_task(c, project_id, dashboard); });
}

// Goes through with_connection and not immediate: the record function opens its own transaction,
// and SQLite does not allow one BEGIN inside another.
Result<bool, StoreError> Store::delete_task(std::string_view task_id) {
  return with_connection([&](Connection& c) { return records::delete_task(c, task_id); });
}

// The lock covers both the insert and the reading of its change count inside the record function.
// Without it, another thread's write on the same connection could come between them and falsify
// the result.
Result<bool, StoreError> Store::insert_run(const TaskRun& run) {
  return with_connection([&](Connection& c) { return records::insert_run(c, run); });
}

Result<void, StoreError> Store::update_run(const TaskRun& run) {
  return with_connection([&](Connection& c) { return records::update_run(c, run); });
}

Result<std::optional<TaskRun>, StoreError> Store::run(std::string_view run_id) {
  return with_connection([&](Connection& c) { return records::run(c, run_id); });
}

Result<std::vector<TaskRun>, StoreError> Store::task_runs(std::string_view task_id, int64_t limit) {
  return with_connection([&](Connection& c) { return records::task_runs(c, task_id, limit); });
}

Result<std::optional<TaskRun>, StoreError> Store::session_run(std::string_view session_id) {
  return with_connection([&](Connection& c) { return records::session_run(c, session_id); });
}

Result<std::optional<TaskRun>, StoreError> Store::last_successful_run(std::string_view task_id) {
  return with_connection([&](Connection& c) { return records::last_successful_run(c, task_id); });
}

Result<bool, StoreError> Store::has_active_run(std::string_view task_id) {
  return with_connection([&](Connection& c) { return records::has_active_run(c, task_id); });
}

Result<std::vector<std::string>, StoreError> Store::queued_runs() {
  return with_connection([&](Connection& c) { return records::queued_runs(c); });
}

Result<std::optional<Instant>, StoreError> Store::last_automatic_slot(std::string_view task_id) {
  return with_connection([&](Connection& c) { return records::last_automatic_slot(c, task_id); });
}

// Ends every run marked running or queued without asking whether it is still alive, so it belongs
// at a point where no run of this program is going. Returns how many were closed.
Result<int64_t, StoreError> Store::close_interrupted_runs() {
  const Instant now = clock_();
  return with_connection([&](Connection& c) { return records::close_interrupted_runs(c, now); });
}

}  // namespace qm::store
