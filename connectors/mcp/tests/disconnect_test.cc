// The disconnect of a server: what it revokes, deletes and removes, what it
// leaves when a step fails, and the tool calls it refuses while it runs.
#include <gtest/gtest.h>

#include "mcp/tool.h"
#include "sign_in_fixture.h"

namespace qm::mcp::disconnect_test {
namespace {

using qm::testing::FakeReply;
using qm::testing::Fault;
using qm::testing::FaultKind;
using sign_in_fixture::SignInWorld;

// gtest returns null here when no test is running, so this may only be called from inside a test
// body.
std::string case_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The expected marks in the table repeat connected_at, because a disconnect that succeeds leaves
// the account's time in `disconnected`. Change the time here and the rows must change with it.
store::ConnectedAccount notion_row() {
  store::ConnectedAccount a;
  a.provider = "notion";
  a.account_id = "notion";
  a.email = "Acme Ops";
  a.connected_at = "2026-03-01T10:00:00+00:00";
  return a;
}

// Counts only the entries kept under the MCP service name. A long record is split over several
// entries, so one sign-in can count as more than one; zero means that no piece was left behind.
size_t mcp_entries(SignInWorld& s) {
  size_t n = 0;
  for (const auto& [key, value] : s.world.keychain->entries())
    if (key.first == kKeychainService) ++n;
  return n;
}

// The fields up to setup build the state before the disconnect; the others say what must hold
// after it.
struct Row {
  const char* name;
  bool account;
  // nullopt stores nothing. "record" and "no-endpoint" pick a well-formed sign-in with or without
  // a revocation address, and other text goes into the keychain exactly as written.
  std::optional<std::string> record;  // the entry's text
  std::function<void(SignInWorld&)> setup;
  std::string error;  // empty: the disconnect succeeds
  std::vector<std::string> revoked;
  // nullopt when the disconnect fails, an empty text when it succeeds without an account row to
  // take a time from, otherwise that row's connected_at.
  std::optional<std::string> mark;  // `disconnected` afterwards
};

TEST(McpDisconnect, EachStartingPointEndsAsItShould) {
  SignInWorld probe(case_name() + "-probe");
  Stored with_endpoint = fixture::stored_for(probe.world.fake, "refresh-a");
  const std::string revoke_path = "/revoke";
  // Only the first and last rows fail. A missing endpoint, an unreadable record or a refused
  // revocation leaves `revoked` empty and still ends in success, so revoking is an attempt while
  // deleting is a condition. In the last row refresh-a is already revoked when the deletion fails,
  // which pins the order of the two steps.
  const std::vector<Row> rows = {
      {"nothing connected", false, std::nullopt, {}, "Notion is not connected", {}, std::nullopt},
      {"a stored sign-in but no account", false, "record", {}, "", {"refresh-a"}, ""},
      {"an account but no stored sign-in",
       true,
       std::nullopt,
       {},
       "",
       {},
       "2026-03-01T10:00:00+00:00"},
      {"an account with an unreadable sign-in",
       true,
       std::string("{\"resource\":"),
       {},
       "",
       {},
       "2026-03-01T10:00:00+00:00"},
      {"no revocation endpoint", true, "no-endpoint", {}, "", {}, "2026-03-01T10:00:00+00:00"},
      {"a revocation answered 400",
       true,
       "record",
       [](SignInWorld& s) {
         // The fault answers in place of the double's own handler, so refresh-a is missing from
         // its revoked list although the request was made.
         Fault f;
         f.status = 400;
         s.world.fake.http().fault("POST", "/revoke", f);
       },
       "",
       {},
       "2026-03-01T10:00:00+00:00"},
      {"a revocation answered 500",
       true,
       "record",
       [](SignInWorld& s) {
         Fault f;
         f.status = 500;
         s.world.fake.http().fault("POST", "/revoke", f);
       },
       "",
       {},
       "2026-03-01T10:00:00+00:00"},
      {"a keychain deletion that fails",
       true,
       "record",
       [](SignInWorld& s) { s.world.keychain->fail(keys::MemoryKeychain::Op::kRemove, "locked"); },
       "could not delete the keychain entry",
       {"refresh-a"},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignInWorld s(case_name());
    if (row.account) {
      ASSERT_TRUE(s.db->save_connected_account(notion_row()).ok());
    }
    if (row.record) {
      Stored stored = fixture::stored_for(s.world.fake, "refresh-a");
      stored.auth.revocation_endpoint = s.world.fake.revoke_endpoint();
      if (*row.record == "no-endpoint") stored.auth.revocation_endpoint.reset();
      // The unreadable text has to bypass the fixture's store, which takes a parsed Stored and
      // could not write a broken record.
      if (*row.record == "record" || *row.record == "no-endpoint")
        s.world.store(stored);
      else
        (void)s.world.keychain->set(kKeychainService, "notion", *row.record);
    }
    if (row.setup) row.setup(s);
    // Both marks start out set, so a success has to clear them and a failure has to leave them
    // alone; with default values neither check would prove anything.
    s.world.connection->update_shared([](McpShared& m) {
      m.needs_reconnect = true;
      m.off = {"notion_fetch"};
    });
    {
      // The inner block releases the session lock before the disconnect starts. Holding the guard
      // across that call would make it compete with the test for the session.
      auto guard = s.world.connection->lock_session({});
      guard->session().access_token = "access-old";
    }
    auto done = s.world.connection->disconnect(s.runtime, s.db, {});
    const McpShared marks = s.world.connection->shared();
    EXPECT_EQ(marks.disconnected, row.mark);
    EXPECT_EQ(s.world.fake.revoked(), row.revoked);
    auto guard = s.world.connection->lock_session({});
    if (row.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_EQ(mcp_entries(s), 0u);
      EXPECT_TRUE(s.accounts().empty());
      EXPECT_FALSE(marks.needs_reconnect);
      EXPECT_TRUE(marks.off.empty());
      EXPECT_EQ(guard->session().access_token, std::nullopt);
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().message, row.error);
      // After a failed deletion the account is still listed, so the user still sees a connection
      // that can be disconnected again.
      EXPECT_EQ(s.accounts().size(), row.account ? 1u : 0u);
      EXPECT_TRUE(marks.needs_reconnect);
      EXPECT_EQ(marks.off, std::vector<std::string>{"notion_fetch"});
      // The session is reset whenever the deletion was reached.
      EXPECT_EQ(guard->session().access_token,
                row.record ? std::nullopt : std::optional<std::string>("access-old"));
    }
  }
}

// The reply's head is held back for 5 s while the client is built with 800 ms, so the revocation
// has to be given up and the deletion must go on without it.
TEST(McpDisconnect, ARevocationThatNeverAnswersDoesNotStopIt) {
  SignInWorld s(case_name());
  // The fixture's connection is replaced only to change the client's time limit; definition,
  // endpoint and keychain remain the fixture's, so the record stored below is the one this
  // connection finds.
  s.world.connection.reset();
  McpConnection::Parts parts;
  parts.def = &s.world.def;
  parts.endpoint = s.world.def.endpoint;
  parts.http = fixture::fake_client(std::chrono::milliseconds(800));
  parts.keychain = s.world.secrets;
  s.world.connection = std::make_shared<McpConnection>(std::move(parts));
  Stored stored = fixture::stored_for(s.world.fake, "refresh-a");
  stored.auth.revocation_endpoint = s.world.fake.revoke_endpoint();
  s.world.store(stored);
  Fault f;
  f.kind = FaultKind::delay_head;
  f.delay = std::chrono::seconds(5);
  s.world.fake.http().fault("POST", "/revoke", f);
  ASSERT_TRUE(s.world.connection->disconnect(s.runtime, s.db, {}).ok());
  EXPECT_EQ(mcp_entries(s), 0u);
}

TEST(McpDisconnect, ARecordSplitOverThreeEntriesIsDeletedWhole) {
  SignInWorld s(case_name());
  Stored stored = fixture::stored_for(s.world.fake, std::string(3000, 'r'));
  ASSERT_TRUE(stored::save(*s.world.secrets, "notion", stored).ok());
  // Proves that the 3000-character token really forced a split. Without it, the final zero could
  // come from a record that fitted in one entry.
  ASSERT_EQ(mcp_entries(s), 3u);
  ASSERT_TRUE(s.world.connection->disconnect(s.runtime, s.db, {}).ok());
  EXPECT_EQ(mcp_entries(s), 0u);
}

// The revoke handler makes the tool call, so the call happens while the disconnect is waiting for
// that very reply. A call that waited for the disconnect to finish would hold up both sides, so it
// has to be refused without waiting.
TEST(McpDisconnect, AToolCallDuringTheRevocationIsRefusedAtOnce) {
  SignInWorld s(case_name());
  ASSERT_TRUE(s.db->save_connected_account(notion_row()).ok());
  Stored stored = fixture::stored_for(s.world.fake, "refresh-a");
  stored.auth.revocation_endpoint = s.world.fake.revoke_endpoint();
  s.world.store(stored);
  std::optional<std::string> refused;
  const McpToolDef* search = nullptr;
  for (const auto& row : s.world.def.tools)
    if (row.name == "notion_search") search = &row;
  ASSERT_NE(search, nullptr);
  s.world.fake.http().route("POST", "/revoke", [&](const qm::testing::FakeRequest&) {
    auto call = call_tool(*s.world.connection, *search, Json{{"query", "x"}}, {});
    // Stays nullopt if the call goes through, which then fails the comparison with the sentence
    // below.
    if (!call.ok()) refused = call.error().message;
    return FakeReply::text(200, "");
  });
  ASSERT_TRUE(s.world.connection->disconnect(s.runtime, s.db, {}).ok());
  EXPECT_EQ(refused,
            "Notion was disconnected. Ask the user to connect it again under Settings → "
            "Connections.");
  // The refusal comes before a session is opened: not even the first request of one reached the
  // server.
  EXPECT_EQ(s.world.fake.count("initialize"), 0u);
}

TEST(McpDisconnect, ASignInAfterADisconnectLetsToolCallsThroughAgain) {
  SignInWorld s(case_name());
  ASSERT_TRUE(s.sign_in().ok());
  ASSERT_TRUE(s.world.connection->disconnect(s.runtime, s.db, {}).ok());
  EXPECT_TRUE(s.world.connection->shared().disconnected.has_value());
  // Taken between the two sign-ins as the baseline: the same total after the second one shows that
  // it sent no revocation of its own.
  EXPECT_EQ(s.world.fake.revoked().size(), 1u);
  ASSERT_TRUE(s.sign_in().ok());
  EXPECT_EQ(s.world.connection->shared().disconnected, std::nullopt);
  EXPECT_EQ(s.world.fake.revoked().size(), 1u);  // nothing stored was left to revoke
}

}  // namespace
}  // namespace qm::mcp::disconnect_test
