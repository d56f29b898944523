// The event log's operations on an open connection: appending with the
// next sequence number of the chat, reading a chat back (deciding what an
// undecodable stored event does), the chat list with display titles, the
// chats that wait for an approval, deleting a chat, and the key-value table.
// The caller holds the store lock for the whole call; every function here is
// one operation of the store handle minus the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/event_sink.h"
#include "store/connection.h"
#include "store/store_error.h"
#include "store/workers.h"

namespace qm::store {

// Events of these kinds are synced to disk before the append returns.
bool is_durable_kind(const core::Event& event);

// Inserts an encoded body as the chat's next row, stamped `now`, in one
// cached statement that computes the seq itself; a durable body is written
// with synchronous FULL, which is set back to NORMAL whatever the insert did.
// The new seq.
Result<int64_t, StoreError> insert_event_body(Connection& db, const Uuid& session,
                                              std::string_view body, bool durable, Instant now);
// Encodes the event and inserts it as the chat's next row, stamped `now`.
Result<core::StoredEvent, StoreError> append_event(Connection& db, const Uuid& session,
                                                   const core::Event& event, Instant now);

// The chat's events with seq at or above `first_seq`, ascending. A harmless
// event that does not read is left out with a warning; one that carries
// the chat's meaning fails the read with "Part of this chat (event {seq})
// was saved in a form this version of Quenmoor cannot read. Update Quenmoor
// to open it." over the decoding failure. The rows are decoded in batches
// beside the stepping, on `workers` when given; the result is the same
// either way.
Result<std::vector<core::StoredEvent>, StoreError> events_from(Connection& db, const Uuid& session,
                                                               int64_t first_seq,
                                                               const Workers& workers = {});

// The newest `limit` events of the chat with seq below `before_seq`,
// ascending, read and decoded as events_from reads them; `older_than` is
// the lowest seq the page read when older rows are left, none otherwise.
struct EventsBefore {
  std::vector<core::StoredEvent> events;
  std::optional<int64_t> older_than;
};
Result<EventsBefore, StoreError> events_before(Connection& db, const Uuid& session,
                                               int64_t before_seq, int64_t limit);

// The chat's first event, or none for a chat without events.
Result<std::optional<core::Event>, StoreError> first_event(Connection& db, const Uuid& session);
// Whether the chat has its session row, which its session_started event
// makes and its deletion removes.
Result<bool, StoreError> chat_is_open(Connection& db, const Uuid& session);

// Deletes the chat's events (the triggers remove it from the session index
// and both search indexes) and notes under kPurgePendingKey that the
// indexes' pages still hold its text until purge_search_indexes_step has run
// to its end. True when at least one event was deleted.
Result<bool, StoreError> delete_session(Connection& db, const Uuid& session);
inline constexpr const char* kPurgePendingKey = "quenmoor.search-purge-pending";

Result<std::vector<core::SessionSummary>, StoreError> sessions(Connection& db, const Uuid& project);
Result<std::optional<std::string>, StoreError> session_title(Connection& db, const Uuid& session);
Result<std::optional<Uuid>, StoreError> session_project(Connection& db, const Uuid& session);
// Distinct (chat, project) pairs of chats with an approval still waiting.
Result<std::vector<std::pair<Uuid, Uuid>>, StoreError> pending_approvals(Connection& db);

Result<std::optional<std::string>, StoreError> kv_get(Connection& db, std::string_view key);
Result<void, StoreError> kv_set(Connection& db, std::string_view key, std::string_view value);
Result<void, StoreError> kv_delete(Connection& db, std::string_view key);

// The chat list's JSON for the interface.
std::string session_summaries_json(const std::vector<core::SessionSummary>& sessions);

}  // namespace qm::store
