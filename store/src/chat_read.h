// Reading a whole chat: the connection's thread steps the rows and copies
// out their columns in batches, and the batches are decoded beside it, on
// threads lent to the store where there are any. Decoding a long chat's
// bodies into events costs more than stepping its rows, so the two overlap.
// Internal to the store.
#pragma once

#include <cstddef>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/event_sink.h"
#include "store/connection.h"
#include "store/store_error.h"
#include "store/workers.h"

namespace qm::store {

// Steps `stmt` (its columns seq, ts, schema_version, parent_seq and body,
// rows in seq order) to its end and gives chat `session`'s events as
// decoding each row in turn would: a harmless event that does not read is
// left out with a warning, and the read fails with the first failure in row
// order (a row whose event carries the chat's meaning and does not read, a
// column that does not read as its kind, or the step itself). Each job
// handed to `workers` decodes at most one batch and touches nothing of the
// caller's; the call returns once every job that started has finished its
// batch. `expected` is the number of rows the result is allocated for at
// the start (a guess that is wrong costs only a larger move).
Result<std::vector<core::StoredEvent>, StoreError> read_chat_rows(Statement& stmt,
                                                                  const Uuid& session,
                                                                  size_t expected,
                                                                  const Workers& workers);

}  // namespace qm::store
