// The full-text indexes over the `events` table, kept entirely by SQL
// triggers, and the two searches over them:
//
// - `event_text`, a contentless trigram index of the raw JSON bodies of the
//   eight searchable kinds, behind the interface's chat search
//   (`search_events`): substring hits with a label and a snippet;
// - `chat_text`, a word index with stemming of the user's messages and the
//   assistant's whole replies, behind the model's search of earlier chats
//   (`search_chat_text`): ranked hits with the chat's title;
// - `reply_text`, a contentless trigram index of those whole replies (rowid
//   of their `chat_text_rows`), through which `search_events` finds text
//   that runs across two of the pieces a reply is stored in.
//
// Every function here runs on the caller's connection; the caller holds the
// store lock. Searches only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "store/connection.h"
#include "store/store_error.h"

namespace qm::store {

// Migration 9: creates `event_text` with `event_text_rows` and their three
// triggers and rebuilds it from `events`; drops and rebuilds `chat_text` with
// `chat_text_rows` and their four triggers (which keep `reply_text` too).
// Runs inside the migration transaction and opens none itself.
Result<void, StoreError> migrate_event_text(Connection& db);

// Migration 10: drops and rebuilds `chat_text` as migration 9 does, now with
// `reply_text` beside it.
Result<void, StoreError> migrate_reply_text(Connection& db);

// Makes the seven triggers on `events` that keep the three indexes, in
// place of any made before (a table that replaces `events` has none). Runs
// in the caller's transaction; the indexes' rows are left as they are.
Result<void, StoreError> create_search_triggers(Connection& db);

// Removes what the indexes still hold of deleted rows, so that a deleted
// chat leaves no text behind in their pages (with secure_delete on, the
// freed pages are zeroed), in one go: its time grows with the whole index.
Result<void, StoreError> purge_search_indexes(Connection& db);

// One bounded step of that purge, in the caller's transaction: each index
// merges about `pages` pages of its segments towards a single one, and the
// deleted rows' entries drop out once the segments that hold them have
// merged. Whether any index did work (false: the purge is complete).
Result<bool, StoreError> purge_search_indexes_step(Connection& db, int pages);
// The pages of each step the store's purge takes: a step of a
// 100,000-event store's purge then holds the store for milliseconds.
inline constexpr int kPurgePagesPerStep = 64;

// Lists the event index's terms in the connection's temporary schema, which
// two-character searches read; a connection that may not write (even its
// temporary schema) makes it before it is set so. Does nothing when the
// list is there.
Result<void, StoreError> ensure_search_term_list(Connection& db);

struct SearchHit {
  Uuid session_id;
  int64_t seq = 0;
  std::string ts;    // the stored time text
  std::string kind;  // "message", "reply", "tool output", ...
  std::string snippet;
  bool operator==(const SearchHit&) const = default;
};

struct ChatTextHit {
  Uuid session_id;
  int64_t seq = 0;  // the first event of the matching message or reply
  std::string ts;
  std::string title;
  std::string role;  // "user" or "assistant"
  std::string snippet;
  bool operator==(const ChatTextHit&) const = default;
};

// The interface's chat search over one project's chats: at most `limit`
// hits, at most three per chat. White space alone finds nothing without
// touching the database.
Result<std::vector<SearchHit>, StoreError> search_events(Connection& db, const Uuid& project_id,
                                                         std::string_view query, uint32_t limit);

// The model's ranked search of the project's other chats; `after` and
// `before` bound the first event's time text (a bare date bounds at the
// start of that day).
Result<std::vector<ChatTextHit>, StoreError> search_chat_text(
    Connection& db, const Uuid& project_id, const Uuid& current_chat, std::string_view query,
    const std::optional<std::string>& after, const std::optional<std::string>& before,
    int64_t limit);

// The JSON forms handed to the interface.
std::string search_hits_json(const std::vector<SearchHit>& hits);

}  // namespace qm::store
