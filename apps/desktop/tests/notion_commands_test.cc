// The Notion commands over the real loopback listener, the real HTTP client
// and the MCP double's sign-in server over TLS, with a real encrypted store
// and an in-memory keychain; the test browser plays the user's.
#include <future>

#include "commands_fixture.h"
#include "connectors_common/http.h"
#include "desktop/connections/google_account.h"
#include "fake_http/fake_http.h"
#include "fake_mcp/fake_mcp.h"
#include "keys/split_secret.h"
#include "mcp/connection.h"
#include "mcp/definition.h"
#include "opener/opener.h"

namespace qm::desktop::notion_commands_test {
namespace {

using qm::testing::FakeMcp;
using Op = keys::MemoryKeychain::Op;

// The same schema goes into the pinned catalogue and into the fake server's tool list, so the two
// agree for each offered tool.
Json notion_schema() { return Json::parse(R"({"type":"object"})"); }

// Wires one connection object to the fake server and lends it to the commands through the
// connection services, so a test can compare a command's answer with the connection's shared
// state, the keychain and what the server saw.
class NotionCommands : public command_testing::CommandsTest {
 public:
  void SetUp() override {
    command_testing::CommandsTest::SetUp();
    def_ = mcp::built_in_notion_definition();
    def_.endpoint = fake_.endpoint();
    Json catalogue = Json::object();
    std::vector<Json> listed;
    // Rows that are not offered are left out of both the catalogue and the server's list; adding
    // them to only one would make the two disagree.
    for (const auto& row : def_.tools) {
      if (!row.offered) continue;
      catalogue[row.server_name] = {{"inputSchema", notion_schema()}};
      listed.push_back({{"name", row.server_name}, {"inputSchema", notion_schema()}});
    }
    def_.pinned_catalogue = catalogue.dump();
    fake_.set_tools(listed);
    // The workspace name in this result is what the tests later expect as the account's email,
    // "Acme Ops".
    fake_.set_tool_result(
        "notion-get-self",
        Json{{"content", {{{"type", "text"}, {"text", R"({"workspace_name":"Acme Ops"})"}}}}});
    mcp::McpConnection::Parts parts;
    // The connection gets a pointer to def_, not a copy, so the endpoint and the catalogue are
    // filled in before this point and def_ has to stay alive as long as the connection uses it.
    parts.def = &def_;
    parts.endpoint = def_.endpoint;
    // The sign-in server is reached over TLS with the test certificates, so the client is given
    // their CA.
    connectors::ConnectorTrust trust{qm::testing::shared_test_certificates().ca_pem, {}};
    router::HttpSettings settings = connectors::api_client_settings(trust);
    settings.max_redirects = 0;
    parts.http = std::make_shared<router::HttpClient>(settings);
    parts.keychain = secrets_;
    connection_ = std::make_shared<mcp::McpConnection>(std::move(parts));

    // The fixture's own connection services, which the commands read.
    services_ = connections_;
    // The commands and the connection's secret store work on the same keychain object, so a
    // failure injected into it or an entry deleted from it is seen by both.
    services_->keychain = keychain_;
    services_->sign_in_limit = std::chrono::milliseconds(20000);
    services_->notion_connection = [this] { return connection_; };
    // Plays the browser. The call is counted before browser_opens_ is looked at, so opened_ counts
    // requests to open a page, fetched or not. The page is fetched on its own thread and the
    // callback returns at once, which leaves the sign-in free to go on while the page runs.
    services_->open_browser = [this](const std::string& url) -> Result<void, std::string> {
      std::lock_guard lock(mu_);
      ++opened_;
      if (!browser_opens_) return {};
      pages_.push_back(std::async(std::launch::async, [url] {
        return qm::testing::open_in_test_browser(url,
                                                 qm::testing::shared_test_certificates().ca_pem);
      }));
      return {};
    };
  }
  void TearDown() override {
    // Pages may still be running when a test ends, so they are waited for before the base fixture
    // is taken down. The valid() check matters because wait() on a future without shared state is
    // undefined.
    for (auto& page : pages_)
      if (page.valid()) page.wait();
    command_testing::CommandsTest::TearDown();
  }
  std::string status_text() { return call("notion_status", Json::object()).json_text(); }
  // Counts by the service half of the key, so entries that another service keeps in the same
  // keychain do not disturb the checks for zero.
  size_t entries() {
    size_t n = 0;
    for (const auto& [key, value] : keychain_->entries())
      if (key.first == mcp::kKeychainService) ++n;
    return n;
  }
  // The exact JSON of the connected account, key order included. Only the connection time varies
  // between runs, so it is passed in; the rest is fixed by the fake server's workspace name and
  // the single Notion account.
  std::string account_text(const std::string& connected_at) {
    return R"({"provider":"notion","account_id":"notion","email":"Acme Ops","label":null,)"
           R"("scopes":[],"connected_at":")" +
           connected_at + R"(","enabled":true})";
  }
  // Gives an empty string both when the store cannot be read and when no account is stored.
  std::string stored_connected_at() {
    auto all = store().connected_accounts();
    return all.ok() && !all->empty() ? all->front().connected_at : std::string();
  }

  FakeMcp fake_;
  mcp::McpServerDef def_;
  // Members are initialised in declaration order, so the keychain has to stay above the secret
  // store that is built from it.
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  std::shared_ptr<keys::KeychainSecretStore> secrets_ =
      std::make_shared<keys::KeychainSecretStore>(*keychain_, mcp::kKeychainService);
  std::shared_ptr<mcp::McpConnection> connection_;
  std::shared_ptr<ConnectionServices> services_;
  // Guards opened_ and pages_ inside the browser callback, which may run on another thread than
  // the test's.
  std::mutex mu_;
  int opened_ = 0;
  bool browser_opens_ = true;
  std::vector<std::future<qm::testing::OpenedPage>> pages_;
};

TEST_F(NotionCommands, ConnectThenStatusThenDisconnectOnTheSharedConnection) {
  EXPECT_EQ(status_text(), R"({"account":null,"needs_reconnect":false,"off":[],"ready":true})");
  // A stale mark of the shared connection is cleared by the sign-in.
  connection_->update_shared([](mcp::McpShared& m) {
    m.needs_reconnect = true;
    // An empty string is still a value here; the check after the sign-in is for nullopt, so the
    // mark has to be removed and not merely emptied.
    m.disconnected = "";
  });
  Answer connected = call("notion_connect", Json::object());
  ASSERT_TRUE(connected.ok()) << connected.json_text();
  // Built after the sign-in because the connection time is read back from the store.
  const std::string want = R"({"account":)" + account_text(stored_connected_at()) +
                           R"(,"needs_reconnect":false,"off":[],"ready":true})";
  EXPECT_EQ(connected.json_text(), want);
  EXPECT_EQ(status_text(), want);
  EXPECT_EQ(connection_->shared().disconnected, std::nullopt);
  // Taken before the disconnect, so that the one token revoked can be compared with the one that
  // was in use.
  const std::string refresh = fake_.current_refresh_token();

  Answer gone = call("notion_disconnect", Json::object());
  ASSERT_TRUE(gone.ok()) << gone.json_text();
  EXPECT_EQ(gone.json_text(), R"({"account":null,"needs_reconnect":false,"off":[],"ready":true})");
  EXPECT_EQ(fake_.revoked(), std::vector<std::string>{refresh});
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(status_text(), R"({"account":null,"needs_reconnect":false,"off":[],"ready":true})");
}

TEST_F(NotionCommands, FailuresAnswerTheOutermostSentenceAndChangeNothing) {
  // Nothing connected.
  Answer nothing = call("notion_disconnect", Json::object());
  EXPECT_EQ(nothing.json_text(), R"("Notion is not connected")");
  // A refused disconnect must not leave the mark that a real one sets.
  EXPECT_EQ(connection_->shared().disconnected, std::nullopt);

  // A declined sign-in.
  fake_.set_redirect(FakeMcp::Redirect::denied);
  Answer declined = call("notion_connect", Json::object());
  EXPECT_EQ(declined.json_text(),
            R"x("Notion access was declined in the browser (access_denied)")x");
  EXPECT_EQ(entries(), 0u);
  fake_.set_redirect(FakeMcp::Redirect::code);

  // A keychain deletion that fails keeps the account and lets calls through.
  ASSERT_TRUE(call("notion_connect", Json::object()).ok());
  // Only removal fails from here on, so the account can still be read. The answer is the outer
  // sentence and does not carry the keyring's own message.
  keychain_->fail(Op::kRemove, "the keyring is locked");
  Answer kept = call("notion_disconnect", Json::object());
  EXPECT_EQ(kept.json_text(), R"("could not delete the keychain entry")");
  EXPECT_EQ(connection_->shared().disconnected, std::nullopt);
  // Passing nullopt ends the injected failure; without this the deletion further down would fail
  // as well.
  keychain_->fail(Op::kRemove, std::nullopt);
  EXPECT_NE(status_text().find(R"("email":"Acme Ops")"), std::string::npos);

  // An account whose sign-in is gone from the keychain needs reconnecting.
  ASSERT_TRUE(keys::split_secret_delete(*keychain_, mcp::kKeychainService, "notion").ok());
  EXPECT_NE(status_text().find(R"("needs_reconnect":true)"), std::string::npos);
}

TEST_F(NotionCommands, ALockedStoreAnswersAtOnceAndNoBrowserOpens) {
  const auto path = dir_ / "locked" / "events.db";
  {
    // The first cell creates the database with a keychain of its own and is closed at the end of
    // the block. The second cell opens the same path with a new, empty keychain, so the file is
    // there but its key is not.
    StoreCell first(path, std::make_shared<keys::MemoryKeychain>());
    ASSERT_TRUE(first.handle().ok());
  }
  ManagedState state;
  state.manage(Service::store,
               std::make_shared<StoreCell>(path, std::make_shared<keys::MemoryKeychain>()));
  state.manage(Service::connections, services_);
  // The fixture's own dispatcher works on a store that opens, so the locked one needs a separate
  // state and dispatcher with the command bodies installed again.
  Dispatcher dispatcher{app_, state, runtime_};
  install_builtin_bodies(dispatcher);
  install_command_bodies(dispatcher);
  for (const char* command : {"notion_connect", "notion_status", "notion_disconnect"}) {
    SCOPED_TRACE(command);
    Answer answer = call(dispatcher, command, Json::object());
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(
        answer.json_text(),
        R"("Quenmoor can't unlock your chats: its key is missing from this computer's keychain")");
  }
  // The refusal has to come before any outside step: no page was asked for and the fake server
  // received no request.
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(fake_.http().request_count(), 0u);
}

}  // namespace
}  // namespace qm::desktop::notion_commands_test

namespace qm::desktop::notion_commands_test {
namespace {

TEST_F(NotionCommands, ThisBuildsOwnNotionIsNotReadyWithNothingConnected) {
  // With no way to get a connection, status still answers rather than failing, and only "ready"
  // differs from the answer when nothing is connected.
  services_->notion_connection = nullptr;
  EXPECT_EQ(status_text(), R"({"account":null,"needs_reconnect":false,"off":[],"ready":false})");
}

}  // namespace
}  // namespace qm::desktop::notion_commands_test
