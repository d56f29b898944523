// One row of the event log, read in two halves: its columns checked as
// SQLite gives them, then its body and time decoded into an event. A whole
// long chat reads the first half on the connection's thread and hands the
// second to other threads; a page reads both at once. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/event_sink.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

// The columns of a statement whose columns are seq, ts, schema_version,
// parent_seq and body. The texts are views into wherever the caller keeps
// them: SQLite's own buffers until the next step, or a copy.
struct RowColumns {
  int64_t seq = 0;
  std::string_view ts;
  int64_t schema_version = 0;
  std::optional<int64_t> parent_seq;
  std::string_view body;
};

// The current row's columns. An error: a column that does not read as its
// kind, or a schema version outside 0..2^32-1.
Result<RowColumns, StoreError> read_row_columns(Statement& stmt);

// What decoding one row came to: its seq, whether it gave an event, and the
// failure that ends the read when its event carries the chat's meaning and
// does not read.
struct RowOutcome {
  int64_t seq = 0;
  bool filled = false;
  std::optional<StoreError> unreadable;
};

// Decodes `row` of chat `session` into `slot`, a default-constructed event
// whose seq is 0; a harmless event that does not read is left out with a
// warning. When the outcome is not `filled`, `slot` keeps seq 0 and may hold
// part of an event, to be thrown away. Safe from any thread, each with its
// own `times` and slots of its own.
RowOutcome decode_row_into(const RowColumns& row, const Uuid& session, core::StoredEvent& slot,
                           Rfc3339Reader& times);

// Decodes `row` of chat `session` and appends it to `out`; a harmless event
// that does not read is left out with a warning. Safe from any thread, each
// with its own `times`.
RowOutcome decode_row_columns(const RowColumns& row, const Uuid& session,
                              std::vector<core::StoredEvent>& out, Rfc3339Reader& times);

}  // namespace qm::store
