/*
 * Stores chat events as numbered rows in SQLite and answers questions about the chats made of
 * them. An append is encoded and checked in append_event, then numbered and written by
 * insert_event_body, which also decides how firmly the write is synced. Reads take the opposite
 * path: columns come off the statement first and are then decoded, and a page tolerates damage
 * that a read of the first event does not. Titles, projects and start times come from the session
 * rows rather than from decoding events. The lasting state is in the database behind the
 * Connection, and a failed query comes back as a StoreError.
 */
#include "store/event_log.h"

#include <algorithm>

#include "base/json_limits.h"
#include "base/log.h"
#include "chat_read.h"
#include "event_rows.h"
#include "store/connection.h"
#include "store/event_json.h"
#include "store/search_index.h"
#include "store/search_text.h"

namespace qm::store {
namespace {

namespace ev = core::events;

constexpr std::string_view kTarget = "tolvane_store";

std::optional<Uuid> parse_id(const std::string& text) { return Uuid::parse(text); }

StoreError not_a_uuid(const std::string& text) {
  return StoreError::api("\"" + text + "\" is not a UUID");
}

}  // namespace

// Picks the events that insert_event_body writes with synchronous set to FULL, where SQLite waits
// for the disk at commit. A kind not named here is appended at the connection's usual setting, so
// a new kind whose loss would matter has to be added.
bool is_durable_kind(const core::Event& event) {
  return std::holds_alternative<ev::ToolResult>(event) ||
         std::holds_alternative<ev::ApprovalResolved>(event) ||
         std::holds_alternative<ev::ExecutionStarted>(event);
}

// Writes an already encoded body as the chat's next event and returns the seq it was given. The
// body is not checked here; append_event does that first. A durable insert must not run inside an
// open transaction, because SQLite refuses to change synchronous there.
Result<int64_t, StoreError> insert_event_body(Connection& db, const Uuid& session,
                                              std::string_view body, bool durable, Instant now) {
  const std::string ts = format_rfc3339_utc_offset(now);
  // The number is chosen and the row written in one statement, so no other writer can take the
  // same seq in between. MAX without GROUP BY gives one row even for a chat with no events: MAX is
  // then NULL, COALESCE turns it into 0 and the first seq is 1. A chat whose highest seq is 7 gets
  // 8.
  auto insert = [&]() -> Result<int64_t, StoreError> {
    auto stmt = db.cached(
        "INSERT INTO events(session_id, seq, ts, schema_version, parent_seq, body)\n"
        "SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, NULL, ?4 FROM events WHERE session_id = ?1\n"
        "RETURNING seq");
    if (!stmt.ok()) return Err(std::move(stmt).error());
    // The 1 is the schema version; append_event puts the same 1 in the StoredEvent it returns, so
    // the two must change together.
    stmt->bind(1, session.text()).bind(2, ts).bind(3, int64_t{1}).bind(4, body);
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) return Err(StoreError::api("the insert returned no sequence number"));
    // The seq is read before the statement is run to its end, since the row's columns are gone
    // after the next step.
    auto seq = stmt->integer(0);
    if (!seq.ok()) return Err(std::move(seq).error());
    // RETURNING hands out its row before the statement has finished. Outside a transaction SQLite
    // commits when the statement completes, so stopping at the first row would leave the insert
    // uncommitted.
    if (auto done = stmt->run(); !done.ok()) return Err(std::move(done).error());
    return *seq;
  };
  if (!durable) return insert();
  // If FULL cannot be set, nothing is inserted: the caller gets an error rather than an event
  // saved less firmly than its kind asks for.
  if (auto s = db.execute("PRAGMA synchronous = FULL"); !s.ok()) return Err(std::move(s).error());
  // The result is held, not returned at once, so that synchronous goes back to NORMAL after a
  // failed insert as well.
  auto seq = insert();
  // The insert has committed by now: a failure to go back to NORMAL only
  // leaves later appends slower, and must not report a saved event as lost.
  if (auto back = db.execute("PRAGMA synchronous = NORMAL"); !back.ok()) {
    log::warn(kTarget, "could not set synchronous back to NORMAL after a durable append",
              {{"session", session.text()}, {"error", back.error().code()}});
  }
  return seq;
}

// Saves an event and returns it as a later read would give it, with its new seq and no parent.
// Both limits are tested on the encoded text before the database is touched, so a refused event
// uses up no seq.
Result<core::StoredEvent, StoreError> append_event(Connection& db, const Uuid& session,
                                                   const core::Event& event, Instant now) {
  std::string body;
  body.reserve(128);
  encode_event_to(event, body);
  // The log keeps only what it can read back.
  if (body.size() > kMaxEventBodyBytes) {
    // Shifting right by 20 divides by 1048576, which turns the byte limit into MiB for the
    // message. A body of exactly the limit is still accepted.
    return Err(StoreError::api("the " + std::string(core::event_type_text(event)) +
                               " event is longer than " + std::to_string(kMaxEventBodyBytes >> 20) +
                               " MiB, so it was not saved"));
  }
  if (json_nesting_beyond(body)) {
    return Err(StoreError::api("the " + std::string(core::event_type_text(event)) +
                               " event is nested deeper than " + std::to_string(kJsonMaxDepth) +
                               " levels, so it was not saved"));
  }
  auto seq = insert_event_body(db, session, body, is_durable_kind(event), now);
  if (!seq.ok()) return Err(std::move(seq).error());
  return core::StoredEvent{session, *seq, now, 1, std::nullopt, event};
}

// The chat's last seq is looked up first and passed on as the end of the read. If that lookup
// fails, no event is read.
Result<std::vector<core::StoredEvent>, StoreError> events_from(Connection& db, const Uuid& session,
                                                               int64_t first_seq,
                                                               const Workers& workers) {
  auto last = last_chat_seq(db, session);
  if (!last.ok()) return Err(std::move(last).error());
  return read_chat_from(db, session, first_seq, *last, workers);
}

// Returns the newest events below before_seq, oldest first, reading one row more than asked to
// learn whether older ones remain. With seqs 1 to 9, before_seq 10 and limit 2, it reads 9 and 8,
// meets 7 as the extra row, sets older_than to 8 and returns 8, 9. Passing 8 as the next
// before_seq continues with 7.
Result<EventsBefore, StoreError> events_before(Connection& db, const Uuid& session,
                                               int64_t before_seq, int64_t limit) {
  auto stmt = db.cached(
      "SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE "
      "session_id=?1 AND seq<?2 ORDER BY seq DESC LIMIT ?3");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  // At INT64_MAX the extra row is given up, because adding 1 would overflow.
  stmt->bind(1, session.text()).bind(2, before_seq).bind(3, limit < INT64_MAX ? limit + 1 : limit);
  EventsBefore page;
  // Read newest first: the failure reported is the oldest unreadable one,
  // as a read from the top would meet it first.
  std::optional<StoreError> unreadable;
  int64_t read = 0, oldest = 0;
  Rfc3339Reader times;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) break;
    if (read == limit) {
      // The one row past the page only says that older rows are left.
      page.older_than = oldest;
      break;
    }
    auto columns = read_row_columns(*stmt);
    if (!columns.ok()) return Err(std::move(columns).error());
    // The columns are views into SQLite's buffers, so the row has to be decoded before the loop
    // steps again.
    RowOutcome outcome = decode_row_columns(*columns, session, page.events, times);
    // Seqs fall as the loop runs, so a later failure replaces an earlier one and the lowest seq
    // wins. Step and column errors are not held back like this; they end the read at once.
    if (outcome.unreadable) unreadable = std::move(outcome.unreadable);
    // Rows skipped as harmless still move oldest and count towards the limit. A page may therefore
    // hold fewer events than asked for, yet the next page starts below the skipped rows and does
    // not meet them again.
    oldest = outcome.seq;
    ++read;
  }
  if (unreadable) return Err(std::move(*unreadable));
  std::reverse(page.events.begin(), page.events.end());
  return page;
}

// Returns none for a chat without events. Unlike a page read, it does not skip a harmless kind
// that fails to decode: such a first event is an error.
Result<std::optional<core::Event>, StoreError> first_event(Connection& db, const Uuid& session) {
  auto stmt = db.prepare("SELECT body FROM events WHERE session_id=?1 ORDER BY seq LIMIT 1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return std::optional<core::Event>();
  auto body = stmt->text(0);
  if (!body.ok()) return Err(std::move(body).error());
  auto event = decode_event(*body);
  if (!event.ok()) {
    return Err(
        StoreError::decoding(event.error()).wrap("the chat's first event could not be read"));
  }
  return std::optional<core::Event>(std::move(event).value());
}

// A chat counts as open when it has a row in sessions; its events are not looked at.
Result<bool, StoreError> chat_is_open(Connection& db, const Uuid& session) {
  auto stmt = db.cached("SELECT 1 FROM sessions WHERE session_id=?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  return *row;
}

// Removes the chat's events and returns whether there were any. For a chat without events it
// returns false and leaves the purge note untouched. No transaction is begun here, so the deletion
// and the note succeed or fail together only when the caller has one open.
Result<bool, StoreError> delete_session(Connection& db, const Uuid& session) {
  auto stmt = db.prepare("DELETE FROM events WHERE session_id=?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  if (auto done = stmt->run(); !done.ok()) return Err(std::move(done).error());
  // Read before kv_set, whose own write would replace the count of changed rows.
  const bool deleted = db.changes() > 0;
  if (deleted) {
    // Noted with the deletion itself, so that a purge cut short by the
    // program's end is taken up again after the next start.
    if (auto noted = kv_set(db, kPurgePendingKey, "1"); !noted.ok()) return Err(noted.error());
  }
  return deleted;
}

namespace {

// The time of the chat's newest event that is not a rename, none when it has
// none; a failure when the rows it reads do not.
Result<std::optional<std::string>, StoreError> last_active_time(Connection& db,
                                                                const std::string& session) {
  // The rename test compares the start of the stored text, so no body has to be parsed. It relies
  // on type being the first key and on there being no spaces before its value. Without the test,
  // renaming an old chat would make it look recently active.
  auto stmt = db.cached(
      "SELECT e.ts FROM events e WHERE e.session_id = ?1\n"
      "AND e.body NOT LIKE '{\"type\":\"session_renamed\"%'\n"
      "ORDER BY e.seq DESC LIMIT 1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session);
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto ts = stmt->text(0);
  if (!ts.ok()) return Err(std::move(ts).error());
  return std::optional<std::string>(std::move(*ts));
}

}  // namespace

// The list is read from the session rows first and each chat's last
// activity from its own rows after, one chat at a time: a page of the event
// log that does not read then costs the chats on it their last activity,
// not the whole list.
Result<std::vector<core::SessionSummary>, StoreError> sessions(Connection& db,
                                                               const Uuid& project) {
  auto stmt = db.cached(
      "SELECT s.session_id, s.started_at, s.last_seq, s.first_message, s.renamed\n"
      "FROM sessions s WHERE s.project_id = ?1 ORDER BY s.started_at DESC");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, project.text());
  std::vector<core::SessionSummary> out;
  // Holds the id texts in step with out, so that ids[i] belongs to out[i] in the second pass.
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) break;
    auto id_text = stmt->text(0);
    if (!id_text.ok()) return Err(std::move(id_text).error());
    auto id = parse_id(*id_text);
    // One malformed id fails the whole list; only damage met in the second pass is confined to its
    // chat.
    if (!id) return Err(not_a_uuid(*id_text));
    auto started = stmt->text(1);
    if (!started.ok()) return Err(std::move(started).error());
    auto last_seq = stmt->integer(2);
    if (!last_seq.ok()) return Err(std::move(last_seq).error());
    auto first = stmt->optional_text(3);
    if (!first.ok()) return Err(std::move(first).error());
    auto renamed = stmt->optional_text(4);
    if (!renamed.ok()) return Err(std::move(renamed).error());
    // A rename wins over the first message, and a chat with neither keeps this placeholder.
    std::string title = "New chat";
    if (*renamed) {
      title = display_title(**renamed);
    } else if (*first) {
      title = display_title(**first);
    }
    // Copied before started is moved into the summary. The start time stands in as the last
    // activity and stays there when the chat has only renames or its events cannot be read.
    std::string active = *started;
    out.push_back(core::SessionSummary{*id, project, std::move(title), std::move(*started),
                                       *last_seq, std::move(active)});
    ids.push_back(std::move(*id_text));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    auto active = last_active_time(db, ids[i]);
    if (!active.ok()) {
      // Only corruption is put down to the single chat. Another failure, such as a busy database,
      // says nothing about this chat in particular and ends the call.
      if (active.error().code() != "corrupt") return Err(std::move(active).error());
      log::warn(kTarget, "a chat's newest events are on a damaged page",
                {{"session", ids[i]}, {"error", active.error().full_text()}});
      out[i].damaged = true;
      continue;
    }
    if (*active) out[i].last_active = std::move(**active);
  }
  return out;
}

// Gives only a title set by renaming. None means either no such chat or one never renamed; the
// first message is not used here, as it is in sessions().
Result<std::optional<std::string>, StoreError> session_title(Connection& db, const Uuid& session) {
  auto stmt = db.prepare("SELECT renamed FROM sessions WHERE session_id = ?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto renamed = stmt->optional_text(0);
  if (!renamed.ok()) return Err(std::move(renamed).error());
  if (!*renamed) return std::optional<std::string>();
  return std::optional<std::string>(display_title(**renamed));
}

// None means the chat has no session row, while a stored project id that does not parse is an
// error.
Result<std::optional<Uuid>, StoreError> session_project(Connection& db, const Uuid& session) {
  auto stmt = db.prepare("SELECT project_id FROM sessions WHERE session_id = ?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, session.text());
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return std::optional<Uuid>();
  auto text = stmt->text(0);
  if (!text.ok()) return Err(std::move(text).error());
  auto id = parse_id(*text);
  if (!id) return Err(not_a_uuid(*text));
  return std::optional<Uuid>(*id);
}

namespace {
// Builds the SQL condition that a body is of one kind and has a string in one field. The LIKE
// prefix cheaply rules out most other rows, and json_valid comes before json_extract because the
// latter raises an error on malformed JSON. The exact comparison is still needed: in LIKE an
// underscore matches any character and ASCII case is ignored. The arguments go into the SQL
// unescaped, so they must be fixed names from the code.
std::string body_kind_test(const std::string& col, const std::string& kind,
                           const std::string& field) {
  return col + " LIKE '{\"type\":\"" + kind + "\"%' AND json_valid(" + col + ") AND json_extract(" +
         col + ", '$.type') = '" + kind + "' AND json_type(" + col + ", '$." + field +
         "') = 'text'";
}
}  // namespace

// Lists the chat and project of chats with an approval request that no later event in the same
// chat answers. Either an approval_resolved or a tool_result with the same id is an answer. A
// request "a" at seq 5 is settled by a tool_result "a" at seq 7, but not by one at seq 4. DISTINCT
// lists a chat once however many requests are open, and the join leaves out events whose chat has
// no session row.
Result<std::vector<std::pair<Uuid, Uuid>>, StoreError> pending_approvals(Connection& db) {
  static const std::string sql =
      "SELECT DISTINCT r.session_id, s.project_id FROM events r\n"
      "JOIN sessions s ON s.session_id = r.session_id\n"
      "WHERE " +
      body_kind_test("r.body", "approval_requested", "id") +
      " AND NOT EXISTS (\n"
      "SELECT 1 FROM events d WHERE d.session_id = r.session_id AND d.seq > r.seq\n"
      "AND (" +
      body_kind_test("d.body", "approval_resolved", "id") + " OR " +
      body_kind_test("d.body", "tool_result", "id") +
      ")\n"
      "AND json_extract(d.body, '$.id') = json_extract(r.body, '$.id'))";
  auto stmt = db.cached(sql);
  if (!stmt.ok()) return Err(std::move(stmt).error());
  std::vector<std::pair<Uuid, Uuid>> out;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) break;
    auto chat = stmt->text(0);
    if (!chat.ok()) return Err(std::move(chat).error());
    auto project = stmt->text(1);
    if (!project.ok()) return Err(std::move(project).error());
    auto chat_id = parse_id(*chat);
    if (!chat_id) return Err(not_a_uuid(*chat));
    auto project_id = parse_id(*project);
    if (!project_id) return Err(not_a_uuid(*project));
    out.emplace_back(*chat_id, *project_id);
  }
  return out;
}

// None means the key is absent, which differs from a key stored with an empty value.
Result<std::optional<std::string>, StoreError> kv_get(Connection& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM kv WHERE key=?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value.ok()) return Err(std::move(value).error());
  return std::optional<std::string>(std::move(value).value());
}

// Inserts the key or replaces its value in a single statement, so callers need not check first
// whether it exists. In the update, excluded.value is the value the insert tried to write.
Result<void, StoreError> kv_set(Connection& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}

// Deleting a key that is not there succeeds, since a DELETE that matches no row is not an error.
Result<void, StoreError> kv_delete(Connection& db, std::string_view key) {
  auto stmt = db.prepare("DELETE FROM kv WHERE key=?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, key);
  return stmt->run();
}

// Writes the list as a JSON array, "[]" when it is empty. Titles and times go through
// write_json_string for quoting and escaping, while the ids are UUID text and are put between
// quotes directly.
std::string session_summaries_json(const std::vector<core::SessionSummary>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    if (i) out += ',';
    out +=
        "{\"id\":\"" + s.id.text() + "\",\"project_id\":\"" + s.project_id.text() + "\",\"title\":";
    write_json_string(out, s.title);
    out += ",\"started_at\":";
    write_json_string(out, s.started_at);
    out += ",\"last_seq\":" + std::to_string(s.last_seq) + ",\"last_active\":";
    write_json_string(out, s.last_active);
    // Written only when true, so a reader must take a missing damaged as false.
    if (s.damaged) out += ",\"damaged\":true";
    out += '}';
  }
  return out + "]";
}

}  // namespace qm::store
