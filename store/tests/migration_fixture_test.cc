// A database as an older build leaves it, migrated to the current version:
// an encrypted file whose tables a version-6 build made, then set back to
// version 1 by a build that knew only the first migration and wrote events in
// the older forms. Migrating it runs 2 to the current version in one
// transaction, gives the checked-in dump (fixtures/migrated_from_v1.txt) and
// is stable when run again. QM_UPDATE_GOLDEN=1 rewrites the dump from the current code.
#include <gtest/gtest.h>

#include <unistd.h>
#include <set>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "keys/install_key.h"
#include "store/migrations.h"
#include "store/search_text.h"
#include "store/store.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::migration_fixture_test {
namespace {

namespace fs = std::filesystem;

// The ids differ only in their last digit, so ordering by session_id lists the chats as A, B, C in
// the dump.
constexpr const char* kChatA = "0a5c1e2e-3f4b-4c6d-8e9f-00000000000a";
constexpr const char* kChatB = "0a5c1e2e-3f4b-4c6d-8e9f-00000000000b";
constexpr const char* kChatC = "0a5c1e2e-3f4b-4c6d-8e9f-00000000000c";
constexpr const char* kProject = "7d0c9a51-2b8e-4f3a-9c61-5e2d4b7a8f10";
// These two projects own no chats; they appear only in the keys of linked-folder records.
constexpr const char* kProjectA = "7d0c9a51-2b8e-4f3a-9c61-5e2d4b7a8f1a";
constexpr const char* kProjectB = "7d0c9a51-2b8e-4f3a-9c61-5e2d4b7a8f1b";

// The opening event of chats A and B. Chat C writes its own, because its project is a number.
std::string started(const char* project) {
  return std::string(R"({"type":"session_started","project":")") + project +
         R"(","user":"ada","app_version":"0.7.2","model":"claude","region":null})";
}

// Rows in the order an older build appended them; the bodies are the forms
// that build wrote.
const struct {
  const char* session;
  int seq;
  // Kept as text and never parsed here, since some bodies are cut short or of an unknown type and
  // must reach the table exactly so.
  std::string body;
} kEvents[] = {
    {kChatA, 1, started(kProject)},
    {kChatA, 2,
     R"({"type":"user_message","text":"Plan the Q3 launch for Zürich","attachments":[{"path":"notes.md","sha256":null}]})"},
    {kChatA, 3,
     R"({"type":"model_request_prepared","system":"You are Quenmoor.","tools":[{"name":"read_file","description":"Reads a file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}]})"},
    {kChatA, 4,
     R"({"type":"hook_decision","point":"pre_model_call","tool_id":null,"decision":{"type":"allow"},"reason":null})"},
    {kChatA, 5,
     R"({"type":"tool_call","id":"call-1","name":"read_file","args":{"path":"notes.md"}})"},
    {kChatA, 6,
     R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"call-1","decision":{"type":"rewrite","value":{"path":"notes-final.md"}},"reason":"policy"})"},
    {kChatA, 7,
     R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"call-1","decision":{"type":"allow"},"reason":null})"},
    {kChatA, 8,
     R"({"type":"tool_result","id":"call-1","ok":true,"content":"launch notes: venue booked","provenance":[]})"},
    {kChatA, 9, R"({"type":"assistant_text","text":"Here is the plan "})"},
    {kChatA, 10, R"({"type":"assistant_text","text":"for the launch."})"},
    {kChatA, 11,
     R"({"type":"usage","input":120,"output":40,"cache_read":0,"cache_write":0,"latency_ms":800})"},
    {kChatA, 12, R"({"type":"turn_ended","reason":"Complete"})"},
    {kChatA, 13, R"({"type":"session_renamed","title":"Q3 launch"})"},
    {kChatA, 14, R"({"type":"user_message","text":"And the budget?","attachments":[]})"},
    {kChatA, 15, R"({"type":"assistant_text","text":"Still thinking"})"},
    {kChatB, 1, started(kProject)},
    {kChatB, 2, R"({"type":"user_message","text":"Tidy the wiki","attachments":[]})"},
    {kChatB, 3,
     R"({"type":"hook_decision","point":"session_turn_start","tool_id":null,"decision":{"type":"rewrite","value":"Tidy the wiki, gently"},"reason":null})"},
    {kChatB, 4,
     R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"call-9","decision":{"type":"deny","value":"outside the project"},"reason":null})"},
    {kChatB, 5, R"({"type":"memory_updated","path":"MEMORY.md","diff":"+ wiki rules"})"},
    {kChatB, 6,
     R"({"type":"error","kind":"gremlins","message":"the model went quiet","recoverable":true})"},
    {kChatB, 7, R"({"type":"future_event","payload":{"x":1}})"},
    {kChatB, 8, R"({"type":"model_request_prepared","system":"damaged","tools":[)"},
    {kChatB, 9, R"({"type":"turn_ended","reason":"Error"})"},
    {kChatB, 10, R"({"type":"assistant_text","text":"cut off)"},
    // A chat whose project is not a text: no session row.
    {kChatC, 1,
     R"({"type":"session_started","project":42,"user":"ada","app_version":"0.7.2","model":"claude"})"},
    {kChatC, 2,
     R"({"type":"file_written","path":"launch.md","sha256":"ab","bytes":12,"replaced":null})"},
};

// Makes one value printable on one line. Text goes through the JSON writer, so line breaks and
// quotes are escaped, and the text "NULL" or "1" shows in quotes and cannot be mistaken for a null
// or an integer.
std::string value_text(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return std::to_string(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      // The text is fetched before its length, because sqlite3_column_bytes then counts the bytes
      // of that same form. Passing the length also keeps text after an embedded zero byte.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return Json(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))).dump();
    }
    default:
      // Only the length is shown, so two blobs of equal size look alike in the dump.
      return "<blob of " + std::to_string(sqlite3_column_bytes(stmt, column)) + " bytes>";
  }
}

// Appends one line a row, with " | " between the columns. It fills `out` instead of returning a
// string because GoogleTest's ASSERT macros need a function that returns void.
void dump_rows(Connection& connection, const std::string& sql, std::string& out,
               const std::optional<std::string>& parameter = std::nullopt) {
  auto statement = connection.prepare(sql);
  ASSERT_TRUE(statement.ok()) << sql << ": " << statement.error().full_text();
  if (parameter) statement->bind(1, *parameter);
  for (;;) {
    auto row = statement->step();
    ASSERT_TRUE(row.ok()) << row.error().full_text();
    if (!*row) break;
    sqlite3_stmt* stmt = statement->raw();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i)
      out += (i == 0 ? "" : " | ") + value_text(stmt, i);
    out += "\n";
  }
}

// Lets one dump() serve both the file before migrating and the file after it: a table that does
// not exist at that version is passed over instead of failing the query.
bool has_table(Connection& connection, const std::string& name) {
  auto statement = connection.prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1");
  statement->bind(1, name);
  return *statement->step() && *statement->integer(0) == 1;
}

// Everything a migration may change, in a stable order: the version, the
// schema's objects and columns, every table's rows, and what the two search
// indexes find. Events are listed by chat and seq: `events` has no rowids
// once clustered.
std::string dump(Connection& connection) {
  std::string out = "user_version " + std::to_string(*connection.user_version()) + "\n";
  out += "\n== schema\n";
  // Leaves out SQLite's own objects, such as automatic indexes. Only type, name and table are
  // listed, so a trigger whose body changes under the same name does not show here.
  dump_rows(connection,
            "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER "
            "BY type, name",
            out);
  for (const char* table : {"events", "kv", "sessions", "scheduled_tasks", "task_runs",
                            "event_text_rows", "chat_text_rows"}) {
    if (!has_table(connection, table)) continue;
    out += std::string("\n== columns of ") + table + "\n";
    // notnull is quoted because SQLite also reads that word as an operator.
    dump_rows(
        connection,
        std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") +
            table + "')",
        out);
  }
  out += "\n== events\n";
  dump_rows(connection,
            "SELECT session_id, seq, ts, schema_version, parent_seq, body FROM events ORDER BY "
            "session_id, seq",
            out);
  // Ordering by rowid needs tables that have one: a table made WITHOUT ROWID would fail the query,
  // and has to be ordered by its own key like events above.
  for (const char* table : {"kv", "sessions", "scheduled_tasks", "task_runs", "event_text_rows",
                            "chat_text_rows", "linked_folders"}) {
    if (!has_table(connection, table)) continue;
    out += std::string("\n== ") + table + "\n";
    dump_rows(connection, std::string("SELECT * FROM ") + table + " ORDER BY rowid", out);
  }
  if (has_table(connection, "task_last_slots")) {
    out += "\n== task_last_slots\n";
    dump_rows(connection, "SELECT * FROM task_last_slots ORDER BY task_id", out);
  }
  if (has_table(connection, "chat_text")) {
    out += "\n== chat_text\n";
    dump_rows(connection, "SELECT rowid, text, session_id, seq FROM chat_text ORDER BY rowid", out);
    // These single words can stand in the SQL as they are. The result lists rowids, so the dump
    // also changes when a migration numbers the index rows differently.
    for (const char* word : {"launch", "plan", "wiki", "budget", "thinking"}) {
      out += std::string("\n== chat_text MATCH ") + word + "\n";
      dump_rows(connection,
                std::string("SELECT rowid FROM chat_text WHERE chat_text MATCH '") + word +
                    "' ORDER BY rowid",
                out);
    }
  }
  if (has_table(connection, "event_text")) {
    // Phrases, a letter outside ASCII and a hyphen go through trigram_match_expression and a bound
    // parameter, since raw text could be read as query syntax. "notes-final" stands only in the
    // rewrite that chat A holds at seq 6, and "cut off" only in a body that is not complete JSON.
    for (const char* text :
         {"launch", "Zürich", "venue booked", "wiki rules", "notes-final", "cut off"}) {
      out += std::string("\n== event_text MATCH ") + text + "\n";
      dump_rows(connection, "SELECT rowid FROM event_text WHERE event_text MATCH ?1 ORDER BY rowid",
                out, trigram_match_expression(text));
    }
  }
  return out;
}

// A commit hook that returns zero lets the commit go on; any other value would turn it into a
// rollback.
int count_commit(void* count) {
  ++*static_cast<int*>(count);
  return 0;
}

// Builds the old database anew for each test and closes it, so every test starts from a file at
// version 1. Tests either migrate it through connect() and run_migrations, or let
// open_with_install_key do so as the program would.
class MigrationFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-fixture-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The folder's name has a space in it, so paths are tried with one as well.
    fs::create_directories(root_ / "Tolvane Co");
    path_ = root_ / "Tolvane Co" / "events.db";
    // A fixed key, because the file is opened several times. Tests that open the store save this
    // same key in a keychain first; with another one the file could not be read.
    for (size_t i = 0; i < install_.size(); ++i)
      install_.data()[i] = static_cast<uint8_t>(0xA0 + i);
    build_fixture();
  }
  void TearDown() override { fs::remove_all(root_); }

  Connection connect() {
    auto connection = open_keyed_connection(path_, keys::events_db_key(install_));
    EXPECT_TRUE(connection.ok()) << connection.error().full_text();
    return std::move(*connection);
  }

  // Binds the texts to ?1, ?2 and so on in order. The list can hold only strings, so "<null>"
  // stands for an SQL null and cannot be stored as a text itself.
  void run(Connection& connection, const std::string& sql, const std::vector<std::string>& texts) {
    auto statement = connection.prepare(sql);
    ASSERT_TRUE(statement.ok()) << statement.error().full_text();
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == "<null>") {
        statement->bind_null(static_cast<int>(i + 1));
      } else {
        statement->bind(static_cast<int>(i + 1), texts[i]);
      }
    }
    auto ran = statement->run();
    ASSERT_TRUE(ran.ok()) << ran.error().full_text();
  }

  // The order matters: the tables are made while the database is empty, then the old rows go in,
  // and the version is set last. Were the events there earlier, the second migration would already
  // have rewritten them.
  void build_fixture() {
    Connection connection = connect();
    ASSERT_TRUE(connection.execute("PRAGMA journal_mode=WAL").ok());
    // The tables of a version-6 build, made by this build's own migrations.
    const auto& migrations = store_migrations();
    // Calling the steps directly, not through the runner, runs exactly six of them whatever the
    // current version is. The message counts from 1, as migrations are numbered.
    for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(migrations[i](connection).ok()) << i + 1;
    for (const auto& event : kEvents) {
      // The time is worked out from the seq: day seq % 9 + 1, minute seq. Seq 12 gives 4 June,
      // 10:12. Seq 8 falls on 9 June and seq 9 on 1 June, so times run backwards within a chat and
      // sorting by time would not give the order of seq.
      auto insert = connection.prepare(
          "INSERT INTO events(session_id, seq, ts, schema_version, body) VALUES(?1, ?2, "
          "printf('2025-06-%02dT10:%02d:00.000000+00:00', ?2 % 9 + 1, ?2), 1, ?3)");
      ASSERT_TRUE(insert.ok()) << insert.error().full_text();
      insert->bind(1, event.session).bind(2, int64_t{event.seq}).bind(3, event.body);
      auto ran = insert->run();
      ASSERT_TRUE(ran.ok()) << ran.error().full_text();
    }
    run(connection, "INSERT INTO kv(key, value) VALUES(?1, ?2)",
        {"connection.google",
         R"({"email":"ada@example.com","connected_at":"2024-11-02T09:00:00Z","enabled":true,"scopes":["https://www.googleapis.com/auth/gmail.readonly"]})"});
    // Values in this table are JSON texts, which is why the word carries its own quotes.
    run(connection, "INSERT INTO kv(key, value) VALUES(?1, ?2)",
        {"settings.approval_mode", "\"ask\""});
    // Linked-folder records as the key-value table held them: a list of
    // paths, one that is not JSON and one with a number among the paths.
    run(connection, "INSERT INTO kv(key, value) VALUES(?1, ?2)",
        {std::string("quenmoor.linked-folders.") + kProjectA,
         R"(["/home/ada/Shared","/home/ada/Notes"])"});
    // A record that cannot be parsed must not stop the migration, and must not link a folder
    // either.
    run(connection, "INSERT INTO kv(key, value) VALUES(?1, ?2)",
        {std::string("quenmoor.linked-folders.") + kProjectB, "[not json"});
    run(connection, "INSERT INTO kv(key, value) VALUES(?1, ?2)",
        {"quenmoor.linked-folders.0f0e0d0c-0b0a-4909-8807-060504030201", R"([7,"/srv/data"])"});
    // Saved tasks and runs with the columns they had before migration 7, in
    // the forms that version wrote.
    run(connection,
        "INSERT INTO scheduled_tasks VALUES(?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13)",
        {"task-daily", kProject, "/home/ada/launch", "Morning brief", "Summarise yesterday's notes",
         R"({"kind":"daily","time":"08:30"})", R"({"mode":"once","stale_after_hours":null})",
         R"({"read":["notes"]})", R"({"max_steps":40,"max_minutes":30})", "{}",
         "2025-05-01T08:00:00Z", "2025-05-01T08:00:00Z", "2025-05-02T09:15:00Z"});
    // The insert names no columns, so its fourteen values must match the table exactly; it works
    // only while the table has its older columns. The literal 0 after the schedule is the enabled
    // flag, which is 1 for the daily task.
    run(connection,
        "INSERT INTO scheduled_tasks VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11, ?12, "
        "?13)",
        {"task-weekly", kProject, "/home/ada/launch", "Friday wrap-up", "List open questions",
         R"({"kind":"weekly","days":["Fri"],"time":"16:00"})",
         R"({"mode":"skip","stale_after_hours":12})", "{}", R"({"max_steps":10,"max_minutes":5})",
         R"({"last":"ok"})", "2025-05-03T10:00:00Z", "2025-05-03T10:00:00Z",
         "2025-05-03T10:00:00Z"});
    // A finished run tied to chat A. Its token counts are written into the SQL as integers, since
    // run() binds texts only, and its reason is a null.
    run(connection,
        "INSERT INTO task_runs(run_id, task_id, origin, scheduled_for, started_at, ended_at, "
        "session_id, status, "
        "reason, summary, tokens_in, tokens_out) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "1200, 300)",
        {"run-1", "task-daily", "schedule", "2025-06-02T08:30:00Z", "2025-06-02T08:30:05Z",
         "2025-06-02T08:31:00Z", kChatA, "done", "<null>", "Three notes summarised"});
    // A run that never started: the columns not named here, such as the chat and the times, are
    // left to their defaults.
    run(connection,
        "INSERT INTO task_runs(run_id, task_id, origin, scheduled_for, status, reason) VALUES(?1, "
        "?2, ?3, ?4, ?5, ?6)",
        {"run-2", "task-daily", "manual", "2025-06-02T12:00:00Z", "skipped",
         "Quenmoor closed before the run started"});
    // A build that knew only the first migration opened the file last.
    ASSERT_TRUE(connection.set_user_version(1).ok());
  }

  // QM_STORE_FIXTURES has to be defined by the build as a quoted string, because it is joined to
  // the file name as two adjacent literals.
  std::string golden_path() const { return QM_STORE_FIXTURES "/migrated_from_v1.txt"; }

  fs::path root_, path_;
  keys::InstallKey install_;
};

TEST_F(MigrationFixtureTest, MigratesInOneTransactionToTheGoldenDump) {
  Connection connection = connect();
  const std::string before = dump(connection);
  int commits = 0;
  // Set after the first dump, so the count covers the migration alone. A single commit shows that
  // the steps from 2 onwards, and the new version number, took effect together.
  sqlite3_commit_hook(connection.raw(), count_commit, &commits);
  auto found = run_migrations(connection, store_migrations(), kSchemaVersion);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_EQ(*found, 1);
  EXPECT_EQ(commits, 1);
  const std::string after = dump(connection);
  // Guards against a dump that misses the migration altogether, or a migration that did nothing.
  ASSERT_NE(after, before);

  // In this mode the test ends as skipped, so the checks of a second run further down do not take
  // place; run it again without the variable to have them.
  if (std::getenv("QM_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path(), std::ios::binary | std::ios::trunc) << after;
    GTEST_SKIP() << "wrote " << golden_path();
  }
  std::ifstream in(golden_path(), std::ios::binary);
  // Without this a missing file would read as an empty text and fail with a long and misleading
  // difference.
  ASSERT_TRUE(in) << "no golden dump at " << golden_path();
  const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(after, golden);

  // At the current version nothing runs, not even a transaction.
  commits = 0;
  ASSERT_TRUE(run_migrations(connection, store_migrations(), kSchemaVersion).ok());
  EXPECT_EQ(commits, 0);
  // Set back again, every step runs once more and nothing changes.
  ASSERT_TRUE(connection.set_user_version(1).ok());
  // Setting the version back is a write with a commit of its own, which the hook has counted, so
  // the counter is cleared only after it.
  commits = 0;
  ASSERT_TRUE(run_migrations(connection, store_migrations(), kSchemaVersion).ok());
  EXPECT_EQ(commits, 1);
  // The dump covers search rows, tasks and linked folders too, so a step that inserted its rows
  // twice would show here.
  EXPECT_EQ(dump(connection), after);
}

// The linked-folder records leave the key-value table, which the interface
// may write, for a table of their own: every listed path is linked after
// the move, and a record that did not read grants nothing.
TEST_F(MigrationFixtureTest, LinkedFolderRecordsMoveToTheirOwnTable) {
  keys::MemoryKeychain keychain;
  keys::KeychainInstallKeyStore key_store(keychain);
  // open_with_install_key takes the key from this keychain, so the key the fixture was built with
  // has to be there before the store is opened.
  ASSERT_TRUE(keys::install_key_save(keychain, install_).ok());
  auto opened = open_with_install_key(path_, key_store);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  Store& store = *opened->store;
  const Uuid a = *Uuid::parse(kProjectA), b = *Uuid::parse(kProjectB);
  const Uuid c = *Uuid::parse("0f0e0d0c-0b0a-4909-8807-060504030201");
  struct Row {
    Uuid project;
    std::string path;
    bool linked;
  };
  // Links match whole paths: /home/ada is not linked though two folders below it are. From the
  // record [7,"/srv/data"] the path is kept and the number dropped, and the text of the unreadable
  // record does not become a path.
  for (const auto& row : std::vector<Row>{{a, "/home/ada/Shared", true},
                                          {a, "/home/ada/Notes", true},
                                          {a, "/home/ada", false},
                                          {b, "/home/ada/Shared", false},
                                          {b, "[not json", false},
                                          {c, "/srv/data", true},
                                          {c, "7", false}}) {
    SCOPED_TRACE(row.project.text() + " " + row.path);
    auto linked = store.folder_linked(row.project, row.path);
    ASSERT_TRUE(linked.ok()) << linked.error().full_text();
    EXPECT_EQ(*linked, row.linked);
  }
  // The old keys are gone for all three projects, including the one whose record could not be
  // parsed.
  for (const Uuid& p : {a, b, c}) {
    auto old = store.kv_get("quenmoor.linked-folders." + p.text());
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(old->has_value());
  }
  // The record's writer and reader agree, and the key-value table is no way in.
  ASSERT_TRUE(store.record_linked_folder(b, "/home/ada/Shared").ok());
  // Recording the same folder twice is accepted and leaves it linked.
  ASSERT_TRUE(store.record_linked_folder(b, "/home/ada/Shared").ok());
  EXPECT_TRUE(*store.folder_linked(b, "/home/ada/Shared"));
  // Writing the old key still succeeds as an ordinary value, but folder_linked does not take it
  // into account, so /etc stays unlinked.
  ASSERT_TRUE(store.kv_set("quenmoor.linked-folders." + c.text(), R"(["/etc"])").ok());
  EXPECT_FALSE(*store.folder_linked(c, "/etc"));
  // Both sides of the limit: a path of exactly kLinkedPathLimit bytes is recorded, and one byte
  // more is refused with an error and leaves nothing behind.
  const std::string longest(kLinkedPathLimit, 'p'), longer(kLinkedPathLimit + 1, 'p');
  EXPECT_TRUE(store.record_linked_folder(c, longest).ok());
  EXPECT_TRUE(*store.folder_linked(c, longest));
  EXPECT_FALSE(store.record_linked_folder(c, longer).ok());
  EXPECT_FALSE(*store.folder_linked(c, longer));
}

TEST_F(MigrationFixtureTest, EveryMigratedTaskAndRunReadsBack) {
  keys::MemoryKeychain keychain;
  keys::KeychainInstallKeyStore key_store(keychain);
  ASSERT_TRUE(keys::install_key_save(keychain, install_).ok());
  auto opened = open_with_install_key(path_, key_store);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  Store& store = *opened->store;
  auto tasks = store.tasks();
  ASSERT_TRUE(tasks.ok()) << tasks.error().full_text();
  ASSERT_EQ(tasks->size(), 2u);
  const ScheduledTask& daily = (*tasks)[0];
  EXPECT_EQ(daily.task_id, "task-daily");
  ASSERT_TRUE(daily.schedule.has_value());
  EXPECT_EQ(schedule_json(*daily.schedule), R"({"kind":"daily","time":"08:30"})");
  // The stored form, mode once with no limit in hours, is the same as a default CatchUp.
  EXPECT_EQ(daily.catch_up, CatchUp{});
  EXPECT_EQ(daily.limits, (RunLimits{40, 30}));
  EXPECT_TRUE(daily.enabled);
  EXPECT_FALSE(daily.dashboard.has_value());
  const ScheduledTask& weekly = (*tasks)[1];
  EXPECT_EQ(weekly.task_id, "task-weekly");
  // Writing the schedule out again must give the stored text byte for byte, member order included.
  EXPECT_EQ(schedule_json(*weekly.schedule), R"({"kind":"weekly","days":["Fri"],"time":"16:00"})");
  EXPECT_EQ(weekly.catch_up, (CatchUp{CatchUpMode::skip, 12}));
  EXPECT_EQ(weekly.limits, (RunLimits{10, 5}));
  EXPECT_EQ(weekly.state, Json::parse(R"({"last":"ok"})"));

  // The limit of 10 is above the two runs stored, so it cuts nothing off.
  auto runs = store.task_runs("task-daily", 10);
  ASSERT_TRUE(runs.ok()) << runs.error().full_text();
  ASSERT_EQ(runs->size(), 2u);
  // Collected in a set, so this check does not depend on the order in which the runs are returned.
  std::set<std::string> origins;
  for (const auto& run : *runs) origins.insert(std::string(run_origin_text(run.origin)));
  EXPECT_EQ(origins, (std::set<std::string>{"schedule", "manual"}));
  // Runs from before the column have no project of their own.
  for (const auto& run : *runs) EXPECT_FALSE(run.project_id.has_value()) << run.run_id;
}

// Puts a failing step in place of the last one, so the earlier steps have all done their work
// inside the transaction when the error comes. That is the most there can be to roll back.
TEST_F(MigrationFixtureTest, AFailureInTheLastStepLeavesTheFileAsItWas) {
  std::vector<Migration> migrations = store_migrations();
  migrations.back() = [](Connection&) -> Result<void, StoreError> {
    return Err(StoreError::sqlite(SQLITE_FULL, "database or disk is full"));
  };
  std::string before;
  {
    Connection connection = connect();
    before = dump(connection);
    auto failed = run_migrations(connection, migrations, kSchemaVersion);
    ASSERT_FALSE(failed.ok());
    // The message names the step that failed, here the last, and carries SQLite's text on
    // unchanged. The code below is derived from SQLITE_FULL.
    EXPECT_EQ(failed.error().full_text(), "database migration " + std::to_string(kSchemaVersion) +
                                              " failed: database or disk is full");
    EXPECT_EQ(failed.error().code(), "disk_full");
  }
  // The first connection went out of scope above, so this dump shows what the file holds. It
  // begins with the version, so a version raised by mistake would differ as well.
  Connection reopened = connect();
  EXPECT_EQ(dump(reopened), before);
}

TEST_F(MigrationFixtureTest, OpeningTheStoreSnapshotsThenGivesTheSameDatabase) {
  // The copy is made before the store is opened, while the file is still at version 1. The
  // fixture's connection is closed by then, and SQLite moves the write-ahead log into the main
  // file at the last close, so copying that one file takes every row along.
  std::string direct;
  {
    // The same migration on a copy, for comparison.
    fs::copy_file(path_, root_ / "copy.db");
    auto copy = open_keyed_connection(root_ / "copy.db", keys::events_db_key(install_));
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(run_migrations(*copy, store_migrations(), kSchemaVersion).ok());
    direct = dump(*copy);
  }
  keys::MemoryKeychain keychain;
  keys::KeychainInstallKeyStore key_store(keychain);
  ASSERT_TRUE(keys::install_key_save(keychain, install_).ok());
  auto opened = open_with_install_key(path_, key_store);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  // Whatever opening the store does besides migrating must leave the dump the same as the plain
  // migration's.
  EXPECT_EQ(opened->store->with_connection([](Connection& c) { return dump(c); }), direct);
  opened->store.reset();

  auto snapshots = list_snapshots(root_ / "Tolvane Co" / "Snapshots", "events");
  ASSERT_TRUE(snapshots.ok());
  ASSERT_EQ(snapshots->size(), 1u);
  // The last six characters, a space included, name the version the file had before it was
  // migrated.
  EXPECT_EQ(snapshots->front().filename().string().substr(
                snapshots->front().filename().string().size() - 6),
            " v1.db");
  // The snapshot opens with the database's own key, so it is encrypted like the original.
  auto snapshot = open_keyed_connection(snapshots->front(), keys::events_db_key(install_));
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(*snapshot->user_version(), 1);
  // 15, 10 and 2 rows make 27. The migrated database has fewer, since the allow decisions of chat
  // A at seq 4 and 7 are deleted, so the full count shows that the snapshot was taken first.
  EXPECT_EQ(*snapshot->query_integer("SELECT count(*) FROM events"),
            static_cast<int64_t>(std::size(kEvents)));
}

}  // namespace
}  // namespace qm::store::migration_fixture_test
