#include "store/search_index.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <sqlite3.h>

#include "store/chat_rank.h"
#include "store/connection.h"
#include "store/event_json.h"
#include "store/search_text.h"
#include "store/search_window.h"
#include "unicode_text.h"

namespace qm::store {
namespace {

constexpr std::array<const char*, 8> kIndexedKinds = {
    "user_message", "assistant_text", "skill_invoked", "tool_result",
    "file_written", "file_renamed",   "file_trashed",  "approval_requested"};

// ---- the SQL fragments the triggers are built from ----------------------------

std::string kind_test(const std::string& x) {
  std::string out;
  for (const char* kind : kIndexedKinds) {
    if (!out.empty()) out += " OR ";
    out += x + " LIKE '{\"type\":\"" + kind + "\"%'";
  }
  return out;
}

// SQLite does not stop at the first false term of an AND outside a WHERE
// clause, and the rebuild computes these tests as values over every row; the
// CASE keeps the JSON functions away from a body that is not JSON.
std::string body_test(const std::string& x, const char* kind) {
  return "(CASE WHEN " + x + " LIKE '{\"type\":\"" + kind + "\"%' AND json_valid(" + x +
         ") THEN json_extract(" + x + ", '$.type') = '" + kind + "' AND json_type(" + x +
         ", '$.text') = 'text' ELSE 0 END)";
}
std::string message_test(const std::string& x) { return body_test(x, "user_message"); }
std::string reply_test(const std::string& x) { return body_test(x, "assistant_text"); }
std::string turn_end_test(const std::string& x) { return x + " LIKE '{\"type\":\"turn_ended\"%'"; }
std::string chat_event_test(const std::string& x) {
  return "(" + message_test(x) + " OR " + reply_test(x) + " OR " + turn_end_test(x) + ")";
}

// The messages and finished replies of the events that satisfy `c`, in the
// order they were appended as far as the events' times tell: by each chat's
// running latest time (a clock set back does not put a chat's later events
// before its earlier ones), then chat, then the event that places the row (a
// message itself, a reply its turn's end). Not by rowid: the clustered
// `events` table has none, and its rows lie in chat order.
std::string row_selection(const std::string& c) {
  // CASE rather than a bare AND: in a result column SQLite evaluates both
  // sides of an AND, and json_extract fails on a damaged body.
  const std::string turns = "(SELECT session_id, seq, MAX(ts) OVER w AS pos, " +
                            turn_end_test("body") + " AS ended, CASE WHEN " + message_test("body") +
                            " THEN 1 ELSE 0 END AS message, CASE WHEN " + reply_test("body") +
                            " THEN 1 ELSE 0 END AS reply, SUM(" + turn_end_test("body") +
                            ") OVER w AS turn FROM events WHERE " + c +
                            " WINDOW w AS (PARTITION BY session_id ORDER BY seq))";
  return "SELECT session_id, seq, end_seq FROM (\n"
         "SELECT session_id, seq, NULL AS end_seq, pos, seq AS at FROM " +
         turns +
         " WHERE message\n"
         "UNION ALL\n"
         "SELECT r.session_id, MIN(r.seq), t.seq, t.pos, t.seq\n"
         "FROM " +
         turns + " r JOIN " + turns +
         " t\n"
         "ON t.session_id = r.session_id AND t.ended AND t.turn = r.turn + 1\n"
         "WHERE r.reply\n"
         "GROUP BY r.session_id, r.turn\n"
         ") ORDER BY pos, session_id, at";
}

// Writes the text of the selected rows into chat_text. The reply's texts are
// joined in seq order by a window over the ordered rows, since this SQLite
// has no ORDER BY inside group_concat.
std::string fill(const std::string& f) {
  return "INSERT INTO chat_text(rowid, text, session_id, seq)\n"
         "SELECT r.id, CASE WHEN r.end_seq IS NULL\n"
         "THEN (SELECT json_extract(body, '$.text') FROM events\n"
         "WHERE session_id = r.session_id AND seq = r.seq)\n"
         "ELSE (SELECT group_concat(json_extract(body, '$.text'), '') OVER (ORDER BY seq ROWS "
         "BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)\n"
         "FROM events WHERE session_id = r.session_id\n"
         "AND seq >= r.seq AND seq < r.end_seq AND " +
         reply_test("body") +
         " LIMIT 1)\n"
         "END, r.session_id, r.seq\n"
         "FROM chat_text_rows r WHERE " +
         f + " ORDER BY r.id;\n";
}

std::string event_text_triggers() {
  const std::string remove_old =
      "INSERT INTO event_text(event_text, rowid, body)\n"
      "SELECT 'delete', id, OLD.body FROM event_text_rows\n"
      "WHERE session_id = OLD.session_id AND seq = OLD.seq;\n"
      "DELETE FROM event_text_rows WHERE session_id = OLD.session_id AND seq = OLD.seq;\n";
  const std::string index_new =
      "INSERT INTO event_text(rowid, body)\n"
      "SELECT id, NEW.body FROM event_text_rows\n"
      "WHERE session_id = NEW.session_id AND seq = NEW.seq;\n";
  return "CREATE TRIGGER IF NOT EXISTS event_text_on_append AFTER INSERT ON events\nWHEN " +
         kind_test("NEW.body") +
         "\nBEGIN\n"
         "INSERT INTO event_text_rows(session_id, seq) VALUES (NEW.session_id, NEW.seq);\n" +
         index_new +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS event_text_on_delete AFTER DELETE ON events\nWHEN " +
         kind_test("OLD.body") + "\nBEGIN\n" + remove_old +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS event_text_on_update AFTER UPDATE ON events\nWHEN " +
         kind_test("OLD.body") + " OR " + kind_test("NEW.body") + "\nBEGIN\n" + remove_old +
         "INSERT INTO event_text_rows(session_id, seq)\n"
         "SELECT NEW.session_id, NEW.seq WHERE " +
         kind_test("NEW.body") + ";\n" + index_new + "END;\n";
}

std::string event_text_batch() {
  // FTS5's secure-delete option needs a newer SQLite than this one; deleting
  // a chat purges the indexes instead (purge_search_indexes). The rows are
  // numbered in the order the events were appended, as row_selection orders
  // them, since the searches offer the highest numbers first; the window
  // carries no bodies, so that its sort holds only keys and times.
  return "CREATE VIRTUAL TABLE IF NOT EXISTS event_text USING fts5(body, content = '', detail = "
         "none, tokenize = 'trigram');\n"
         "CREATE TABLE IF NOT EXISTS event_text_rows(\n"
         "id INTEGER PRIMARY KEY,\nsession_id TEXT NOT NULL,\nseq INTEGER NOT NULL,\n"
         "UNIQUE(session_id, seq)\n);\n" +
         event_text_triggers() +
         "INSERT INTO event_text(event_text) VALUES ('delete-all');\n"
         "DELETE FROM event_text_rows;\n"
         "INSERT INTO event_text_rows(session_id, seq)\n"
         "SELECT session_id, seq FROM (SELECT session_id, seq, MAX(ts) OVER (PARTITION BY "
         "session_id ORDER BY seq) AS pos, " +
         kind_test("body") +
         " AS indexed FROM events)\n"
         "WHERE indexed ORDER BY pos, session_id, seq;\n"
         "INSERT INTO event_text(rowid, body)\n"
         "SELECT r.id, e.body FROM event_text_rows r\n"
         "JOIN events e ON e.session_id = r.session_id AND e.seq = r.seq;\n"
         "INSERT INTO event_text(event_text) VALUES ('optimize');\n";
}

// The joined replies among the `chat_text` rows that satisfy `c` (over
// chat_text_rows r) into `reply_text`, and out of it again: a contentless
// index forgets a row only when it is told the text it indexed, which
// `chat_text` still holds while its own row is being removed.
std::string index_replies(const std::string& c) {
  return "INSERT INTO reply_text(rowid, text)\n"
         "SELECT c.rowid, c.text FROM chat_text c JOIN chat_text_rows r ON r.id = c.rowid\n"
         "WHERE r.end_seq IS NOT NULL AND c.text IS NOT NULL AND (" +
         c + ");\n";
}
std::string unindex_replies(const std::string& ids) {
  return "INSERT INTO reply_text(reply_text, rowid, text)\n"
         "SELECT 'delete', c.rowid, c.text FROM chat_text c JOIN chat_text_rows r ON r.id = "
         "c.rowid\n"
         "WHERE r.end_seq IS NOT NULL AND c.text IS NOT NULL AND c.rowid IN (" +
         ids + ");\n";
}

constexpr const char* kDropChatTextTriggers =
    "DROP TRIGGER IF EXISTS chat_text_on_message;\n"
    "DROP TRIGGER IF EXISTS chat_text_on_reply;\n"
    "DROP TRIGGER IF EXISTS chat_text_on_delete;\n"
    "DROP TRIGGER IF EXISTS chat_text_on_update;\n";

std::string chat_text_triggers() {
  const std::string old_rows =
      "SELECT id FROM chat_text_rows\n"
      "WHERE session_id = OLD.session_id AND seq = OLD.seq AND end_seq IS NULL\n"
      "AND " +
      message_test("OLD.body") +
      "\n"
      "UNION ALL\n"
      "SELECT id FROM (SELECT id, end_seq FROM chat_text_rows\n"
      "WHERE session_id = OLD.session_id AND seq <= OLD.seq\n"
      "AND end_seq IS NOT NULL\n"
      "ORDER BY seq DESC LIMIT 1)\n"
      "WHERE end_seq >= OLD.seq AND (" +
      reply_test("OLD.body") + " OR " + turn_end_test("OLD.body") + ")";
  const std::string s = "session_id IN (OLD.session_id, NEW.session_id)";
  return "CREATE TRIGGER chat_text_on_message AFTER INSERT ON events WHEN " +
         message_test("NEW.body") +
         "\nBEGIN\n"
         "INSERT INTO chat_text_rows(session_id, seq) VALUES (NEW.session_id, NEW.seq);\n" +
         fill("r.session_id = NEW.session_id AND r.seq = NEW.seq") +
         "END;\n"
         "CREATE TRIGGER chat_text_on_reply AFTER INSERT ON events WHEN " +
         turn_end_test("NEW.body") +
         "\nBEGIN\n"
         "INSERT INTO chat_text_rows(session_id, seq, end_seq)\n"
         "SELECT NEW.session_id, MIN(seq), NEW.seq FROM events\n"
         "WHERE session_id = NEW.session_id AND seq < NEW.seq AND " +
         reply_test("body") +
         "\n"
         "AND seq > COALESCE((SELECT MAX(seq) FROM events\n"
         "WHERE session_id = NEW.session_id AND seq < NEW.seq AND " +
         turn_end_test("body") +
         "), 0)\n"
         "HAVING COUNT(*) > 0;\n" +
         fill(
             "r.id = (SELECT MAX(id) FROM chat_text_rows)\n"
             "AND r.session_id = NEW.session_id AND r.end_seq = NEW.seq") +
         index_replies("r.session_id = NEW.session_id AND r.end_seq = NEW.seq") +
         "END;\n"
         "CREATE TRIGGER chat_text_on_delete AFTER DELETE ON events WHEN " +
         chat_event_test("OLD.body") + "\nBEGIN\n" + unindex_replies(old_rows) +
         "DELETE FROM chat_text WHERE rowid IN (" + old_rows +
         ");\n"
         "DELETE FROM chat_text_rows WHERE id IN (" +
         old_rows +
         ");\n"
         "END;\n"
         "CREATE TRIGGER chat_text_on_update AFTER UPDATE ON events\nWHEN " +
         chat_event_test("OLD.body") + " OR " + chat_event_test("NEW.body") + "\nBEGIN\n" +
         unindex_replies("SELECT id FROM chat_text_rows WHERE " + s) +
         "DELETE FROM chat_text WHERE rowid IN (SELECT id FROM chat_text_rows WHERE " + s +
         ");\n"
         "DELETE FROM chat_text_rows WHERE " +
         s +
         ";\n"
         "INSERT INTO chat_text_rows(session_id, seq, end_seq)\n" +
         row_selection(s) + ";\n" + fill("r." + s) + index_replies("r." + s) + "END;\n";
}

std::string chat_text_batch() {
  return std::string(kDropChatTextTriggers) +
         "DROP TABLE IF EXISTS reply_text;\n"
         "DROP TABLE IF EXISTS chat_text;\n"
         "DROP TABLE IF EXISTS chat_text_rows;\n"
         "CREATE VIRTUAL TABLE chat_text USING fts5(\ntext, session_id UNINDEXED, seq UNINDEXED,\n"
         "tokenize = 'porter unicode61 remove_diacritics 2'\n);\n"
         "CREATE TABLE chat_text_rows(\n"
         "id INTEGER PRIMARY KEY,\nsession_id TEXT NOT NULL,\nseq INTEGER NOT NULL,\n"
         "end_seq INTEGER,\nUNIQUE(session_id, seq)\n);\n"
         // The whole replies once more, by runs of three characters like
         // event_text: a reply reaches the log in pieces, and text that runs
         // from one piece into the next is in no piece's row of event_text.
         "CREATE VIRTUAL TABLE reply_text USING fts5(text, content = '', detail = none, tokenize = "
         "'trigram');\n" +
         chat_text_triggers() + "INSERT INTO chat_text_rows(session_id, seq, end_seq)\n" +
         row_selection("1") + ";\n" + fill("1") + index_replies("1");
}

// The query as it appears inside a JSON string of a stored body.
std::string json_escaped(std::string_view query) {
  std::string out;
  write_json_string(out, query);
  return out.substr(1, out.size() - 2);
}

}  // namespace

Result<void, StoreError> migrate_event_text(Connection& db) {
  if (auto s = db.execute(event_text_batch()); !s.ok()) return s;
  return db.execute(chat_text_batch());
}

Result<void, StoreError> migrate_reply_text(Connection& db) {
  return db.execute(chat_text_batch());
}

Result<void, StoreError> create_search_triggers(Connection& db) {
  return db.execute(
      "DROP TRIGGER IF EXISTS event_text_on_append;\n"
      "DROP TRIGGER IF EXISTS event_text_on_delete;\n"
      "DROP TRIGGER IF EXISTS event_text_on_update;\n" +
      std::string(kDropChatTextTriggers) + event_text_triggers() + chat_text_triggers());
}

Result<void, StoreError> purge_search_indexes(Connection& db) {
  return db.execute(
      "INSERT INTO event_text(event_text) VALUES ('optimize');\n"
      "INSERT INTO chat_text(chat_text) VALUES ('optimize');\n"
      "INSERT INTO reply_text(reply_text) VALUES ('optimize');");
}

Result<bool, StoreError> purge_search_indexes_step(Connection& db, int pages) {
  // A negative count merges every level together, as 'optimize' does, but
  // only that much of it per call. The command itself counts as one change;
  // a merge that did something counts more.
  const std::string n = std::to_string(-std::max(pages, 1));
  bool worked = false;
  for (const char* index : {"event_text", "chat_text", "reply_text"}) {
    const int64_t before = db.total_changes();
    auto merged = db.execute(std::string("INSERT INTO ") + index + "(" + index +
                             ", rank) VALUES ('merge', " + n + ");");
    if (!merged.ok()) return Err(std::move(merged).error());
    if (db.total_changes() - before >= 2) worked = true;
  }
  return worked;
}

namespace {

// Collects the hits in the order rows are offered: at most three per chat,
// at most `limit` in all.
class HitList {
 public:
  HitList(std::string query, uint32_t limit) : query_(std::move(query)), limit_(limit) {
    escaped_ = json_escaped(query_);
  }
  bool full() const { return hits_.size() >= limit_; }
  bool chat_full(const std::string& session) const {
    auto it = per_chat_.find(session);
    return it != per_chat_.end() && it->second >= 3;
  }
  size_t full_chats() const { return full_chats_; }

  // Takes the row when its body holds the query in its searchable text.
  Result<void, StoreError> offer(const std::string& session, int64_t seq, std::string ts,
                                 std::string_view body) {
    if (chat_full(session)) return {};
    auto event = decode_event(body);
    if (!event.ok()) return {};
    auto searchable = searchable_text(*event);
    if (!searchable) return {};
    auto snippet = search_snippet(searchable->second, query_);
    if (!snippet && escaped_ != query_) snippet = search_snippet(searchable->second, escaped_);
    if (!snippet) return {};
    auto id = Uuid::parse(session);
    if (!id) return Err(StoreError::api("the chat id \"" + session + "\" is not a UUID"));
    if (++per_chat_[session] == 3) ++full_chats_;
    hits_.push_back(
        SearchHit{*id, seq, std::move(ts), std::move(searchable->first), std::move(*snippet)});
    return {};
  }
  // Takes a finished reply, given as its pieces in order, when an
  // occurrence of the query runs from one piece into the next; the hit is
  // the piece where the first such occurrence begins that is not a hit
  // already. An occurrence inside one piece is that piece's to offer.
  struct Piece {
    int64_t seq = 0;
    std::string ts;
    std::string text;
  };
  Result<void, StoreError> offer_across(const std::string& session, std::vector<Piece> pieces) {
    if (chat_full(session) || pieces.size() < 2) return {};
    auto id = Uuid::parse(session);
    if (!id) return Err(StoreError::api("the chat id \"" + session + "\" is not a UUID"));
    std::string joined;
    std::vector<size_t> starts;  // the character each piece begins at
    size_t chars = 0;
    for (const Piece& p : pieces) {
      starts.push_back(chars);
      chars += unicode::char_count(p.text);
      joined += p.text;
    }
    // The piece holding character `at`: the last one beginning at or before
    // it (an empty piece begins where the next one does).
    auto piece_of = [&](size_t at) {
      return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) -
                                 starts.begin() - 1);
    };
    auto taken = [&](size_t piece) {
      return std::any_of(hits_.begin(), hits_.end(), [&](const SearchHit& h) {
        return h.session_id == *id && h.seq == pieces[piece].seq;
      });
    };
    auto found = search_snippet_where(joined, query_, [&](size_t first, size_t last) {
      const auto next = std::upper_bound(starts.begin(), starts.end(), first);
      return next != starts.end() && *next < last && !taken(piece_of(first));
    });
    if (!found) return {};
    Piece& piece = pieces[piece_of(found->first)];
    if (++per_chat_[session] == 3) ++full_chats_;
    hits_.push_back(
        SearchHit{*id, piece.seq, std::move(piece.ts), "reply", std::move(found->text)});
    return {};
  }

  std::vector<SearchHit> take() { return std::move(hits_); }
  // Starts an empty list from hits found elsewhere (at most `limit`).
  void adopt(std::vector<SearchHit> found) {
    for (const SearchHit& h : found) {
      if (++per_chat_[h.session_id.text()] == 3) ++full_chats_;
    }
    hits_ = std::move(found);
  }
  // Whether the reply whose first piece is (session, first) is offered
  // across its pieces for the first time: more than one index can lead to
  // the same reply, and it is read once.
  bool first_offer(const std::string& session, int64_t first) {
    return offered_.emplace(session, first).second;
  }

 private:
  std::string query_;
  // Bodies are raw JSON, where a quote, a backslash or a line break of the
  // text is escaped; the escaped form of the query finds those.
  std::string escaped_;
  uint32_t limit_;
  std::map<std::string, int> per_chat_;
  size_t full_chats_ = 0;
  std::vector<SearchHit> hits_;
  std::set<std::pair<std::string, int64_t>> offered_;
};

Result<std::vector<std::string>, StoreError> project_chats(Connection& db, const Uuid& project_id) {
  auto stmt =
      db.cached("SELECT session_id FROM sessions WHERE project_id = ?1 ORDER BY session_id");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, project_id.text());
  std::vector<std::string> chats;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) return chats;
    auto id = stmt->text(0);
    if (!id.ok()) return Err(std::move(id).error());
    chats.push_back(std::move(*id));
  }
}

// Queries of one or two characters, which the trigram index cannot match:
// a pattern scan of the bodies, chat by chat in the order of the chat id
// text and newest first within a chat. A chat is left as soon as it has
// its three hits, so a common pair of letters never reads a whole chat.
// With a `window`, only each chat's newest `window` events are read, and
// the answer is given up (false) as soon as a chat needs older ones: a
// pair that is not common is then left to the index.
Result<bool, StoreError> pattern_search(Connection& db, const Uuid& project_id,
                                        const std::string& query, HitList& hits,
                                        std::optional<int64_t> window = std::nullopt) {
  const std::string pattern = "%" + escape_like(query) + "%";
  const std::string pattern_escaped = "%" + escape_like(json_escaped(query)) + "%";
  auto chats = db.cached(
      "SELECT session_id, last_seq FROM sessions WHERE project_id = ?1 ORDER BY session_id");
  if (!chats.ok()) return Err(std::move(chats).error());
  chats->bind(1, project_id.text());
  while (!hits.full()) {
    auto listed = chats->step();
    if (!listed.ok()) return Err(std::move(listed).error());
    if (!*listed) break;
    auto chat = chats->text(0);
    if (!chat.ok()) return Err(std::move(chat).error());
    auto last_seq = chats->integer(1);
    if (!last_seq.ok()) return Err(std::move(last_seq).error());
    const int64_t above = window && *last_seq > *window ? *last_seq - *window : INT64_MIN;
    auto stmt = db.cached(
        "SELECT seq, ts, body FROM events\n"
        "WHERE session_id = ?2 AND seq > ?4 AND (body LIKE ?1 ESCAPE '\\' OR body LIKE ?3 ESCAPE "
        "'\\')\n"
        "ORDER BY seq DESC");
    if (!stmt.ok()) return Err(std::move(stmt).error());
    stmt->bind(1, pattern).bind(2, *chat).bind(3, pattern_escaped).bind(4, above);
    while (!hits.full() && !hits.chat_full(*chat)) {
      auto row = stmt->step();
      if (!row.ok()) return Err(std::move(row).error());
      if (!*row) break;
      auto seq = stmt->integer(0);
      if (!seq.ok()) return Err(std::move(seq).error());
      auto ts = stmt->text(1);
      if (!ts.ok()) return Err(std::move(ts).error());
      auto body = stmt->text(2);
      if (!body.ok()) return Err(std::move(body).error());
      QM_TRY_VOID(hits.offer(*chat, *seq, std::move(*ts), *body));
    }
    if (above != INT64_MIN && !hits.full() && !hits.chat_full(*chat)) return false;
  }
  return true;
}

// The next row of `rows` whose chat (column 0) still has room among the
// hits, with its seq (column 1); false once the rows are used up.
Result<bool, StoreError> next_row_with_room(Statement& rows, const HitList& hits,
                                            std::string& session, int64_t& seq) {
  for (;;) {
    auto row = rows.step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) return false;
    auto chat = rows.text(0);
    if (!chat.ok()) return Err(std::move(chat).error());
    if (hits.chat_full(*chat)) continue;
    auto at = rows.integer(1);
    if (!at.ok()) return Err(std::move(at).error());
    session = std::move(*chat);
    seq = *at;
    return true;
  }
}

// Offers the events the index matches for `match`, most recently indexed
// first, until `done()`. Only the index rows are read for every match; an
// event is read only for a chat that still has room, and only when its body
// is LIKE one of the two patterns.
template <class Done>
Result<void, StoreError> offer_index_matches(Connection& db, const Uuid& project_id,
                                             const std::string& match, const std::string& pattern,
                                             const std::string& pattern_escaped, HitList& hits,
                                             Done done) {
  auto stmt = db.cached(
      "SELECT r.session_id, r.seq\n"
      "FROM event_text\n"
      "CROSS JOIN event_text_rows r ON r.id = event_text.rowid\n"
      "WHERE event_text MATCH ?1\n"
      "AND r.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n"
      "ORDER BY event_text.rowid DESC");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, match).bind(2, project_id.text());
  std::string session;
  int64_t seq = 0;
  while (!done()) {
    auto next = next_row_with_room(*stmt, hits, session, seq);
    if (!next.ok()) return Err(std::move(next).error());
    if (!*next) break;
    auto event = db.cached(
        "SELECT ts, body FROM events WHERE session_id = ?1 AND seq = ?2\n"
        "AND (body LIKE ?3 ESCAPE '\\' OR body LIKE ?4 ESCAPE '\\')");
    if (!event.ok()) return Err(std::move(event).error());
    event->bind(1, session).bind(2, seq).bind(3, pattern).bind(4, pattern_escaped);
    auto found = event->step();
    if (!found.ok()) return Err(std::move(found).error());
    if (!*found) continue;
    auto ts = event->text(0);
    if (!ts.ok()) return Err(std::move(ts).error());
    auto body = event->text(1);
    if (!body.ok()) return Err(std::move(body).error());
    QM_TRY_VOID(hits.offer(session, seq, std::move(*ts), *body));
  }
  return {};
}

// The pieces `rows` gives (seq, ts, text), in its order.
Result<std::vector<HitList::Piece>, StoreError> read_pieces(Statement& rows) {
  std::vector<HitList::Piece> pieces;
  for (;;) {
    auto piece = rows.step();
    if (!piece.ok()) return Err(std::move(piece).error());
    if (!*piece) return pieces;
    auto seq = rows.integer(0);
    if (!seq.ok()) return Err(std::move(seq).error());
    auto ts = rows.text(1);
    if (!ts.ok()) return Err(std::move(ts).error());
    auto text = rows.text(2);
    if (!text.ok()) return Err(std::move(text).error());
    pieces.push_back({*seq, std::move(*ts), std::move(*text)});
  }
}

// A reply's pieces in order, from `first` on and before `end`: the same
// pieces, by the same test, as its row of the reply indexes is joined from.
Result<std::vector<HitList::Piece>, StoreError> reply_pieces(Connection& db,
                                                             const std::string& session,
                                                             int64_t first, int64_t end) {
  auto read = db.cached(
      "SELECT seq, ts, json_extract(body, '$.text') FROM events\n"
      "WHERE session_id = ?1 AND seq >= ?2 AND seq < ?3 AND " +
      reply_test("body") + "\nORDER BY seq");
  if (!read.ok()) return Err(std::move(read).error());
  read->bind(1, session).bind(2, first).bind(3, end);
  return read_pieces(*read);
}

// Offers the finished replies that `rows` lists (chat, first piece, the
// turn's end), in its order, until `done()`; each is read piece by piece,
// as the log holds it.
template <class Done>
Result<void, StoreError> offer_replies(Connection& db, Statement& rows, HitList& hits, Done done) {
  std::string session;
  int64_t first = 0;
  while (!done()) {
    auto next = next_row_with_room(rows, hits, session, first);
    if (!next.ok()) return Err(std::move(next).error());
    if (!*next) break;
    auto end = rows.integer(2);
    if (!end.ok()) return Err(std::move(end).error());
    if (!hits.first_offer(session, first)) continue;
    auto pieces = reply_pieces(db, session, first, *end);
    if (!pieces.ok()) return Err(std::move(pieces).error());
    QM_TRY_VOID(hits.offer_across(session, std::move(*pieces)));
  }
  return {};
}

// Offers the finished replies whose joined text the reply index matches for
// `match`, most recently finished first, until `done()`.
template <class Done>
Result<void, StoreError> offer_joined_replies(Connection& db, const Uuid& project_id,
                                              const std::string& match, HitList& hits, Done done) {
  auto stmt = db.cached(
      "SELECT r.session_id, r.seq, r.end_seq\n"
      "FROM reply_text\n"
      "CROSS JOIN chat_text_rows r ON r.id = reply_text.rowid\n"
      "WHERE reply_text MATCH ?1\n"
      "AND r.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n"
      "ORDER BY reply_text.rowid DESC");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, match).bind(2, project_id.text());
  return offer_replies(db, *stmt, hits, done);
}

// Whether the chat has a turn_ended between seq `after` and seq `before`.
Result<bool, StoreError> turn_ended_between(Connection& db, const std::string& chat, int64_t after,
                                            int64_t before) {
  auto stmt =
      db.cached("SELECT 1 FROM events WHERE session_id = ?1 AND seq > ?2 AND seq < ?3 AND " +
                turn_end_test("body") + " LIMIT 1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, chat).bind(2, after).bind(3, before);
  return stmt->step();
}

// Offers, for each of `chats` that still has room, the reply it is still
// writing, which no reply index holds until its turn ends: the pieces after
// the chat's last turn_ended. They are read newest first through the rows
// of the event index, which leave out the tool calls a turn can hold many
// of, from the end of the last finished reply on; the events between two
// pieces are looked at only to see whether a turn ended there.
template <class Done>
Result<void, StoreError> offer_unfinished_replies(Connection& db,
                                                  const std::vector<std::string>& chats,
                                                  HitList& hits, Done done) {
  for (const std::string& chat : chats) {
    if (done()) break;
    if (hits.chat_full(chat)) continue;
    auto last = db.cached(
        "SELECT end_seq FROM chat_text_rows\n"
        "WHERE session_id = ?1 AND end_seq IS NOT NULL ORDER BY seq DESC LIMIT 1");
    if (!last.ok()) return Err(std::move(last).error());
    last->bind(1, chat);
    auto found = last->step();
    if (!found.ok()) return Err(std::move(found).error());
    int64_t finished = 0;
    if (*found) {
      auto end = last->integer(0);
      if (!end.ok()) return Err(std::move(end).error());
      finished = *end;
    }
    auto read = db.cached(
        "SELECT e.seq, e.ts, CASE WHEN " + reply_test("e.body") +
        " THEN json_extract(e.body, '$.text') END\n"
        "FROM event_text_rows r CROSS JOIN events e ON e.session_id = r.session_id AND e.seq = "
        "r.seq\n"
        "WHERE r.session_id = ?1 AND r.seq > ?2\nORDER BY r.seq DESC");
    if (!read.ok()) return Err(std::move(read).error());
    read->bind(1, chat).bind(2, finished);
    std::vector<HitList::Piece> pieces;  // newest first
    for (;;) {
      auto row = read->step();
      if (!row.ok()) return Err(std::move(row).error());
      if (!*row) break;
      auto text = read->optional_text(2);
      if (!text.ok()) return Err(std::move(text).error());
      if (!*text) continue;
      auto seq = read->integer(0);
      if (!seq.ok()) return Err(std::move(seq).error());
      if (!pieces.empty()) {
        // One piece alone runs across nothing, so the turn's end is only
        // looked for once there is a second.
        if (pieces.size() == 1) {
          auto ended = turn_ended_between(db, chat, pieces[0].seq, INT64_MAX);
          if (!ended.ok()) return Err(std::move(ended).error());
          if (*ended) {
            pieces.clear();
            break;
          }
        }
        auto ended = turn_ended_between(db, chat, *seq, pieces.back().seq);
        if (!ended.ok()) return Err(std::move(ended).error());
        if (*ended) break;
      }
      auto ts = read->text(1);
      if (!ts.ok()) return Err(std::move(ts).error());
      pieces.push_back({*seq, std::move(*ts), std::move(**text)});
    }
    std::reverse(pieces.begin(), pieces.end());
    QM_TRY_VOID(hits.offer_across(chat, std::move(pieces)));
  }
  return {};
}

// ---- pairs of characters through the trigram index ---------------------------
//
// The trigram index cannot match two characters, but every pair of
// characters in a body starts one of the body's trigrams unless the pair
// ends the body. A stored body is a JSON object, so only a pair whose second
// character is "}" or JSON white space can end one; such a pair is left to
// the scan. The trigrams that begin with the pair, as the index folded it,
// are listed from the index's own term list (a vocabulary table over it, kept
// in the connection's temporary schema so the file's schema does not change).

constexpr const char* kTermList = "event_text_terms";
constexpr const char* kReplyTermList = "reply_text_terms";
// Past this many trigrams the pair is common enough that the scan finds its
// hits at once, and a match expression of thousands of terms costs more
// than it saves.
constexpr size_t kPairTermCap = 512;

// The pair as the index's tokenizer folds it (case folding of the trigram
// tokenizer): the pair and one plain letter make one trigram, and the
// letter is cut off again. None when the tokenizer cannot be reached.
std::optional<std::string> folded_pair(Connection& db, std::string_view pair) {
  fts5_api* api = nullptr;
  {
    auto stmt = db.prepare("SELECT fts5(?1)");
    if (!stmt.ok()) return std::nullopt;
    sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (!stmt->step().ok() || api == nullptr) return std::nullopt;
  }
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "trigram", &user_data, &tokenizer) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* instance = nullptr;
  if (tokenizer.xCreate(user_data, nullptr, 0, &instance) != SQLITE_OK) return std::nullopt;
  const std::string text = std::string(pair) + "x";
  std::vector<std::string> tokens;
  const int rc = tokenizer.xTokenize(
      instance, &tokens, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()),
      [](void* ctx, int, const char* token, int size, int, int) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, size);
        return SQLITE_OK;
      });
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK || tokens.size() != 1 || tokens[0].size() < 3 || tokens[0].back() != 'x') {
    return std::nullopt;
  }
  tokens[0].pop_back();
  return tokens[0];
}

// The trigrams of the index that begin with `prefix`; none when the term
// list cannot be read here or there are more than the cap.
std::optional<std::vector<std::string>> terms_starting_with(Connection& db, const char* list,
                                                            const std::string& prefix) {
  if (!ensure_search_term_list(db).ok()) return std::nullopt;
  auto stmt =
      db.cached(std::string("SELECT term FROM temp.") + list +
                " WHERE term >= ?1 AND term < ?2 LIMIT " + std::to_string(kPairTermCap + 1));
  if (!stmt.ok()) return std::nullopt;
  stmt->bind(1, prefix).bind(2, prefix + "\xff");
  std::vector<std::string> terms;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return std::nullopt;
    if (!*row) break;
    auto term = stmt->text(0);
    if (!term.ok()) return std::nullopt;
    if (term->compare(0, prefix.size(), prefix) == 0) terms.push_back(std::move(*term));
  }
  if (terms.size() > kPairTermCap) return std::nullopt;
  return terms;
}

bool may_end_a_body(std::string_view folded) {
  const char last = folded.empty() ? '\0' : folded.back();
  return last == '}' || last == ' ' || last == '\t' || last == '\n' || last == '\r';
}

// Two-character queries through the index, with the scan's answer: the
// chats in the order of their id text, each newest first, three hits at
// most. The index gives a chat's events newest first (rows are indexed in
// the order events are appended), so hits are gathered per chat in index
// order and put in chat order at the end; reading stops once the chats at
// the front of that order are settled for the limit. None when the pair is
// for the scan.
Result<std::optional<std::vector<SearchHit>>, StoreError> pair_search(Connection& db,
                                                                      const Uuid& project_id,
                                                                      const std::string& query,
                                                                      uint32_t limit) {
  using Answer = std::optional<std::vector<SearchHit>>;
  const auto folded = folded_pair(db, query);
  if (!folded || may_end_a_body(*folded)) return Answer{};
  const auto terms = terms_starting_with(db, kTermList, *folded);
  if (!terms) return Answer{};
  std::string match = any_term_match_expression(*terms);
  const std::string escaped = json_escaped(query);
  if (escaped != query) {
    // The escaped form is longer than two characters, so the trigrams of
    // the index match it as they match any longer query.
    const std::string longer = trigram_match_expression(escaped);
    match = match.empty() ? longer : "(" + match + ") OR (" + longer + ")";
  }
  if (match.empty()) return Answer{std::vector<SearchHit>{}};

  auto chats = project_chats(db, project_id);
  if (!chats.ok()) return Err(std::move(chats).error());
  std::map<std::string, size_t> chat_order;
  for (size_t i = 0; i < chats->size(); ++i) chat_order[(*chats)[i]] = i;

  HitList hits(query, UINT32_MAX);
  size_t settled = 0;  // the chats at the front of the order that have their three hits
  auto done = [&] {
    while (settled < chats->size() && hits.chat_full((*chats)[settled])) ++settled;
    return settled == chats->size() || 3 * settled >= limit;
  };
  // The scan's pattern still decides, as it does for the scan: the index
  // folds more than ASCII case.
  QM_TRY_VOID(offer_index_matches(db, project_id, match, "%" + escape_like(query) + "%",
                                  "%" + escape_like(escaped) + "%", hits, done));
  auto found = hits.take();
  std::stable_sort(found.begin(), found.end(), [&](const SearchHit& a, const SearchHit& b) {
    return chat_order[a.session_id.text()] < chat_order[b.session_id.text()];
  });
  if (found.size() > limit) found.resize(limit);
  return Answer{std::move(found)};
}

// Two-character queries piece by piece: each chat's newest events first,
// then the index's term list, and a scan of every body when neither can
// answer.
Result<std::vector<SearchHit>, StoreError> pair_hits(Connection& db, const Uuid& project_id,
                                                     const std::string& query, uint32_t limit,
                                                     int64_t recent_window) {
  HitList recent(query, limit);
  auto scanned = pattern_search(db, project_id, query, recent, recent_window);
  if (!scanned.ok()) return Err(std::move(scanned).error());
  if (*scanned) return recent.take();
  auto pair = pair_search(db, project_id, query, limit);
  if (!pair.ok()) return Err(std::move(pair).error());
  if (*pair) return std::move(**pair);
  HitList all(query, limit);
  auto whole = pattern_search(db, project_id, query, all);
  if (!whole.ok()) return Err(std::move(whole).error());
  return all.take();
}

// Two characters across two pieces, for the chats that still have room:
// finished replies, then the replies still being written. The reply index
// holds every run of three characters of a joined reply, so an occurrence
// that some character follows begins a run of its term list. One that ends
// the reply begins none; its second character is then the reply's last
// piece on its own, whose body the event index finds.
Result<void, StoreError> pair_across(Connection& db, const Uuid& project_id,
                                     const std::string& query, HitList& hits) {
  auto chats = project_chats(db, project_id);
  if (!chats.ok()) return Err(std::move(chats).error());
  auto done = [&] { return hits.full() || hits.full_chats() >= chats->size(); };
  if (done()) return {};
  const auto folded = folded_pair(db, query);
  const auto terms = folded ? terms_starting_with(db, kReplyTermList, *folded) : std::nullopt;
  if (!terms) {
    // Too common a pair for a list of its runs, or no list here: every
    // finished reply of the chats that still have room.
    auto every = db.cached(
        "SELECT session_id, seq, end_seq FROM chat_text_rows\n"
        "WHERE end_seq IS NOT NULL\n"
        "AND session_id IN (SELECT session_id FROM sessions WHERE project_id = ?1)\n"
        "ORDER BY id DESC");
    if (!every.ok()) return Err(std::move(every).error());
    every->bind(1, project_id.text());
    QM_TRY_VOID(offer_replies(db, *every, hits, done));
  } else if (!terms->empty()) {
    QM_TRY_VOID(
        offer_joined_replies(db, project_id, any_term_match_expression(*terms), hits, done));
  }
  const auto chars = unicode::chars(query);
  const std::string last_piece =
      "\"text\":\"" + json_escaped(std::string_view(query).substr(chars[1].begin)) + "\"}";
  auto ending = db.cached(
      "SELECT r.session_id, r.seq, r.end_seq\n"
      "FROM event_text\n"
      "CROSS JOIN event_text_rows e ON e.id = event_text.rowid\n"
      "CROSS JOIN chat_text_rows r ON r.id = (SELECT id FROM chat_text_rows\n"
      "WHERE session_id = e.session_id AND seq <= e.seq ORDER BY seq DESC LIMIT 1)\n"
      "WHERE event_text MATCH ?1\n"
      "AND e.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n"
      "AND r.end_seq > e.seq\n"
      "ORDER BY event_text.rowid DESC");
  if (!ending.ok()) return Err(std::move(ending).error());
  ending->bind(1, trigram_match_expression(last_piece)).bind(2, project_id.text());
  QM_TRY_VOID(offer_replies(db, *ending, hits, done));
  return offer_unfinished_replies(db, *chats, hits, done);
}

// Longer queries: the trigram index, most recently indexed first, then the
// replies for text that runs across their pieces, finished ones first. The
// scan ends once every chat of the project has its three hits, so a common
// word never costs all its matches.
Result<void, StoreError> index_search(Connection& db, const Uuid& project_id,
                                      const std::string& query, HitList& hits) {
  auto chats = project_chats(db, project_id);
  if (!chats.ok()) return Err(std::move(chats).error());
  if (chats->empty()) return {};
  std::string match = trigram_match_expression(query);
  const std::string escaped = json_escaped(query);
  if (escaped != query) match = "(" + match + ") OR (" + trigram_match_expression(escaped) + ")";
  auto done = [&] { return hits.full() || hits.full_chats() >= chats->size(); };
  QM_TRY_VOID(offer_index_matches(db, project_id, match, "%", "%", hits, done));
  QM_TRY_VOID(offer_joined_replies(db, project_id, trigram_match_expression(query), hits, done));
  return offer_unfinished_replies(db, *chats, hits, done);
}

// The chat-text search: the newest candidates ranked, then the best of
// them with their snippets. A candidate's chat and seq come from
// chat_text_rows, whose ids are chat_text's rowids, so the candidates never
// read the text itself. Its time is looked up in the log: for every
// candidate when a window of time filters them, otherwise only for those
// that can still be among the best (at or above the score of the one that
// fills the limit, ties included, which the newest time then orders).
constexpr int64_t kChatTextCandidates = 2000;

std::string chat_text_sql(bool windowed) {
  const std::string candidates =
      "FROM chat_text CROSS JOIN chat_text_rows r ON r.id = chat_text.rowid\n" +
      std::string(windowed
                      ? "CROSS JOIN events e ON e.session_id = r.session_id AND e.seq = r.seq\n"
                      : "") +
      "WHERE chat_text MATCH ?1 AND r.session_id <> ?3\n"
      "AND r.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2)\n" +
      (windowed ? "AND (?4 IS NULL OR e.ts >= ?4) AND (?5 IS NULL OR e.ts < ?5)\n" : "") +
      "ORDER BY chat_text.rowid DESC LIMIT " + std::to_string(kChatTextCandidates) + "\n";
  const std::string best =
      windowed
          ? "SELECT id, ts, score FROM recent ORDER BY score, ts DESC LIMIT ?6\n"
          : "SELECT recent.id, e.ts, recent.score FROM recent\n"
            "CROSS JOIN events e ON e.session_id = recent.session_id AND e.seq = recent.seq\n"
            "WHERE (SELECT score FROM cut) IS NULL OR recent.score <= (SELECT score FROM cut)\n"
            "ORDER BY recent.score, e.ts DESC LIMIT ?6\n";
  return "WITH recent AS MATERIALIZED (\n"
         "SELECT chat_text.rowid AS id, r.session_id AS session_id, r.seq AS seq,\n" +
         std::string(windowed ? "e.ts AS ts, " : "") + "chat_rank(chat_text) AS score\n" +
         candidates + ")" +
         (windowed ? ""
                   : ", cut AS (SELECT score FROM recent ORDER BY score LIMIT 1 OFFSET ?6 - 1)") +
         ", best AS MATERIALIZED (\n" + best +
         ")\n"
         "SELECT chat_text.session_id, chat_text.seq, best.ts,\n"
         "json_extract(e.body, '$.type') = 'user_message',\n"
         "snippet(chat_text, 0, '', '', '…', 32), s.first_message, s.renamed\n"
         "FROM best\n"
         "CROSS JOIN chat_text ON chat_text.rowid = best.id\n"
         "JOIN sessions s ON s.session_id = chat_text.session_id\n"
         "JOIN events e ON e.session_id = chat_text.session_id AND e.seq = chat_text.seq\n"
         "WHERE chat_text MATCH ?1\n"
         "ORDER BY best.score, best.ts DESC";
}

}  // namespace

// Both lists: the event index's, and the reply index's, which two
// characters across the pieces of a finished reply are looked up in.
Result<void, StoreError> ensure_search_term_list(Connection& db) {
  auto stmt = db.cached("SELECT 1 FROM temp.sqlite_master WHERE name = ?1");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, kReplyTermList);  // made after the other
  auto row = stmt->step();
  if (!row.ok()) return Err(std::move(row).error());
  if (*row) return {};
  return db.execute(std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.") + kTermList +
                    " USING fts5vocab(main, event_text, 'row');\n" +
                    "CREATE VIRTUAL TABLE IF NOT EXISTS temp." + kReplyTermList +
                    " USING fts5vocab(main, reply_text, 'row');");
}

Result<std::vector<SearchHit>, StoreError> search_events(Connection& db, const Uuid& project_id,
                                                         std::string_view query, uint32_t limit) {
  return search_events_within(db, project_id, query, limit, kPairRecentWindow);
}

Result<std::vector<SearchHit>, StoreError> search_events_within(Connection& db,
                                                                const Uuid& project_id,
                                                                std::string_view raw_query,
                                                                uint32_t limit,
                                                                int64_t recent_window) {
  const std::string query(unicode::trim(raw_query));
  if (query.empty() || limit == 0) return std::vector<SearchHit>{};
  HitList hits(query, limit);
  // One read transaction: the chat list and the rows come from the same
  // state of the file.
  auto search = [&]() -> Result<void, StoreError> {
    const size_t length = unicode::char_count(query);
    if (length >= 3) return index_search(db, project_id, query, hits);
    if (length == 2) {
      auto found = pair_hits(db, project_id, query, limit, recent_window);
      if (!found.ok()) return Err(std::move(found).error());
      hits.adopt(std::move(*found));
      return pair_across(db, project_id, query, hits);
    }
    auto scanned = pattern_search(db, project_id, query, hits);
    if (!scanned.ok()) return Err(std::move(scanned).error());
    return {};
  };
  auto searched = db.in_transaction() ? search() : db.transaction("BEGIN DEFERRED", search);
  if (!searched.ok()) return Err(std::move(searched).error());
  return hits.take();
}

Result<std::vector<ChatTextHit>, StoreError> search_chat_text(
    Connection& db, const Uuid& project_id, const Uuid& current_chat, std::string_view query,
    const std::optional<std::string>& after, const std::optional<std::string>& before,
    int64_t limit) {
  std::vector<ChatTextHit> hits;
  const std::string match = word_match_expression(query);
  // No more than the candidates can be asked for; a negative limit, as in
  // SQL, asks for no fewer.
  const int64_t wanted = limit < 0 ? kChatTextCandidates : std::min(limit, kChatTextCandidates);
  if (match.empty() || wanted == 0) return hits;
  // The text is the same for every search, so each form is prepared once
  // per connection like the other searches' statements.
  const bool windowed = after.has_value() || before.has_value();
  static const std::string windowed_sql = chat_text_sql(true);
  static const std::string whole_sql = chat_text_sql(false);
  QM_TRY_VOID(ensure_chat_rank(db));
  auto stmt = db.cached(windowed ? windowed_sql : whole_sql);
  if (!stmt.ok()) return Err(std::move(stmt).error());
  stmt->bind(1, match).bind(2, project_id.text()).bind(3, current_chat.text());
  if (windowed) stmt->bind_optional(4, after).bind_optional(5, before);
  stmt->bind(6, wanted);
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) break;
    auto session = stmt->text(0);
    if (!session.ok()) return Err(std::move(session).error());
    auto seq = stmt->integer(1);
    if (!seq.ok()) return Err(std::move(seq).error());
    auto ts = stmt->text(2);
    if (!ts.ok()) return Err(std::move(ts).error());
    auto is_user = stmt->optional_integer(3);
    if (!is_user.ok()) return Err(std::move(is_user).error());
    auto snippet = stmt->optional_text(4);
    if (!snippet.ok()) return Err(std::move(snippet).error());
    auto first = stmt->optional_text(5);
    if (!first.ok()) return Err(std::move(first).error());
    auto renamed = stmt->optional_text(6);
    if (!renamed.ok()) return Err(std::move(renamed).error());
    auto id = Uuid::parse(*session);
    if (!id) return Err(StoreError::api("the chat id \"" + *session + "\" is not a UUID"));
    std::string title = "New chat";
    if (*renamed) {
      title = display_title(**renamed);
    } else if (*first) {
      title = display_title(**first);
    }
    hits.push_back(ChatTextHit{*id, *seq, std::move(*ts), std::move(title),
                               is_user->value_or(0) != 0 ? "user" : "assistant",
                               unicode::collapse_white_space(snippet->value_or(""))});
  }
  return hits;
}

std::string search_hits_json(const std::vector<SearchHit>& hits) {
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    out += "{\"session_id\":\"" + hits[i].session_id.text() +
           "\",\"seq\":" + std::to_string(hits[i].seq) + ",\"ts\":";
    write_json_string(out, hits[i].ts);
    out += ",\"kind\":";
    write_json_string(out, hits[i].kind);
    out += ",\"snippet\":";
    write_json_string(out, hits[i].snippet);
    out += '}';
  }
  return out + "]";
}

}  // namespace qm::store
