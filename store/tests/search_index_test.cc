#include "store/search_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "base/unicode.h"
#include "feature_db.h"
#include "store/event_json.h"
#include "store/event_log.h"
#include "store/search_text.h"
#include "store/search_window.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::search_index_test {
namespace {

using namespace qm::store::testing;
namespace ev = core::events;
using std::chrono::seconds;

const Uuid kProject = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kOther = *Uuid::parse("99999999-2222-4333-8444-555555555555");
const Instant kT0 = *parse_rfc3339("2025-01-01T12:00:00Z");

Uuid chat(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return *Uuid::parse(buf);
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_db(); }
  void start(const Uuid& c, const Uuid& project = kProject) {
    add(c, ev::SessionStarted{project, "u", "v", "m", std::nullopt});
  }
  void add(const Uuid& c, core::Event e) {
    auto r = append_event(db_.get(), c, e, kT0 + seconds(++clock_));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
  }
  std::vector<SearchHit> find(std::string_view q, uint32_t limit = 40) {
    auto r = search_events(db_.get(), kProject, q, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
    return r.ok() ? *r : std::vector<SearchHit>{};
  }
  std::vector<ChatTextHit> find_chats(std::string_view q, const Uuid& current,
                                      std::optional<std::string> after = {},
                                      std::optional<std::string> before = {}, int64_t limit = 10) {
    auto r = search_chat_text(db_.get(), kProject, current, q, after, before, limit);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
    return r.ok() ? *r : std::vector<ChatTextHit>{};
  }
  Db db_;
  int clock_ = 0;
};

TEST_F(SearchTest, FindsEventsByLabelWithSnippets) {
  start(chat(1));
  add(chat(1), ev::UserMessage{"Please read the Quarterly report", {{"q3.pdf", std::nullopt}}});
  add(chat(1), ev::AssistantText{"The quarterly numbers are up."});
  add(chat(1), ev::ToolResult{"c", true, "quarterly: fine", {}});
  add(chat(1), ev::ToolCall{"c", "read_file", Json{{"path", "quarterly.pdf"}}});  // never a hit
  add(chat(1), ev::FileWritten{"notes/quarterly.md", "h", 3, std::nullopt});
  start(chat(2), kOther);
  add(chat(2), ev::UserMessage{"quarterly elsewhere", {}});

  auto hits = find("QUARTERLY");
  ASSERT_EQ(hits.size(), 3u);  // three per chat at most, newest first
  EXPECT_EQ(hits[0].kind, "file created");
  EXPECT_EQ(hits[0].snippet, "notes/quarterly.md");
  EXPECT_EQ(hits[1].kind, "tool output");
  EXPECT_EQ(hits[1].snippet, "\"quarterly: fine\"");  // a string content keeps its quotes
  EXPECT_EQ(hits[2].kind, "reply");
  EXPECT_EQ(hits[2].session_id, chat(1));
  EXPECT_EQ(hits[2].seq, 3);
  EXPECT_EQ(hits[2].ts, "2025-01-01T12:00:03+00:00");
  EXPECT_EQ(
      search_hits_json({hits[2]}),
      R"([{"session_id":"00000001-0000-4000-8000-000000000000","seq":3,"ts":"2025-01-01T12:00:03+00:00","kind":"reply","snippet":"The quarterly numbers are up."}])");

  auto attachments = find("q3.pdf");
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].kind, "message");
  EXPECT_EQ(attachments[0].snippet, "Please read the Quarterly report q3.pdf");
}

TEST_F(SearchTest, ShortQueriesScanAndMatchLiterally) {
  start(chat(1));
  add(chat(1), ev::AssistantText{"it is 50% done"});
  add(chat(1), ev::AssistantText{"snake_case"});
  add(chat(1), ev::AssistantText{"plain"});
  EXPECT_TRUE(find(" \t\n").empty());
  auto percent = find("%");
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_EQ(percent[0].snippet, "it is 50% done");
  auto underscore = find("_");
  ASSERT_EQ(underscore.size(), 1u);
  EXPECT_EQ(underscore[0].snippet, "snake_case");
  EXPECT_EQ(find("PL").size(), 1u);   // two characters: the scan, ignoring ASCII case
  EXPECT_EQ(find("pla").size(), 1u);  // three: the index
}

TEST_F(SearchTest, EveryTrigramPresentIsNotEnough) {
  start(chat(1));
  add(chat(1), ev::AssistantText{"abcx bcdy"});  // holds "abc" and "bcd", never "abcd"
  EXPECT_TRUE(find("abcd").empty());
  EXPECT_EQ(find("bcdy").size(), 1u);
}

TEST_F(SearchTest, CapsHitsPerChatAndInAll) {
  for (int c = 1; c <= 20; ++c) {
    start(chat(c));
    for (int i = 0; i < 5; ++i) add(chat(c), ev::AssistantText{"needle " + std::to_string(i)});
  }
  auto hits = find("needle");
  ASSERT_EQ(hits.size(), 40u);
  std::map<Uuid, int> per;
  for (const auto& h : hits) ++per[h.session_id];
  for (const auto& [id, n] : per) EXPECT_LE(n, 3);
  EXPECT_EQ(find("needle", 5).size(), 5u);
}

// What one statement over every matching row answers, read to the end:
// the search's plain reading, kept here to hold the faster search to it.
std::vector<SearchHit> one_statement_search(Connection& db, const Uuid& project,
                                            const std::string& query, uint32_t limit) {
  const bool pattern = character_count(query) < 3;
  auto stmt = db.prepare(
      pattern ? "SELECT session_id, seq, ts, body FROM events WHERE body LIKE ?1 ESCAPE '\\' "
                "AND session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2) "
                "ORDER BY session_id, seq DESC"
              : "SELECT e.session_id, e.seq, e.ts, e.body FROM event_text "
                "CROSS JOIN event_text_rows r ON r.id = event_text.rowid "
                "CROSS JOIN events e ON e.session_id = r.session_id AND e.seq = r.seq "
                "WHERE event_text MATCH ?1 "
                "AND r.session_id IN (SELECT session_id FROM sessions WHERE project_id = ?2) "
                "ORDER BY event_text.rowid DESC");
  EXPECT_TRUE(stmt.ok());
  stmt->bind(1, pattern ? "%" + escape_like(query) + "%" : trigram_match_expression(query))
      .bind(2, project.text());
  std::vector<SearchHit> hits;
  std::map<std::string, int> per_chat;
  while (*stmt->step()) {
    const std::string session = *stmt->text(0);
    auto event = decode_event(*stmt->text(3));
    if (per_chat[session] >= 3 || !event.ok()) continue;
    auto searchable = searchable_text(*event);
    auto snippet = searchable ? search_snippet(searchable->second, query) : std::nullopt;
    if (!snippet) continue;
    ++per_chat[session];
    if (hits.size() < limit)
      hits.push_back(
          {*Uuid::parse(session), *stmt->integer(1), *stmt->text(2), searchable->first, *snippet});
  }
  return hits;
}

TEST_F(SearchTest, AnswersWhatOneStatementOverEveryMatchAnswers) {
  // Chats that ran side by side, some full of a word and some without it,
  // and a chat of another project; the search may stop early but must
  // answer the same hits in the same order.
  std::mt19937 random(20250101);
  const std::vector<std::string> words = {"budget", "plan", "q3",   "offsite", "Budget",
                                          "notes",  "xy",   "ölig", "Öl",      "PLAN"};
  for (int c = 0; c < 7; ++c) start(chat(c), c == 6 ? kOther : kProject);
  for (int i = 0; i < 240; ++i) {
    const int c = static_cast<int>(random() % 7);
    // Chat 5 never mentions the first two words, so a search for them
    // cannot stop once the others are full.
    const size_t first = c == 5 ? 2 : 0;
    std::string text = words[first + random() % (words.size() - first)] + " and " +
                       words[first + random() % (words.size() - first)];
    switch (random() % 4) {
      case 0:
        add(chat(c), ev::UserMessage{text, {}});
        break;
      case 1:
        add(chat(c), ev::AssistantText{text});
        break;
      case 2:
        // The call holds a pair no searchable text holds ("zq"), and the
        // result's id one that only its body does ("c1").
        add(chat(c),
            ev::ToolCall{"c" + std::to_string(i), "read_file", Json{{"path", "zq/" + text}}});
        add(chat(c), ev::ToolResult{"c" + std::to_string(i), true, text, {}});
        break;
      default:
        add(chat(c), ev::FileWritten{text + ".md", "h", 3, std::nullopt});
        break;
    }
  }
  for (const std::string query :
       {"b",      "q3",      "et", "xy", "zz", "budget", "plan", "offsite notes",
        "dget a", "nothing", "Q3", "bU", "zq", "c1",     "öl",   "Öl",
        "ÖL",     "l\"",     "t}", "d ", "ig", "ö",      "s."}) {
    for (uint32_t limit : {4u, 40u}) {
      SCOPED_TRACE(query + " limit " + std::to_string(limit));
      const auto expected = one_statement_search(db_.get(), kProject, query, limit);
      EXPECT_EQ(find(query, limit), expected);
      // Two characters with nothing read first but through the index.
      auto indexed = search_events_within(db_.get(), kProject, query, limit, 0);
      ASSERT_TRUE(indexed.ok()) << indexed.error().full_text();
      EXPECT_EQ(*indexed, expected);
    }
  }
}

TEST_F(SearchTest, APairNoSearchableTextHoldsReadsNoBodies) {
  // "q7" is in every tool call, which is never a hit. Past the newest
  // events each chat is first looked at in, a scan of the bodies grows with
  // the calls; the index answers without reading them.
  start(chat(1));
  add(chat(1), ev::AssistantText{"nothing to see"});
  auto add_calls = [&](int n) {
    exec_or_fail(db_.get(), "BEGIN");
    for (int i = 0; i < n; ++i) {
      add(chat(1),
          ev::ToolCall{"c" + std::to_string(i), "read_file", Json{{"path", "reports/q7.csv"}}});
    }
    exec_or_fail(db_.get(), "COMMIT");
  };
  add_calls(200);
  const int64_t pair_some = search_steps(db_.get(), kProject, "q7");
  const int64_t scan_some = search_steps(db_.get(), kProject, "7}");
  add_calls(200);
  EXPECT_LT(search_steps(db_.get(), kProject, "q7"), pair_some + 200) << pair_some;
  // A pair that may end a body is still scanned, and still answered.
  EXPECT_GT(search_steps(db_.get(), kProject, "7}"), scan_some + 1000) << scan_some;
}

TEST_F(SearchTest, FindsTextThatIsEscapedInStoredJson) {
  start(chat(1));
  add(chat(1), ev::UserMessage{"she said \"hi\" twice", {}});
  add(chat(1), ev::AssistantText{"saved to C:\\work\\plan.txt"});
  add(chat(1), ev::AssistantText{"line one\nline two"});
  add(chat(1), ev::ToolResult{"c", true, Json{{"say", "a \"quoted\" word"}}, {}});
  struct Case {
    const char* query;
    const char* kind;
  };
  for (const Case& c :
       {Case{"\"hi\"", "message"}, Case{"\"", "tool output"}, Case{"C:\\work", "reply"},
        Case{"\\", "tool output"}, Case{"one\nline", "reply"}, Case{"\"quoted\"", "tool output"}}) {
    auto hits = find(c.query);
    ASSERT_FALSE(hits.empty()) << c.query;
    EXPECT_EQ(hits[0].kind, c.kind) << c.query;
  }
  EXPECT_EQ(find("\"hi\"")[0].snippet, "she said \"hi\" twice");
  EXPECT_EQ(find("\"quoted\"")[0].snippet, R"({"say":"a \"quoted\" word"})");
}

TEST_F(SearchTest, FindsTextThatRunsAcrossThePiecesOfAReply) {
  // A streamed reply is written to the log in pieces cut wherever the
  // stream stood; what the user reads as one text is found as one.
  start(chat(1));
  add(chat(1), ev::UserMessage{"What is in the project?", {}});  // 2
  add(chat(1), ev::AssistantText{"- **Letters**: the enga"});    // 3
  add(chat(1), ev::AssistantText{"gement letter is dr"});        // 4
  add(chat(1), ev::AssistantText{"afted, the let"});             // 5
  add(chat(1), ev::AssistantText{"ter"});                        // 6
  add(chat(1), ev::TurnEnded{core::TurnEndReason::complete});    // 7
  add(chat(1), ev::AssistantText{"an unfinished rep"});          // 8
  add(chat(1), ev::AssistantText{"ly in pieces"});               // 9: its turn has not ended
  // A word inside a piece and again from that piece into the next: the
  // piece is one hit.
  start(chat(2));
  add(chat(2), ev::AssistantText{"zebra and zeb"});  // 2
  add(chat(2), ev::AssistantText{"ra"});
  add(chat(2), ev::TurnEnded{core::TurnEndReason::complete});
  const std::string whole = "- **Letters**: the engagement letter is drafted, the letter";
  struct Case {
    const char* query;
    std::vector<int64_t> seqs;  // the hits, in order
    std::string first_snippet;
  };
  const Case cases[] = {
      {"engagement", {3}, whole},
      {"ENGAGEMENT LETTER", {3}, whole},
      {"is drafted", {4}, whole},
      {"the engagement letter is drafted, the", {3}, whole},
      {"ngagement letter is dr", {3}, whole},
      // Inside two pieces, and across the last two.
      {"letter", {4, 3, 5}, "gement letter is dr"},
      {"zebra", {2}, "zebra and zeb"},
      {"engagement is", {}, ""},
      // Across the pieces of a reply that is still being written.
      {"reply in", {8}, "an unfinished reply in pieces"},
      {"unfinished reply in", {8}, "an unfinished reply in pieces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto hits = find(c.query);
    std::vector<int64_t> seqs;
    for (const auto& h : hits) seqs.push_back(h.seq);
    EXPECT_EQ(seqs, c.seqs);
    if (hits.empty()) continue;
    EXPECT_EQ(hits[0].kind, "reply");
    EXPECT_EQ(hits[0].snippet, c.first_snippet);
  }
  ASSERT_EQ(find("is drafted").size(), 1u);
  EXPECT_EQ(find("is drafted")[0].ts, "2025-01-01T12:00:04+00:00");
  EXPECT_EQ(find("letter", 2).size(), 2u);

  // The index follows the log: a piece rewritten, a piece deleted (which
  // takes its reply out of the reply indexes), and a file of version 9, from
  // before the reply index, whose finished replies are indexed when it is
  // brought up to date.
  exec_or_fail(db_.get(),
               "UPDATE events SET body = '{\"type\":\"assistant_text\",\"text\":\"- the enqa\"}' "
               "WHERE seq = 3 "
               "AND session_id = '" +
                   chat(1).text() + "'");
  EXPECT_TRUE(find("engagement").empty());
  EXPECT_EQ(find("enqagement").size(), 1u);
  exec_or_fail(db_.get(),
               "DELETE FROM events WHERE seq = 4 AND session_id = '" + chat(1).text() + "'");
  EXPECT_TRUE(find("enqagement").empty());
  EXPECT_TRUE(find("the enqaafted").empty());
  exec_or_fail(db_.get(), "DROP TABLE reply_text");
  ASSERT_TRUE(db_.get().set_user_version(9).ok());
  auto migrated = run_migrations(db_.get(), store_migrations(), kSchemaVersion);
  ASSERT_TRUE(migrated.ok()) << migrated.error().full_text();
  EXPECT_EQ(find("the enqaafted").size(), 1u);
  EXPECT_EQ(find("the letter").size(), 1u);
  EXPECT_EQ(find("zebra").size(), 1u);
}

TEST_F(SearchTest, FindsTwoCharactersAcrossThePiecesOfAReply) {
  start(chat(1));
  add(chat(1), ev::UserMessage{"How much?", {}});    // 2
  add(chat(1), ev::AssistantText{"The sum is 4"});   // 3
  add(chat(1), ev::AssistantText{"2 in all, per"});  // 4
  add(chat(1), ev::AssistantText{"h"});              // 5: the reply's last piece, alone
  add(chat(1), ev::TurnEnded{core::TurnEndReason::complete});
  add(chat(1), ev::UserMessage{"And now?", {}});  // 7
  add(chat(1), ev::AssistantText{"now writ"});    // 8
  add(chat(1), ev::AssistantText{"ing it"});      // 9: its turn has not ended
  // A pair inside a piece, and again across from another piece.
  start(chat(2));
  add(chat(2), ev::AssistantText{"Qk here, and q"});  // 2
  add(chat(2), ev::AssistantText{"k there"});         // 3
  add(chat(2), ev::TurnEnded{core::TurnEndReason::complete});
  struct Case {
    const char* query;
    std::vector<std::pair<int, int64_t>> hits;  // chat and seq, in order
  };
  const Case cases[] = {
      {"42", {{1, 3}}},
      {"rh", {{1, 4}}},  // into the last piece, which is that one character
      {"RH", {{1, 4}}},
      {"ti", {{1, 8}}},  // across the pieces of a reply still being written
      {"qk", {{2, 2}}},  // inside a piece: that piece, once
      {"k ", {{2, 3}, {2, 2}}},
      {"2 ", {{1, 4}}},  // inside one piece only
      {"s4", {}},
      {"4h", {}},  // runs of pieces apart are not one text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::pair<int, int64_t>> got;
    for (const SearchHit& h : find(c.query)) {
      got.emplace_back(h.session_id == chat(1) ? 1 : 2, h.seq);
      EXPECT_EQ(h.kind, "reply");
    }
    EXPECT_EQ(got, c.hits);
  }
  const auto across = find("42");
  ASSERT_EQ(across.size(), 1u);
  EXPECT_EQ(across[0].snippet, "The sum is 42 in all, perh");
  EXPECT_EQ(across[0].ts, "2025-01-01T12:00:03+00:00");
  const auto unfinished = find("ti");
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0].snippet, "now writing it");
}

TEST_F(SearchTest, FindsACommonPairAcrossPiecesWithoutItsTermList) {
  // More runs of three begin with "ab" than a match expression is worth,
  // so the finished replies of the chats with room are read whole.
  start(chat(1));
  std::string runs;
  for (char32_t c = 0x4e00; c < 0x4e00 + 600; ++c) {
    runs += "ab";
    qm::unicode::append(runs, c);
    runs += ' ';
  }
  add(chat(1), ev::AssistantText{runs});
  add(chat(1), ev::TurnEnded{core::TurnEndReason::complete});
  start(chat(2));
  add(chat(2), ev::AssistantText{"a"});
  add(chat(2), ev::AssistantText{"b and more"});
  add(chat(2), ev::TurnEnded{core::TurnEndReason::complete});
  const auto hits = find("ab");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].session_id, chat(1));
  EXPECT_EQ(hits[1].session_id, chat(2));
  EXPECT_EQ(hits[1].seq, 2);
  EXPECT_EQ(hits[1].snippet, "ab and more");
}

TEST_F(SearchTest, RanksEarlierChatsAndLeavesOutTheCurrentOne) {
  start(chat(1));
  add(chat(1), ev::UserMessage{"how do budgets work", {}});
  add(chat(1), ev::AssistantText{"Budgets are "});
  add(chat(1), ev::AssistantText{"plans for spending."});
  add(chat(1), ev::TurnEnded{core::TurnEndReason::complete});
  start(chat(2));
  add(chat(2), ev::UserMessage{"budgets budgets budgets", {}});
  add(chat(2), ev::SessionRenamed{"Money   talk"});
  start(chat(3));
  add(chat(3), ev::UserMessage{"budgets in the current chat", {}});

  auto hits = find_chats("budget", chat(3));
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_NE(h.session_id, chat(3));
  EXPECT_EQ(hits[0].session_id, chat(2));  // the densest match ranks first
  EXPECT_EQ(hits[0].title, "Money talk");
  EXPECT_EQ(hits[0].role, "user");
  const auto reply =
      std::find_if(hits.begin(), hits.end(), [](const auto& h) { return h.role == "assistant"; });
  ASSERT_NE(reply, hits.end());
  EXPECT_EQ(reply->seq, 3);
  EXPECT_EQ(reply->snippet, "Budgets are plans for spending.");
  EXPECT_EQ(reply->title, "how do budgets work");

  EXPECT_EQ(find_chats("spending budgets", chat(3)).size(), 1u);  // both words, anywhere
  EXPECT_TRUE(find_chats("  ", chat(3)).empty());
  EXPECT_TRUE(find_chats("budget", chat(3), "2025-01-01", "2025-01-01").empty());
  EXPECT_EQ(find_chats("budget", chat(3), "2025-01-01", "2025-01-02").size(), 3u);
  EXPECT_EQ(find_chats("budget", chat(3), {}, {}, 1).size(), 1u);
  EXPECT_EQ(find_chats("\"budgets\"", chat(3)).size(), 3u);  // a quote is searched as text
}

TEST_F(SearchTest, ChatIndexFollowsTheLog) {
  auto rows = [&] {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_.get().raw(),
                       "SELECT r.seq, IFNULL(r.end_seq, 0), c.text FROM chat_text_rows r "
                       "JOIN chat_text c ON c.rowid = r.id ORDER BY r.id",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out += std::to_string(sqlite3_column_int64(stmt, 0)) + "-" +
             std::to_string(sqlite3_column_int64(stmt, 1)) + ":" +
             reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)) + ";";
    }
    sqlite3_finalize(stmt);
    return out;
  };
  const Uuid c = chat(1);
  start(c);                                              // 1
  add(c, ev::UserMessage{"first", {}});                  // 2
  add(c, ev::AssistantText{"a"});                        // 3
  add(c, ev::AssistantText{"b"});                        // 4
  add(c, ev::TurnEnded{core::TurnEndReason::complete});  // 5
  add(c, ev::TurnEnded{core::TurnEndReason::complete});  // 6: no text since the last end
  add(c, ev::AssistantText{"c"});                        // 7
  add(c, ev::TurnEnded{core::TurnEndReason::complete});  // 8
  add(c, ev::AssistantText{"unfinished"});               // 9: its turn has not ended
  EXPECT_EQ(rows(), "2-0:first;3-5:ab;7-8:c;");
  EXPECT_EQ(count(db_.get(), "SELECT COUNT(*) FROM event_text_rows"), 5);

  // Rebuilding the indexes gives what the triggers built, also past a
  // stored body that is not JSON.
  exec_or_fail(db_.get(), "INSERT INTO events VALUES('" + c.text() +
                              "', 10, 'x', 1, NULL, '{\"type\":\"usage\",\"input\":')");
  auto rebuilt = migrate_event_text(db_.get());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().full_text();
  EXPECT_EQ(rows(), "2-0:first;3-5:ab;7-8:c;");
  EXPECT_EQ(count(db_.get(), "SELECT COUNT(*) FROM event_text_rows"), 5);

  // Deleting a text inside a finished reply removes that reply's row.
  exec_or_fail(db_.get(), "DELETE FROM events WHERE seq = 4");
  EXPECT_EQ(rows(), "2-0:first;7-8:c;");
  // Rewriting an event rebuilds the chat's rows.
  exec_or_fail(
      db_.get(),
      "UPDATE events SET body = '{\"type\":\"assistant_text\",\"text\":\"C\"}' WHERE seq = 7");
  EXPECT_EQ(rows(), "2-0:first;3-5:a;7-8:C;");
  // A message without a text string is in the event index only.
  exec_or_fail(db_.get(), "INSERT INTO events VALUES('" + c.text() +
                              "', 20, 'x', 1, NULL, '{\"type\":\"user_message\",\"text\":5}')");
  EXPECT_EQ(count(db_.get(), "SELECT COUNT(*) FROM event_text_rows WHERE seq = 20"), 1);
  EXPECT_EQ(count(db_.get(), "SELECT COUNT(*) FROM chat_text_rows WHERE seq = 20"), 0);
  exec_or_fail(db_.get(), "DELETE FROM events WHERE seq = 2");
  EXPECT_EQ(rows(), "3-5:a;7-8:C;");
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hits that score the same are ordered newest first by their time, not by
// when they were indexed: the chats appended last here are the oldest.
TEST_F(SearchTest, ChatTextTiesGoToTheNewestWhateverOrderTheyWereIndexedIn) {
  clock_ = 100;
  for (int c : {1, 2, 3}) {
    start(chat(c));
    add(chat(c), ev::UserMessage{"quarterly budget review", {}});
  }
  clock_ = 0;
  for (int c : {4, 5}) {
    start(chat(c));
    add(chat(c), ev::UserMessage{"quarterly budget review", {}});
  }
  start(chat(6));
  add(chat(6), ev::UserMessage{"budget budget budget", {}});
  start(chat(9));

  struct Case {
    int64_t limit;
    std::vector<int> chats;
  };
  for (const auto& c : std::vector<Case>{{1, {6}},
                                         {2, {6, 3}},
                                         {3, {6, 3, 2}},
                                         {5, {6, 3, 2, 1, 5}},
                                         {6, {6, 3, 2, 1, 5, 4}},
                                         {40, {6, 3, 2, 1, 5, 4}},
                                         {-1, {6, 3, 2, 1, 5, 4}},
                                         {0, {}}}) {
    std::vector<int> got;
    for (const auto& h : find_chats("budget", chat(9), {}, {}, c.limit)) {
      for (int k = 1; k <= 6; ++k)
        if (h.session_id == chat(k)) got.push_back(k);
    }
    EXPECT_EQ(got, c.chats) << "limit " << c.limit;
    // The same order when a window of time lets every hit through.
    got.clear();
    for (const auto& h : find_chats("budget", chat(9), "2000-01-01", {}, c.limit)) {
      for (int k = 1; k <= 6; ++k)
        if (h.session_id == chat(k)) got.push_back(k);
    }
    EXPECT_EQ(got, c.chats) << "limit " << c.limit << " in a window";
  }
}

TEST(SearchPurge, ADeletedChatLeavesNoTextInEitherIndex) {
  const std::string path = ::testing::TempDir() + "/search_purge.db";
  std::remove(path.c_str());
  // A marker whose trigrams and word share no prefix with anything else, so
  // the index pages would hold it in full.
  const std::string marker = "ꙮꙮꙮꙮ";
  {
    auto db = open_db(path);
    auto add = [&](const Uuid& c, core::Event e) {
      ASSERT_TRUE(append_event(db.get(), c, e, kT0).ok());
    };
    for (int c = 1; c <= 3; ++c) {
      add(chat(c), ev::SessionStarted{kProject, "u", "v", "m", std::nullopt});
      add(chat(c), ev::UserMessage{"ordinary words here " + std::to_string(c), {}});
      add(chat(c), ev::AssistantText{"ordinary reply"});
      add(chat(c), ev::TurnEnded{core::TurnEndReason::complete});
    }
    add(chat(2), ev::UserMessage{"secret " + marker, {}});
    add(chat(2), ev::AssistantText{"the answer is " + marker});
    add(chat(2), ev::TurnEnded{core::TurnEndReason::complete});
    ASSERT_EQ(search_events(db.get(), kProject, marker, 10)->size(), 2u);
    ASSERT_NE(file_bytes(path).find(marker), std::string::npos);

    auto deleted = delete_session(db.get(), chat(2));
    ASSERT_TRUE(deleted.ok()) << deleted.error().full_text();
    EXPECT_TRUE(search_events(db.get(), kProject, marker, 10)->empty());
    EXPECT_TRUE(search_chat_text(db.get(), kProject, chat(9), marker, {}, {}, 10)->empty());
    EXPECT_EQ(search_events(db.get(), kProject, "ordinary", 10)->size(), 4u);
    EXPECT_TRUE(kv_get(db.get(), kPurgePendingKey)->has_value());
    // The purge's steps, one page at a time, until they find nothing left.
    int steps = 0;
    while (true) {
      auto worked = purge_search_indexes_step(db.get(), 1);
      ASSERT_TRUE(worked.ok()) << worked.error().full_text();
      if (!*worked) break;
      ASSERT_LT(++steps, 1000);
    }
    EXPECT_GT(steps, 0);
    EXPECT_EQ(search_events(db.get(), kProject, "ordinary", 10)->size(), 4u);
  }
  const std::string bytes = file_bytes(path);
  EXPECT_EQ(bytes.find(marker), std::string::npos);
  EXPECT_EQ(bytes.find("ꙮꙮꙮ"), std::string::npos);  // not even one trigram
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qm::store::search_index_test
