#include "chat_read.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "event_rows.h"
#include "large_pages.h"

namespace qm::store {
namespace {

// A batch is about a hundred kilobytes of rows: enough that handing it over
// costs nothing beside decoding it, small enough that the last one, which
// the reader decodes after its final step, is quick. Its buffers are sized
// once, when it is made, and stay under the size past which the allocator
// maps memory of its own (128 KiB unless told otherwise), so that they come
// from the heap and go back to it, rather than growing by doubling and
// copying, each a fresh mapping whose pages are all touched anew.
constexpr size_t kBatchRows = 1024;
constexpr size_t kBatchBytes = size_t{112} << 10;
// Room for the row that takes a batch past kBatchBytes.
constexpr size_t kBatchSlack = size_t{8} << 10;
// Batches stepped and not yet taken, past which the reader decodes one
// itself. While the room of slots is still being made nothing can be
// decoded, so the reader steps that far ahead; once it is made, a batch
// left waiting is only worth it for a thread that has nothing else to do,
// and each one waiting is a buffer more of fresh memory, so few are.
constexpr size_t kMostWaiting = 8;
constexpr size_t kMostWaitingOnceMade = 2;

struct CopiedRow {
  int64_t seq = 0;
  int64_t schema_version = 0;
  std::optional<int64_t> parent_seq;
  size_t ts_size = 0;
  size_t body_size = 0;
};

// Rows copied out of SQLite (their texts one after another in `bytes`), and
// what decoding them came to.
struct Batch {
  std::string bytes;
  std::vector<CopiedRow> rows;
  // The decoded events, where the read has no room of slots for them.
  std::vector<core::StoredEvent> events;
  size_t filled = 0;  // rows that went into their slots
  // The first row of the batch whose event carries the chat's meaning and
  // does not read; decoding stops there.
  std::optional<StoreError> unreadable;
  std::exception_ptr thrown;
  bool decoded = false;

  void add(const RowColumns& row) {
    rows.push_back({row.seq, row.schema_version, row.parent_seq, row.ts.size(), row.body.size()});
    bytes.append(row.ts);
    bytes.append(row.body);
  }
  bool full() const { return rows.size() >= kBatchRows || bytes.size() >= kBatchBytes; }
};

// The slots a read puts its events in, slot i holding seq first + i; none
// (no slots) when the events are appended as they come.
struct Room {
  core::StoredEvent* slots = nullptr;
  int64_t first = 0;
  size_t size = 0;
  std::shared_ptr<RoomGate> gate;  // none: the slots are made already
};

StoreError outside_room(int64_t seq) {
  return StoreError::sqlite(SQLITE_CORRUPT, "the event log gave the seq " + std::to_string(seq) +
                                                " outside the range it was asked for");
}

void decode_batch(Batch& batch, const Uuid& session, const Room& room) {
  if (room.gate) {
    if (auto failure = room.gate->wait()) {
      batch.thrown = failure;
      return;
    }
  }
  try {
    Rfc3339Reader times;
    if (room.slots == nullptr) batch.events.reserve(batch.rows.size());
    const std::string_view bytes = batch.bytes;
    size_t at = 0;
    for (const CopiedRow& copied : batch.rows) {
      const RowColumns row{copied.seq, bytes.substr(at, copied.ts_size), copied.schema_version,
                           copied.parent_seq, bytes.substr(at + copied.ts_size, copied.body_size)};
      at += copied.ts_size + copied.body_size;
      RowOutcome outcome;
      if (room.slots == nullptr) {
        outcome = decode_row_columns(row, session, batch.events, times);
      } else {
        // In two steps, so that no stored seq overflows the difference.
        if (row.seq < room.first || static_cast<uint64_t>(row.seq - room.first) >= room.size) {
          batch.unreadable = outside_room(row.seq);
          return;
        }
        outcome = decode_row_into(row, session, room.slots[row.seq - room.first], times);
        if (outcome.filled) ++batch.filled;
      }
      if (outcome.unreadable) {
        batch.unreadable = std::move(outcome.unreadable);
        return;
      }
    }
  } catch (...) {
    // Given back to the reader, which rethrows it where the read was asked.
    batch.thrown = std::current_exception();
  }
}

// The batches of one read, shared by the reader and the jobs it hands out:
// whoever comes first takes the oldest batch no one has taken. The thread
// that finishes a batch also moves the decoded batches at the head of the
// line into the result, one thread at a time, so that little is left to
// move once the last row is stepped.
class Decoding {
 public:
  Decoding(const Uuid& session, std::vector<core::StoredEvent> into, Room room = {})
      : session_(session), room_(room), events_(std::move(into)) {}

  // An empty batch, on the buffers of one already decoded where there is one.
  std::unique_ptr<Batch> new_batch() {
    auto batch = std::make_unique<Batch>();
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        batch->bytes = std::move(spare_.back().first);
        batch->rows = std::move(spare_.back().second);
        spare_.pop_back();
        return batch;
      }
    }
    batch->bytes.reserve(kBatchBytes + kBatchSlack);
    batch->rows.reserve(kBatchRows);
    return batch;
  }

  void add(std::unique_ptr<Batch> batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
  }

  size_t waiting() {
    std::lock_guard lock(mu_);
    return batches_.size() - next_;
  }

  // Whether a batch taken now would be decoded at once.
  bool room_made() const { return !room_.gate || room_.gate->is_open(); }

  // Decodes the oldest batch no one has taken; false when there is none.
  bool decode_next() {
    Batch* batch = nullptr;
    {
      std::lock_guard lock(mu_);
      if (next_ >= batches_.size()) return false;
      batch = batches_[next_++].get();
      ++decoding_;
    }
    decode_batch(*batch, session_, room_);
    std::unique_lock lock(mu_);
    batch->bytes.clear();
    batch->rows.clear();
    try {
      spare_.emplace_back(std::move(batch->bytes), std::move(batch->rows));
    } catch (...) {
      // A spare buffer only saves an allocation.
    }
    batch->decoded = true;
    // Taken while this batch still counts as decoding, so that finish()
    // never sees a moment when neither holds.
    // With slots, every event is in its place already.
    const bool join = !joining_ && room_.slots == nullptr;
    if (join) joining_ = true;
    --decoding_;
    if (join) join_decoded_head(lock);
    lock.unlock();
    done_.notify_all();
    return true;
  }

  // Decodes every batch no one has taken, waits for those others are
  // decoding (which have all started, so the wait always ends) and for the
  // moves into the result, then moves in the rest: the read's events, in
  // order, up to the first batch that failed.
  std::vector<core::StoredEvent> finish(std::vector<std::unique_ptr<Batch>>& batches) {
    while (decode_next()) {
    }
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return decoding_ == 0 && !joining_; });
    // A job that starts after this finds nothing to take, and so moves nothing.
    batches.swap(batches_);
    next_ = 0;
    lock.unlock();
    if (room_.slots == nullptr) {
      for (; joined_ < batches.size() && !failed(*batches[joined_]); ++joined_) {
        move_into_result(*batches[joined_]);
      }
    }
    return std::move(events_);
  }

 private:
  const Uuid session_;
  const Room room_;
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::unique_ptr<Batch>> batches_;
  size_t next_ = 0;      // the oldest batch no one has taken
  size_t decoding_ = 0;  // batches taken and not yet decoded
  std::vector<std::pair<std::string, std::vector<CopiedRow>>> spare_;
  // The result, touched only by the thread that holds `joining_` and, once
  // no one does, by finish(); `joined_` batches are in it.
  std::vector<core::StoredEvent> events_;
  size_t joined_ = 0;
  bool joining_ = false;  // under mu_

  static bool failed(const Batch& batch) { return batch.unreadable || batch.thrown; }

  // A move that cannot get memory fails the read at its batch, rather than
  // leaving finish() waiting on a mover that never gives its turn back.
  void move_into_result(Batch& batch) {
    try {
      events_.insert(events_.end(), std::make_move_iterator(batch.events.begin()),
                     std::make_move_iterator(batch.events.end()));
    } catch (...) {
      batch.thrown = std::current_exception();
      return;
    }
    batch.events = {};
  }

  // Called holding `joining_`, with `lock` held; gives `joining_` back.
  void join_decoded_head(std::unique_lock<std::mutex>& lock) {
    while (joined_ < batches_.size() && batches_[joined_]->decoded && !failed(*batches_[joined_])) {
      Batch* head = batches_[joined_].get();
      lock.unlock();
      move_into_result(*head);
      lock.lock();
      if (failed(*head)) break;
      ++joined_;
    }
    joining_ = false;
  }
};

}  // namespace

Result<std::optional<int64_t>, StoreError> last_chat_seq(Connection& db, const Uuid& session) {
  auto stmt = db.cached("SELECT MAX(seq) FROM events WHERE session_id=?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row || stmt->is_null(0)) return std::optional<int64_t>{};
  auto last = stmt->integer(0);
  if (!last.ok()) return Err(std::move(last).error());
  return std::optional<int64_t>{*last};
}

size_t expected_rows(int64_t first_seq, int64_t last_seq) {
  constexpr int64_t kReserveCap = int64_t{1} << 18;
  const int64_t first = std::max<int64_t>(first_seq, 1);
  if (last_seq < first) return 0;
  // In two steps, so that no pair of stored numbers overflows.
  if (last_seq - kReserveCap >= first) return static_cast<size_t>(kReserveCap);
  return static_cast<size_t>(last_seq - first + 1);
}

std::vector<core::StoredEvent> room_for(size_t rows) {
  std::vector<core::StoredEvent> events;
  events.reserve(rows);
  advise_large_pages(events.data(), events.capacity() * sizeof(core::StoredEvent));
  return events;
}

void give_back_unfilled(std::vector<core::StoredEvent>& events) {
  if (events.size() < events.capacity() / 2) events.shrink_to_fit();
}

namespace {

// Steps `stmt` to its end, handing its rows to `decoding` in batches, and
// waits for them to be decoded. The read's failure, if any, in row order:
// a failure of the stepping counts only if no earlier row failed to decode,
// as a read one row at a time would have stopped there first.
std::optional<StoreError> step_and_decode(Statement& stmt,
                                          const std::shared_ptr<Decoding>& decoding,
                                          const Workers& workers,
                                          std::vector<core::StoredEvent>& events, size_t& filled) {
  auto batch = decoding->new_batch();
  auto hand_over = [&] {
    decoding->add(std::move(batch));
    batch = decoding->new_batch();
    const bool lent = workers && workers([decoding] { decoding->decode_next(); });
    if (!lent) decoding->decode_next();
    const size_t most = decoding->room_made() ? kMostWaitingOnceMade : kMostWaiting;
    while (decoding->waiting() > most) decoding->decode_next();
  };
  std::optional<StoreError> failure;
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) {
      failure = std::move(row).error();
      break;
    }
    if (!*row) break;
    auto columns = read_row_columns(stmt);
    if (!columns.ok()) {
      failure = std::move(columns).error();
      break;
    }
    batch->add(*columns);
    if (batch->full()) hand_over();
  }
  if (!batch->rows.empty()) decoding->add(std::move(batch));
  std::vector<std::unique_ptr<Batch>> batches;
  events = decoding->finish(batches);
  filled = 0;
  for (auto& done : batches) {
    if (done->thrown) std::rethrow_exception(done->thrown);
    if (done->unreadable) return std::move(*done->unreadable);
    filled += done->filled;
  }
  return failure;
}

}  // namespace

Result<std::vector<core::StoredEvent>, StoreError> read_chat_rows(
    Statement& stmt, const Uuid& session, std::vector<core::StoredEvent> into,
    const Workers& workers) {
  auto decoding = std::make_shared<Decoding>(session, std::move(into));
  std::vector<core::StoredEvent> events;
  size_t filled = 0;
  if (auto failure = step_and_decode(stmt, decoding, workers, events, filled)) {
    return Err(std::move(*failure));
  }
  return events;
}

void RoomGate::open(std::exception_ptr failure) {
  {
    std::lock_guard lock(mu_);
    open_ = true;
    failure_ = std::move(failure);
  }
  opened_.notify_all();
}

bool RoomGate::is_open() {
  std::lock_guard lock(mu_);
  return open_;
}

std::exception_ptr RoomGate::wait() {
  std::unique_lock lock(mu_);
  opened_.wait(lock, [&] { return open_; });
  return failure_;
}

Result<size_t, StoreError> read_chat_rows_into(Statement& stmt, const Uuid& session,
                                               std::span<core::StoredEvent> room, int64_t first_seq,
                                               const Workers& workers,
                                               std::shared_ptr<RoomGate> gate) {
  auto decoding =
      std::make_shared<Decoding>(session, std::vector<core::StoredEvent>{},
                                 Room{room.data(), first_seq, room.size(), std::move(gate)});
  std::vector<core::StoredEvent> events;
  size_t filled = 0;
  if (auto failure = step_and_decode(stmt, decoding, workers, events, filled)) {
    return Err(std::move(*failure));
  }
  return filled;
}

void drop_empty_slots(std::vector<core::StoredEvent>& events, size_t filled) {
  if (filled == events.size()) return;
  std::erase_if(events, [](const core::StoredEvent& event) { return event.seq == 0; });
}

Result<std::vector<core::StoredEvent>, StoreError> read_chat_from(Connection& db,
                                                                  const Uuid& session,
                                                                  int64_t first_seq,
                                                                  std::optional<int64_t> last_seq,
                                                                  const Workers& workers) {
  const size_t expected = last_seq ? expected_rows(first_seq, *last_seq) : 0;
  auto stmt = db.cached(
      "SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE "
      "session_id=?1 AND seq>=?2 ORDER BY seq");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text()).bind(2, first_seq);
  auto events = read_chat_rows(*stmt, session, room_for(expected), workers);
  if (events.ok()) give_back_unfilled(*events);
  return events;
}

}  // namespace qm::store
