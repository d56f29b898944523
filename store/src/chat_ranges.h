// Reading a long chat whole on several connections at once: its seqs are
// cut into as many ranges as there are connections, and each range is
// stepped on a connection of its own, one on the caller's thread and the
// others on threads lent to the store, and decoded straight into its part
// of the result, so that nothing is moved at the end. Stepping one
// connection is most of a long read once its decoding runs beside it, so
// this is what makes a long chat's read shorter on a machine with cores to
// spare. Every connection reads from one snapshot: each starts its read
// transaction while no write can commit, so the ranges put together are
// the chat as it was at one moment. Internal to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "store/connection.h"
#include "store/store_error.h"
#include "store/workers.h"

namespace qm::store {

// Runs `start()` while no connection, of this program or of another, can
// commit a write, and answers what it did; fails without running it when
// writes could not be held off.
using WriteFence =
    std::function<Result<void, StoreError>(const std::function<Result<void, StoreError>()>& start)>;

// Chats of fewer rows than this are read on the reader alone: below it,
// starting the other connections' transactions costs about what the split
// saves.
inline constexpr int64_t kRowsWorthSplitting = 12288;

// Connections that read beside the reader, the fence their read
// transactions start under, and the length of read worth splitting.
struct ChatRangeReaders {
  std::span<Connection> helpers;
  WriteFence fence;
  int64_t worth_splitting = kRowsWorthSplitting;
  // When set, the helpers are asked of it (and may be opened by it) only
  // once a read is found long enough to split; `helpers` is then unused.
  std::function<std::span<Connection>()> open_helpers;
};

// What events_from(reader, session, first_seq, workers) answers, events
// and failure alike, read in ranges when the chat is long enough and there
// are helpers and workers to read them; otherwise (or when the fence fails)
// on the reader alone. No connection is left inside a transaction.
Result<std::vector<core::StoredEvent>, StoreError> events_from_in_ranges(
    Connection& reader, const ChatRangeReaders& readers, const Uuid& session, int64_t first_seq,
    const Workers& workers);

}  // namespace qm::store
