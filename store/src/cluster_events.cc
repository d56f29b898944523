// Migration 14: the event log kept in chat order. As a rowid table, `events`
// held its rows in the order they were appended, so chats that ran side by
// side shared every page, and reading one long chat read (decrypted and
// authenticated) nearly all of the log's pages. Keyed on (session_id, seq)
// WITHOUT ROWID, a chat's rows lie together and a whole-chat read touches
// about as many pages as the chat fills.
#include "store/migration_steps.h"
#include "store/search_index.h"

namespace qm::store {
namespace {

Result<bool, StoreError> events_clustered(Connection& connection) {
  auto wr = connection.query_integer(
      "SELECT COALESCE((SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = "
      "'events'), 0)");
  if (!wr.ok()) return Err(std::move(wr).error());
  return *wr != 0;
}

// The same columns and key as migration 1 made, so every statement over
// `events` reads and writes it as before. Dropping the old table drops its
// triggers with it (and, with secure_delete on, zeroes its pages).
constexpr const char* kCopyIntoClusteredTable =
    "DROP TABLE IF EXISTS events_clustered;\n"
    "CREATE TABLE events_clustered(session_id TEXT NOT NULL, seq INTEGER NOT NULL, ts TEXT NOT "
    "NULL, schema_version INTEGER NOT NULL, parent_seq INTEGER, body TEXT NOT NULL, PRIMARY "
    "KEY(session_id, seq)) WITHOUT ROWID;\n"
    "INSERT INTO events_clustered(session_id, seq, ts, schema_version, parent_seq, body)\n"
    "SELECT session_id, seq, ts, schema_version, parent_seq, body FROM events\n"
    "ORDER BY session_id, seq;\n"
    "DROP TABLE events;\n"
    "ALTER TABLE events_clustered RENAME TO events;\n";

}  // namespace

Result<void, StoreError> cluster_events(Connection& connection) {
  auto clustered = events_clustered(connection);
  if (!clustered.ok()) return Err(std::move(clustered).error());
  if (!*clustered) {
    if (auto copied = connection.execute(kCopyIntoClusteredTable); !copied.ok()) return copied;
  }
  // Made again either way, so that running the step once more leaves the
  // triggers as this build makes them.
  if (auto made = create_session_triggers(connection); !made.ok()) return made;
  return create_search_triggers(connection);
}

}  // namespace qm::store
