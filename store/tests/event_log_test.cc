/*
 * Runs the chat event log against a fresh in-memory SQLite database in each test, from numbering
 * and reading back to the session, approval and key-value queries. Events normally go in through
 * append_event, while insert_raw writes rows straight to the table to plant bodies and times that
 * the appending side would not produce. The reads must then either skip such a row with a warning,
 * which LogCapture collects, or fail with an error naming the event. Tests share only the
 * constants and helpers, so seqs start again at 1 in every new database.
 */
#include "store/event_log.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json_limits.h"
#include "base/log.h"
#include "feature_db.h"
#include "store/event_json.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::event_log_test {
namespace {

using namespace qm::store::testing;
namespace ev = core::events;
using std::chrono::milliseconds;

const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kChatA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kChatB = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
// A whole second, so its stored text carries no fraction. Tests that need an order in time add
// milliseconds to it.
const Instant kNoon = *parse_rfc3339("2025-01-01T12:00:00Z");

// Collects warnings for as long as it is in scope, so create it after the setup whose warnings
// don't matter. The sink holds this object's address, which is why the destructor has to remove it
// before the members go away.
class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink(log::Level::warn, [this](const log::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  // Returns a copy made under the lock, so a caller can walk it while the sink goes on adding
  // records.
  std::vector<log::Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // Set in the constructor's body, when mu_ and records_ already exist, so a record arriving
  // straight after registration finds both ready.
  int id_;
  std::mutex mu_;
  std::vector<log::Record> records_;
};

// Gives a JSON null for a missing key, so a comparison with an expected string or number fails as
// an ordinary check.
Json field(const log::Record& r, const std::string& key) {
  for (const auto& f : r.fields) {
    if (f.key == key) return f.value;
  }
  return nullptr;
}

// Fails the test without stopping it and returns -1, which can't be mistaken for a real seq
// because numbering starts at 1.
int64_t append(Connection& db, const Uuid& chat, core::Event e, Instant at = kNoon) {
  auto r = append_event(db, chat, e, at);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
  return r.ok() ? r->seq : -1;
}

// Bypasses append_event and its checks: the caller picks the seq, the body and the time text. The
// VALUES list names no columns, so it depends on the table's column order. A failed ASSERT leaves
// only this helper, and the calling test runs on.
void insert_raw(Connection& db, const Uuid& chat, int64_t seq, const std::string& body,
                const std::string& ts = "2025-01-01T12:00:00+00:00") {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.raw(), "INSERT INTO events VALUES(?1, ?2, ?3, 1, NULL, ?4)", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  const std::string id = chat.text();
  // SQLITE_TRANSIENT has SQLite take its own copy during the call. The length of -1 means the text
  // ends at its first NUL, so a body with an embedded NUL can't be planted this way.
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, seq);
  sqlite3_bind_text(stmt, 3, ts.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, body.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db.raw());
  sqlite3_finalize(stmt);
}

core::Event started() { return ev::SessionStarted{kProject, "ann", "0.1", "m", std::nullopt}; }

TEST(EventLog, NumbersEachChatFromOneAndStampsTheTime) {
  auto db = open_db();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(append(db.get(), kChatA, ev::AssistantText{"x"}), i);
  EXPECT_EQ(append(db.get(), kChatB, ev::AssistantText{"y"}), 1);
  append(db.get(), kChatB, ev::AssistantText{"z"}, kNoon + milliseconds(500));
  // Both chats have a seq 1, but both were written at kNoon, so either row gives the same text.
  // The next query has to name the chat, since seq 2 differs between them.
  EXPECT_EQ(text(db.get(), "SELECT ts FROM events WHERE seq = 1"), "2025-01-01T12:00:00+00:00");
  EXPECT_EQ(text(db.get(),
                 "SELECT ts FROM events WHERE session_id = '" + kChatB.text() + "' AND seq = 2"),
            "2025-01-01T12:00:00.500+00:00");
  EXPECT_EQ(text(db.get(), "SELECT body FROM events WHERE seq = 10"),
            R"({"type":"assistant_text","text":"x"})");
  // Ten events in the first chat and two in the second.
  EXPECT_EQ(count(db.get(),
                  "SELECT COUNT(*) FROM events WHERE schema_version = 1 AND parent_seq IS NULL"),
            12);
}

TEST(EventLog, DurableKindsLeaveSynchronousAtNormal) {
  auto db = open_db();
  exec_or_fail(db.get(), "PRAGMA synchronous = NORMAL");
  append(db.get(), kChatA, ev::ToolResult{"c", true, 1, {}});
  // SQLite reports NORMAL as 1. It is read after the append, so a level changed for the write must
  // have been put back by then.
  EXPECT_EQ(count(db.get(), "PRAGMA synchronous"), 1);
  // Also when the insert fails.
  exec_or_fail(db.get(),
               "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.body LIKE "
               "'{\"type\":\"execution_started\"%' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger compares the start of the body, so it fires only if "type" is written first and
  // without spaces. RAISE(ABORT) surfaces as a constraint error, which is where the expected code
  // comes from.
  auto r = append_event(db.get(), kChatA, ev::ExecutionStarted{"c"}, kNoon);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "constraint");
  EXPECT_EQ(count(db.get(), "PRAGMA synchronous"), 1);
}

TEST(EventLog, ReadsAChatBackSkippingOnlyHarmlessUnreadableEvents) {
  auto db = open_db();
  append(db.get(), kChatA, started());
  append(db.get(), kChatA, ev::UserMessage{"hi", {}});
  insert_raw(db.get(), kChatA, 3, R"({"type":"from_a_later_version","x":1})");
  insert_raw(
      db.get(), kChatA, 4,
      R"({"type":"usage","input":1,"output":1,"cache_read":0,"cache_write":0,"latency_ms":1})",
      "yesterday");
  append(db.get(), kChatA, ev::AssistantText{"hello"});
  LogCapture logs;
  // Seqs start at 1, so both starting points cover the same five rows. Each pass skips rows 3 and
  // 4, and two passes make the four warnings expected below.
  for (int64_t from : {0, 1}) {
    auto events = events_from(db.get(), kChatA, from);
    ASSERT_TRUE(events.ok()) << events.error().full_text();
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[2].seq, 5);
    EXPECT_EQ((*events)[2].event, core::Event(ev::AssistantText{"hello"}));
    EXPECT_EQ((*events)[2].ts, kNoon);
  }
  auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "skipping an event this version cannot read");
  EXPECT_EQ(records[0].target, "tolvane_store");
  EXPECT_EQ(field(records[0], "kind"), "from_a_later_version");
  EXPECT_EQ(field(records[0], "error"), "decode_data");
  EXPECT_EQ(field(records[0], "seq"), 3);
  EXPECT_EQ(field(records[0], "session"), kChatA.text());
  // This row's body is well formed; its time, "yesterday", is what can't be read. A usage event is
  // skipped for that instead of failing the chat.
  EXPECT_EQ(field(records[1], "kind"), "usage");
  EXPECT_EQ(field(records[1], "error"), "timestamp");

  // The start is inclusive and the last seq is 5, so 6 finds nothing. Reading past the end, or
  // reading a chat with no events, is an empty success and not an error.
  auto tail = events_from(db.get(), kChatA, 6);
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(tail->empty());
  auto none = events_from(db.get(), kChatB, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(EventLog, AnApprovalCardReadsBackWhole) {
  auto db = open_db();
  const ev::ApprovalRequested card{"c1",
                                   "email_send",
                                   "Send the report",
                                   core::FileRef{"out/report.docx", "ab12"},
                                   "the user asked",
                                   {"outside the project", "sends mail"},
                                   Json{{"to", {"a@example.com"}}},
                                   Json{{"subject", "Report"}},
                                   true};
  append(db.get(), kChatA, started());
  append(db.get(), kChatA, card);
  append(db.get(), kChatA, ev::ApprovalResolved{"c1", true, "user", std::nullopt, std::nullopt});
  auto events = events_from(db.get(), kChatA, 0);
  ASSERT_TRUE(events.ok()) << events.error().full_text();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[1].event, core::Event(card));
  // Points into events, so events must stay unchanged while back is used, including after the copy
  // below is edited.
  const auto* back = core::event_if<ev::ApprovalRequested>((*events)[1].event);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, card);
  // Checked separately as well, because an equality that overlooked one of these members would
  // still let the comparison above pass.
  EXPECT_EQ(back->reasons, card.reasons);
  EXPECT_EQ(back->args, card.args);
  // A copy of what was read is its own: changing it leaves the read events alone.
  std::vector<core::StoredEvent> copy = *events;
  core::event_if<ev::ApprovalRequested>(copy[1].event)->summary = "changed";
  EXPECT_EQ(*back, card);
  EXPECT_NE(copy[1].event, (*events)[1].event);
}

TEST(EventLog, AnUnreadableEventThatCarriesTheChatFailsTheRead) {
  struct Case {
    std::string body;
    std::string code;
  };
  // The codes tell the failures apart: decode_syntax for text that isn't JSON, decode_eof for JSON
  // that stops before its closing brace, and decode_data for well-formed JSON that doesn't make a
  // valid event. In the last case the text alone fills the cap, so the JSON around it takes the
  // body over.
  const Case cases[] = {
      {R"({"type":"tool_result","id":"a","ok":true,"content":1})", "decode_data"},
      {"not json at all", "decode_syntax"},
      {R"({"type":"user_message","text":"a")", "decode_eof"},
      {R"({"kind":"no type"})", "decode_data"},
      // Well-formed, but longer than any event may be.
      {R"({"type":"user_message","text":")" + std::string(kMaxEventBodyBytes, 'a') +
           R"(","attachments":[]})",
       "decode_data"},
  };
  for (const auto& c : cases) {
    auto db = open_db();
    // Six readable events come first, so the bad row is number 7, the number the headline must
    // show.
    for (int i = 0; i < 6; ++i) append(db.get(), kChatA, ev::AssistantText{"x"});
    insert_raw(db.get(), kChatA, 7, c.body);
    auto r = events_from(db.get(), kChatA, 0);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(
        r.error().headline(),
        "Part of this chat (event 7) was saved in a form this version of Quenmoor cannot read. "
        "Update Quenmoor to open it.");
    EXPECT_EQ(r.error().code(), c.code) << c.body;
  }
}

TEST(EventLog, APageReadNewestFirstNamesItsOldestUnreadableEvent) {
  auto db = open_db();
  append(db.get(), kChatA, started());
  append(db.get(), kChatA, ev::UserMessage{"hi", {}});
  insert_raw(db.get(), kChatA, 3, R"({"type":"tool_call","id":1})");
  append(db.get(), kChatA, ev::AssistantText{"x"});
  insert_raw(db.get(), kChatA, 5, "not json");
  append(db.get(), kChatA, ev::AssistantText{"y"});
  // INT64_MAX as the bound starts from the newest event. Reading backwards meets the bad row 5
  // before the bad row 3, yet the error must name 3.
  auto whole = events_before(db.get(), kChatA, INT64_MAX, 10);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().headline(),
            "Part of this chat (event 3) was saved in a form this version of Quenmoor cannot read. "
            "Update Quenmoor to open it.");
  // The row past the page is not the page's: only its seq is looked at.
  auto page = events_before(db.get(), kChatA, 5, 1);
  ASSERT_TRUE(page.ok()) << page.error().full_text();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].seq, 4);
  EXPECT_EQ(page->older_than, 4);
}

TEST(EventLog, AStoredSeqFarAheadReservesNothingTheReadKeeps) {
  auto db = open_db();
  append(db.get(), kChatA, ev::AssistantText{"x"});
  // The seq is 2^40 and the kind is unknown, so the row is skipped. A read that sized its result
  // by the span of seqs would ask for about a trillion entries; the capacity check rules that out.
  insert_raw(db.get(), kChatA, int64_t{1} << 40, R"({"type":"from_a_later_version"})");
  auto events = events_from(db.get(), kChatA, 0);
  ASSERT_TRUE(events.ok()) << events.error().full_text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_LE(events->capacity(), 16u);
}

// A value nested `depth` levels: [[[...1...]]].
Json nested(size_t depth) {
  // Depth 0 is the bare 1 and depth 2 is [[1]]. Json::array is spelled out because braces around a
  // single Json value may be taken as a copy of it, adding no level.
  Json value = 1;
  for (size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(EventLog, TheDeepestValueAnEventTakesReadsBack) {
  auto db = open_db();
  // The event's own object is the outermost level, so 127 nested arrays inside it reach the limit
  // of 128 exactly.
  const Json deepest = nested(kJsonMaxDepth - 1);
  append(db.get(), kChatA, ev::ToolCall{"c", "t", deepest});
  append(db.get(), kChatA, ev::ToolResult{"c", true, deepest, {}});
  auto back = events_from(db.get(), kChatA, 0);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(std::get<ev::ToolCall>((*back)[0].event).args, deepest);
  EXPECT_EQ(std::get<ev::ToolResult>((*back)[1].event).content, deepest);

  // One level more could not be read back, so it is refused and the chat
  // stays readable.
  auto refused =
      append_event(db.get(), kChatA, ev::ToolCall{"d", "t", nested(kJsonMaxDepth)}, kNoon);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "the tool_call event is nested deeper than 128 levels, so it was not saved");
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM events"), 2);
  EXPECT_TRUE(events_from(db.get(), kChatA, 0).ok());
}

TEST(EventLog, AnEventLongerThanTheCapIsNotSaved) {
  auto db = open_db();
  // The text is exactly as long as the cap, so the JSON wrapped around it makes the body too long.
  // The count below shows that no row is left behind.
  auto refused = append_event(db.get(), kChatA,
                              ev::AssistantText{std::string(kMaxEventBodyBytes, 'a')}, kNoon);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "the assistant_text event is longer than 64 MiB, so it was not saved");
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM events"), 0);
}

TEST(EventLog, AHarmlessKindNestedTooDeeplyIsSkipped) {
  auto db = open_db();
  append(db.get(), kChatA, ev::AssistantText{"x"});
  // Planted raw, since append_event refuses this depth. The same nesting is skipped in an
  // assistant_reasoning event but fails the read in the tool_call added below.
  insert_raw(db.get(), kChatA, 2,
             R"({"type":"assistant_reasoning","payload":)" + nested(kJsonMaxDepth).dump() + "}");
  LogCapture logs;
  auto back = events_from(db.get(), kChatA, 0);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(back->size(), 1u);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(field(logs.records()[0], "kind"), "assistant_reasoning");

  insert_raw(
      db.get(), kChatA, 3,
      R"({"type":"tool_call","id":"c","name":"t","args":)" + nested(kJsonMaxDepth).dump() + "}");
  auto critical = events_from(db.get(), kChatA, 0);
  ASSERT_FALSE(critical.ok());
  EXPECT_EQ(critical.error().code(), "decode_data");
}

TEST(EventLog, FirstEventDeleteAndKeyValues) {
  auto db = open_db();
  // The outer result says whether the read worked and the inner optional whether there is an
  // event. An empty chat is a success holding nothing, while an unreadable first event is an
  // error.
  auto none = first_event(db.get(), kChatA);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  append(db.get(), kChatA, started());
  auto first = first_event(db.get(), kChatA);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(**first, started());
  insert_raw(db.get(), kChatB, 1, "{broken");
  auto broken = first_event(db.get(), kChatB);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().headline(), "the chat's first event could not be read");

  // Deleting an unknown chat succeeds and reports false.
  auto nothing = delete_session(db.get(), *Uuid::parse("cccccccc-0000-4000-8000-000000000003"));
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
  auto deleted = delete_session(db.get(), kChatA);
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_text();
  EXPECT_TRUE(*deleted);
  // Zero also shows that the second chat's broken first event never produced a session row.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM sessions"), 0);

  EXPECT_FALSE(*kv_get(db.get(), "settings.approval_mode"));
  ASSERT_TRUE(kv_set(db.get(), "settings.approval_mode", "ask").ok());
  // Setting an existing key replaces its value, and deleting a key that is already gone still
  // succeeds.
  ASSERT_TRUE(kv_set(db.get(), "settings.approval_mode", "auto").ok());
  EXPECT_EQ(*kv_get(db.get(), "settings.approval_mode"), "auto");
  ASSERT_TRUE(kv_delete(db.get(), "settings.approval_mode").ok());
  ASSERT_TRUE(kv_delete(db.get(), "settings.approval_mode").ok());
  EXPECT_FALSE(*kv_get(db.get(), "settings.approval_mode"));
}

TEST(EventLog, ListsChatsWithDisplayTitles) {
  auto db = open_db();
  const Uuid c = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");
  append(db.get(), kChatA, started(), kNoon);
  append(db.get(), kChatA, ev::UserMessage{"  two   words  ", {}}, kNoon + milliseconds(1000));
  append(db.get(), kChatA, ev::SessionRenamed{"   "}, kNoon + milliseconds(2000));
  append(db.get(), kChatB, started(), kNoon + milliseconds(3000));
  append(db.get(), kChatB, ev::UserMessage{"  two   words  ", {}}, kNoon + milliseconds(4000));
  append(db.get(), c, started(), kNoon + milliseconds(5000));
  // A session whose project is not text gets no row.
  insert_raw(db.get(), *Uuid::parse("dddddddd-0000-4000-8000-000000000004"), 1,
             R"({"type":"session_started","project":5,"user":"u","app_version":"v","model":"m"})");

  // Ordered by last activity, newest first: 5 s for c, 4 s for the second chat and 1 s for the
  // first, whose rename at 2 s is left out.
  auto list = sessions(db.get(), kProject);
  ASSERT_TRUE(list.ok()) << list.error().full_text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, c);
  EXPECT_EQ((*list)[0].title, "New chat");
  EXPECT_EQ((*list)[0].last_active, (*list)[0].started_at);
  EXPECT_EQ((*list)[1].title, "two words");
  EXPECT_EQ((*list)[1].last_seq, 2);
  EXPECT_EQ((*list)[2].title, "New chat");  // renamed to white space: the rename still wins
  EXPECT_EQ((*list)[2].last_active, "2025-01-01T12:00:01+00:00");  // the rename does not count
  EXPECT_EQ(
      session_summaries_json({(*list)[1]}),
      R"([{"id":"bbbbbbbb-0000-4000-8000-000000000002","project_id":"11111111-2222-4333-8444-555555555555","title":"two words","started_at":"2025-01-01T12:00:03+00:00","last_seq":2,"last_active":"2025-01-01T12:00:04+00:00"}])");

  // Gives only a title that comes from a rename. The second chat was never renamed, so it has none
  // here, although the list shows "two words" taken from its message; an unknown chat looks the
  // same.
  EXPECT_EQ(*session_title(db.get(), kChatA), "New chat");
  EXPECT_EQ(*session_title(db.get(), kChatB), std::nullopt);
  EXPECT_EQ(*session_title(db.get(), *Uuid::parse("eeeeeeee-0000-4000-8000-000000000005")),
            std::nullopt);
  EXPECT_EQ(*session_project(db.get(), kChatB), kProject);
  EXPECT_EQ(*session_project(db.get(), *Uuid::parse("eeeeeeee-0000-4000-8000-000000000005")),
            std::nullopt);

  const std::string long_text(1500, 'x');
  const Uuid d = *Uuid::parse("ffffffff-0000-4000-8000-000000000006");
  append(db.get(), d, started());
  append(db.get(), d, ev::UserMessage{long_text, {}});
  // Only the first 1000 of the 1500 characters are kept in the session row.
  EXPECT_EQ(count(db.get(), "SELECT length(first_message) FROM sessions WHERE session_id = '" +
                                d.text() + "'"),
            1000);
}

TEST(EventLog, FindsChatsWaitingForAnApproval) {
  auto db = open_db();
  const Uuid c = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");
  auto request = [](const char* id) {
    return ev::ApprovalRequested{id, "write",      "s",          std::nullopt, "j",
                                 {}, std::nullopt, std::nullopt, false};
  };
  append(db.get(), kChatA, started());
  append(db.get(), kChatA, request("a"));
  // A tool result with the same id settles a request even when no approval_resolved was written.
  append(db.get(), kChatA, ev::ToolResult{"a", true, 1, {}});
  append(db.get(), kChatB, started());
  append(db.get(), kChatB, request("a"));
  // Resolves "b", which was never requested, so "a" stays open.
  append(db.get(), kChatB, ev::ApprovalResolved{"b", true, "user", std::nullopt, std::nullopt});
  append(db.get(), kChatB, request("c"));
  append(db.get(), c, started());
  // The id is a number and not text, so this request doesn't count as waiting.
  insert_raw(
      db.get(), c, 2,
      R"({"type":"approval_requested","id":5,"kind":"k","summary":"s","justification":"j"})");
  auto waiting = pending_approvals(db.get());
  ASSERT_TRUE(waiting.ok()) << waiting.error().full_text();
  // The second chat has both "a" and "c" open but is listed once, paired with the project from its
  // session_started event.
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0], std::make_pair(kChatB, kProject));
}

}  // namespace
}  // namespace qm::store::event_log_test
