// Migration 2 on real encrypted database files: which older bodies are
// rewritten, which rows go, what stays byte for byte, that a failure leaves
// the file as it was, and that running it again changes nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "keys/install_key.h"
#include "store/migration_steps.h"
#include "store/migrations.h"
#include "store/store.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::migration_compaction_test {
namespace {

namespace fs = std::filesystem;

// Gives the lower-case hex digest, two digits a byte, so 64 characters. It calls OpenSSL directly,
// which keeps the expected digests independent of the code under test.
std::string sha256_of(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminator that snprintf writes after them.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

// Builds the body a compacted request must have: both digests filled in, the prompt and the tool
// list emptied. `tools_text` must be the exact text that is hashed, so a request without tools
// passes "[]" and gets the digest of those two characters, not of an empty input.
std::string compacted_request(std::string_view system, std::string_view tools_text) {
  return R"({"type":"model_request_prepared","system_sha256":")" + sha256_of(system) +
         R"(","tools_sha256":")" + sha256_of(tools_text) + R"(","system":"","tools":[]})";
}

// `tool_id` and `decision_json` go in as raw JSON: a caller passes an id with its quotes or a bare
// null. The member order and spacing matter, because bodies are compared byte for byte.
std::string decision(std::string_view point, std::string_view tool_id,
                     std::string_view decision_json) {
  return R"({"type":"hook_decision","point":")" + std::string(point) + R"(","tool_id":)" +
         std::string(tool_id) + R"(,"decision":)" + std::string(decision_json) +
         R"(,"reason":null})";
}

std::string rewrite(std::string_view point, std::string_view tool_id, std::string_view value) {
  return decision(point, tool_id, R"({"type":"rewrite","value":)" + std::string(value) + "}");
}

// The record for a rewrite that has no original arguments to compare with. Null means the changes
// are unknown, which differs from an empty list with a count of 0.
constexpr const char* kUnknownChanges = R"({"changed":null,"changed_count":null})";

// The defaulted equality lets a test compare the whole table before and after with one EXPECT_EQ.
struct Row {
  std::string session;
  int64_t seq;
  std::string body;
  bool operator==(const Row&) const = default;
};

// Found by GoogleTest when a comparison fails, so that the rows print as chat, seq and body
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.session << "/" << row.seq << " " << row.body;
}

// Gives each test its own encrypted file at version 1, holding only what the first migration
// makes. Tests insert raw bodies, call migrate() and read the table back through rows() or body().
class CompactionTest : public ::testing::Test {
 protected:
  // The key has to be set before reopen() uses it. The first migration is called directly, without
  // the runner, so the version is set by hand; migrate() then starts at the second step.
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart, and the
    // removal below clears what an earlier run with the same id left.
    root_ = fs::temp_directory_path() /
            ("qm-compaction-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    keys::InstallKey install;
    for (size_t i = 0; i < install.size(); ++i) install.data()[i] = static_cast<uint8_t>(0x40 + i);
    key_ = keys::events_db_key(install);
    reopen();
    ASSERT_TRUE(migrate_events_and_kv(connection()).ok());
    ASSERT_TRUE(connection().set_user_version(1).ok());
  }
  void TearDown() override {
    // The connection closes before its files are deleted.
    connection_.reset();
    fs::remove_all(root_);
  }

  // Closes the old connection before opening the new one, so that later reads come from what
  // reached the file and not from the old connection's cache or an open transaction.
  void reopen() {
    connection_.reset();
    auto opened = open_keyed_connection(root_ / "events.db", key_);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(connection().execute("PRAGMA journal_mode=WAL").ok());
  }

  Connection& connection() { return *connection_; }

  // Writes the body as given, without the event encoder, which is what lets the tests store
  // damaged JSON and unknown types.
  void insert(const std::string& session, int64_t seq, const std::string& body) {
    auto statement = connection().prepare(
        "INSERT INTO events(session_id, seq, ts, schema_version, body) VALUES(?1, ?2, "
        "'2025-01-01T00:00:00Z', 1, ?3)");
    ASSERT_TRUE(statement.ok());
    statement->bind(1, session).bind(2, seq).bind(3, body);
    auto ran = statement->run();
    ASSERT_TRUE(ran.ok()) << ran.error().full_text();
  }

  // Migration 2 as the runner runs it: in one immediate transaction, from
  // version 1.
  Result<int64_t, StoreError> migrate() {
    // The position in the list is the version: at version 1 the runner skips the first entry and
    // runs only compact_events. The result is the version found before migrating, so a test that
    // calls this a second time must first set the version back to 1.
    static const std::vector<Migration> kTwo = {migrate_events_and_kv, compact_events};
    return run_migrations(connection(), kTwo, 2);
  }

  // The fixed order by chat and seq makes two results comparable as vectors.
  std::vector<Row> rows() {
    auto statement =
        connection().prepare("SELECT session_id, seq, body FROM events ORDER BY session_id, seq");
    EXPECT_TRUE(statement.ok());
    std::vector<Row> out;
    while (*statement->step())
      out.push_back({*statement->text(0), *statement->integer(1), *statement->text(2)});
    return out;
  }

  std::string body(const std::string& session, int64_t seq) {
    for (const Row& row : rows()) {
      if (row.session == session && row.seq == seq) return row.body;
    }
    // The same text stands in the tables of expected bodies, so a deleted row is checked by the
    // same comparison as a rewritten one.
    return "<gone>";
  }

  fs::path root_;
  keys::DatabaseKey key_;
  std::optional<Connection> connection_;
};

TEST_F(CompactionTest, OlderRequestBodiesBecomeDigestsAndCurrentOnesStay) {
  // Inside input_schema the members stand in alphabetical order, while the tool's own stay name,
  // description, input_schema. The digest depends on this exact text, and the second case below,
  // with its members shuffled, must reach the same one.
  const std::string tools_text =
      R"([{"name":"read_file","description":"Reads a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"}}])";
  // A request that is already compacted has an empty prompt and an empty tool list. Hashing it
  // again would replace the prompt's digest with that of an empty text, so it must stay as it is.
  const std::string current = compacted_request("already", "[]");
  const struct {
    std::string body;
    std::string expected;  // empty: unchanged
  } cases[] = {
      {R"({"type":"model_request_prepared","system":"You are Quenmoor.","tools":)" + tools_text +
           "}",
       compacted_request("You are Quenmoor.", tools_text)},
      // Member order of the stored tool list does not matter: the digest is
      // over the tools as this version writes them.
      {R"({"type":"model_request_prepared","tools":[{"input_schema":{"type":"object","properties":{"path":{"type":"string"}}},"description":"Reads a file","name":"read_file"}],"system":"You are Quenmoor."})",
       compacted_request("You are Quenmoor.", tools_text)},
      {R"({"type":"model_request_prepared","system":"Only a prompt","tools":[]})",
       compacted_request("Only a prompt", "[]")},
      {R"({"type":"model_request_prepared","system":"h\u00e9 \"q\"","tools":[]})",
       compacted_request("hé \"q\"", "[]")},
      // The current form has no prompt: refused as an older request, kept.
      {R"({"type":"model_request_prepared","system_sha256":"aa","tools_sha256":"bb"})", ""},
      // Prompt, tools and a digest: already marked, kept whole.
      {R"({"type":"model_request_prepared","system":"kept","tools":[],"system_sha256":"cc"})", ""},
      {current, ""},
      {R"({"type":"model_request_prepared","system":"no tools"})", ""},
      {R"({"type":"model_request_prepared","system":"damaged","tools":[})", ""},
      {R"({"type":"model_request_prepared","system":"twice","system":"twice","tools":[]})", ""},
  };
  int64_t seq = 0;
  for (const auto& c : cases) insert("a", ++seq, c.body);
  auto migrated = migrate();
  ASSERT_TRUE(migrated.ok()) << migrated.error().full_text();
  // The runner answers with the version it found, 1, while the file itself now says 2.
  EXPECT_EQ(*migrated, 1);
  EXPECT_EQ(*connection().user_version(), 2);
  seq = 0;
  for (const auto& c : cases) {
    ++seq;
    EXPECT_EQ(body("a", seq), c.expected.empty() ? c.body : c.expected) << c.body;
  }
}

TEST_F(CompactionTest, DecisionsAreDroppedKeptOrReducedToChangeRecords) {
  // The arguments that the rewrites of t1 are compared with. Changing path to b.txt gives /path;
  // leaving out text gives /text, so a removed member counts as a change too.
  const std::string call =
      R"({"type":"tool_call","id":"t1","name":"write_file","args":{"path":"a.txt","text":"hi"}})";
  // Inserted after the rewrite that names t2, so the call must be found wherever it stands in the
  // chat. That rewrite keeps path and adds two members, which gives /changed and /changed_count
  // with a count of 2.
  const std::string other_call =
      R"({"type":"tool_call","id":"t2","name":"write_file","args":{"path":"b.txt"}})";
  const std::string deny =
      decision("pre_tool_call", R"("t1")", R"({"type":"deny","value":"no  thanks"})");
  const std::string ask =
      decision("pre_model_call", "null", R"({"type":"require_approval","value":"ask"})");
  // Already in the form of a change record, so it is kept even though it lists one path and counts
  // 7: nothing is recomputed. A value with a further member beside these two is taken as ordinary
  // arguments instead.
  const std::string record =
      rewrite("pre_tool_call", R"("t1")", R"({"changed":["/x"],"changed_count":7})");
  const struct {
    std::string session;
    std::string body;
    std::string expected;  // empty: unchanged; "<gone>": deleted
  } cases[] = {
      {"s1", call, ""},
      {"s1", decision("pre_tool_call", R"("t1")", R"({"type":"allow"})"), "<gone>"},
      {"s1", decision("pre_model_call", "null", R"({"type":"allow"})"), "<gone>"},
      {"s1", decision("session_turn_start", "null", R"({"type":"allow","value":null})"), "<gone>"},
      {"s1", deny, ""},
      {"s1", ask, ""},
      {"s1", rewrite("pre_tool_call", R"("t1")", R"({"path":"b.txt","text":"hi"})"),
       rewrite("pre_tool_call", R"("t1")", R"({"changed":["/path"],"changed_count":1})")},
      {"s1", rewrite("pre_tool_call", R"("t1")", R"({"path":"a.txt"})"),
       rewrite("pre_tool_call", R"("t1")", R"({"changed":["/text"],"changed_count":1})")},
      // The call is in another chat: nothing to compare with.
      {"s2", rewrite("pre_tool_call", R"("t1")", R"({"path":"b.txt"})"),
       rewrite("pre_tool_call", R"("t1")", kUnknownChanges)},
      {"s1", rewrite("pre_tool_call", "null", R"({"path":"b.txt"})"),
       rewrite("pre_tool_call", "null", kUnknownChanges)},
      {"s1", rewrite("pre_tool_call", R"("t9")", R"({"path":"b.txt"})"),
       rewrite("pre_tool_call", R"("t9")", kUnknownChanges)},
      {"s1", rewrite("pre_model_call", R"("t1")", R"({"system":"x"})"),
       rewrite("pre_model_call", R"("t1")", kUnknownChanges)},
      {"s1", rewrite("session_turn_start", "null", R"("a text")"),
       rewrite("session_turn_start", "null", kUnknownChanges)},
      {"s1", record, ""},
      {"s1", rewrite("pre_model_call", "null", R"({"changed":null,"changed_count":null})"), ""},
      {"s1",
       rewrite("pre_tool_call", R"("t2")", R"({"changed":[],"changed_count":0,"path":"b.txt"})"),
       rewrite("pre_tool_call", R"("t2")",
               R"({"changed":["/changed","/changed_count"],"changed_count":2})")},
      {"s1", other_call, ""},
      {"s1", R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"allow"},)", ""},
      {"s1",
       R"({"type":"hook_decision","point":"later_point","tool_id":null,"decision":{"type":"allow"},"reason":null})",
       ""},
      {"s1", decision("pre_tool_call", "null", R"({"type":"maybe"})"), ""},
      {"s1", decision("pre_tool_call", "null", R"({"type":"allow"})"), "<gone>"},
  };
  // One counter runs over both chats: the only row of s2 gets seq 9 and s1 has a gap there, so
  // rows are looked up by chat and seq together.
  int64_t seq = 0;
  for (const auto& c : cases) insert(c.session, ++seq, c.body);
  auto migrated = migrate();
  ASSERT_TRUE(migrated.ok()) << migrated.error().full_text();
  seq = 0;
  for (const auto& c : cases) {
    ++seq;
    EXPECT_EQ(body(c.session, seq), c.expected.empty() ? c.body : c.expected)
        << seq << ": " << c.body;
  }
}

TEST_F(CompactionTest, OtherEventsAndAnEmptyLogAreLeftAlone) {
  auto empty = migrate();
  ASSERT_TRUE(empty.ok()) << empty.error().full_text();
  EXPECT_TRUE(rows().empty());
  // Without this the next migrate() would find version 2 and run nothing, and the comparison below
  // would pass without testing anything.
  ASSERT_TRUE(connection().set_user_version(1).ok());

  // Near misses for a search by text: a message that quotes the start of a decision, and a type
  // that only begins like a request's. Neither may be touched.
  const std::vector<std::string> bodies = {
      R"({"type":"user_message","text":"{\"type\":\"hook_decision\",","attachments":[]})",
      R"({"type":"tool_call","id":"t1","name":"x","args":{}})",
      R"({"type":"turn_ended","reason":"complete"})",
      R"({"type":"model_request_preparedX","system":"s","tools":[]})",
  };
  for (size_t i = 0; i < bodies.size(); ++i) insert("s", static_cast<int64_t>(i + 1), bodies[i]);
  const auto before = rows();
  auto migrated = migrate();
  ASSERT_TRUE(migrated.ok()) << migrated.error().full_text();
  EXPECT_EQ(rows(), before);
}

// Chat a has a row to delete and a row to rewrite, and the trigger refuses only the update in chat
// b. Its rewrite has no call in its own chat, so it would become a record of unknown changes.
TEST_F(CompactionTest, AFailingUpdateOnTheLastCandidateLeavesTheFileAsItWas) {
  insert("a", 1, R"({"type":"tool_call","id":"t1","name":"x","args":{"path":"a"}})");
  insert("a", 2, decision("pre_tool_call", R"("t1")", R"({"type":"allow"})"));
  insert("a", 3, R"({"type":"model_request_prepared","system":"s","tools":[]})");
  insert("b", 1, rewrite("pre_tool_call", R"("t1")", R"({"path":"b"})"));
  ASSERT_TRUE(
      connection()
          .execute("CREATE TRIGGER refuse_last BEFORE UPDATE ON events WHEN NEW.session_id = 'b' "
                   "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;")
          .ok());
  const auto before = rows();
  auto migrated = migrate();
  ASSERT_FALSE(migrated.ok());
  EXPECT_EQ(migrated.error().full_text(), "database migration 2 failed: the disk is full");
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
  // rollback has to come from the runner. Were it missing, this connection would still see the
  // changes to chat a.
  EXPECT_FALSE(connection().in_transaction());
  EXPECT_EQ(*connection().user_version(), 1);
  EXPECT_EQ(rows(), before);

  // The same holds for what reached the file.
  reopen();
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(*connection().user_version(), 1);
}

TEST_F(CompactionTest, RunningItAgainChangesNothing) {
  insert("a", 1, R"({"type":"tool_call","id":"t1","name":"x","args":{"path":"a","n":[1,2]}})");
  insert("a", 2, decision("pre_tool_call", R"("t1")", R"({"type":"allow"})"));
  // Compared with the call's [1,2], only the second element differs: 2.0 is not taken as equal to
  // 2. Array positions count from zero, hence /n/1.
  insert("a", 3, rewrite("pre_tool_call", R"("t1")", R"({"path":"a","n":[1,2.0]})"));
  insert("a", 4, R"({"type":"model_request_prepared","system":"s","tools":[]})");
  insert("a", 5, rewrite("pre_model_call", "null", "[]"));
  insert("a", 6, R"({"type":"turn_ended","reason":"complete"})");
  ASSERT_TRUE(migrate().ok());
  const auto once = rows();
  // Six rows went in and the allow decision at seq 2 was deleted, so once[1] is seq 3 and once[2]
  // is seq 4.
  ASSERT_EQ(once.size(), 5u);
  EXPECT_EQ(once[1].body,
            rewrite("pre_tool_call", R"("t1")", R"({"changed":["/n/1"],"changed_count":1})"));
  EXPECT_EQ(once[2].body, compacted_request("s", "[]"));

  // Makes the compaction run over its own output: change records and digests must be recognised as
  // finished and not be reduced or hashed a second time.
  ASSERT_TRUE(connection().set_user_version(1).ok());
  ASSERT_TRUE(migrate().ok());
  EXPECT_EQ(rows(), once);

  // And the rewritten file reads back the same after closing it.
  reopen();
  EXPECT_EQ(rows(), once);
  // Deleting seq 2 leaves a gap: the remaining rows keep their numbers and the highest is still 6.
  EXPECT_EQ(*connection().query_integer("SELECT max(seq) FROM events WHERE session_id = 'a'"), 6);
}

}  // namespace
}  // namespace qm::store::migration_compaction_test
