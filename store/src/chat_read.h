// Reading a whole chat: the connection's thread steps the rows and copies
// out their columns in batches, and the batches are decoded beside it, on
// threads lent to the store where there are any. Decoding a long chat's
// bodies into events costs more than stepping its rows, so the two overlap.
// Internal to the store.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/event_sink.h"
#include "store/connection.h"
#include "store/store_error.h"
#include "store/workers.h"

namespace qm::store {

// The chat's last seq; none for a chat without events.
Result<std::optional<int64_t>, StoreError> last_chat_seq(Connection& db, const Uuid& session);

// The events a read of seqs `first_seq` to `last_seq` will hold, as far as
// the seqs tell (they run from 1 without gaps), so that the result is
// allocated once. Capped, since the file's own numbers are not to be
// trusted with an allocation: what a wrong number reserves is never
// touched, and give_back_unfilled returns what the read did not fill.
size_t expected_rows(int64_t first_seq, int64_t last_seq);
// An empty result with room for `rows` events, in large pages where the
// system has them.
std::vector<core::StoredEvent> room_for(size_t rows);
void give_back_unfilled(std::vector<core::StoredEvent>& events);

// Steps `stmt` (its columns seq, ts, schema_version, parent_seq and body,
// rows in seq order) to its end and gives chat `session`'s events as
// decoding each row in turn would: a harmless event that does not read is
// left out with a warning, and the read fails with the first failure in row
// order (a row whose event carries the chat's meaning and does not read, a
// column that does not read as its kind, or the step itself). Each job
// handed to `workers` decodes at most one batch and touches nothing of the
// caller's; the call returns once every job that started has finished its
// batch. The events are appended to `into`, whose room the caller made
// (room_for): room that is short costs only a larger move.
Result<std::vector<core::StoredEvent>, StoreError> read_chat_rows(
    Statement& stmt, const Uuid& session, std::vector<core::StoredEvent> into,
    const Workers& workers);

// Opened once the slots of a read's room are made, or making them failed:
// a read into a room that is still being made steps its rows meanwhile and
// decodes none of them before. Whoever makes the room opens it on every
// path, so a wait always ends.
class RoomGate {
 public:
  void open(std::exception_ptr failure = nullptr);
  // Waits until the gate is open; answers the failure to make the room.
  std::exception_ptr wait();
  // Whether wait() would answer at once.
  bool is_open();

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  std::exception_ptr failure_;
};

// Steps `stmt` as read_chat_rows does, with the same outcome, but decodes
// each row's event straight into its slot of `room`: the event of seq s
// into room[s - first_seq], so that nothing is moved afterwards. Every slot
// starts default-constructed (seq 0); a row that is left out leaves its slot
// so, and a row whose seq has no slot fails the read. Each job handed to
// `workers` touches only the slots of its batch's rows, and none before
// `gate` (when there is one) is open. Answers how many slots it filled; a
// room that could not be made fails the read with that failure, thrown.
Result<size_t, StoreError> read_chat_rows_into(Statement& stmt, const Uuid& session,
                                               std::span<core::StoredEvent> room, int64_t first_seq,
                                               const Workers& workers,
                                               std::shared_ptr<RoomGate> gate = nullptr);
// Takes out the slots no event went into (seq 0), keeping the order, given
// how many were filled.
void drop_empty_slots(std::vector<core::StoredEvent>& events, size_t filled);

// The chat's events from `first_seq` on one connection, as events_from
// answers them; `last_seq`, the chat's last seq as the caller found it,
// only sizes the result.
Result<std::vector<core::StoredEvent>, StoreError> read_chat_from(Connection& db,
                                                                  const Uuid& session,
                                                                  int64_t first_seq,
                                                                  std::optional<int64_t> last_seq,
                                                                  const Workers& workers);

}  // namespace qm::store
