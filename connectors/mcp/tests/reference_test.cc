// The client against a real MCP server nobody here wrote: the protocol's own
// SDK (testing/mcp_reference), in its JSON and its event-stream reply modes,
// with the refresh against the double's token endpoint.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/discovery.h"
#include "mcp/tool.h"
#include "mcp_fixture.h"
#include "sign_in_fixture.h"

extern char** environ;

namespace qm::mcp::reference_test {
namespace {

namespace fs = std::filesystem;

// A schema with one required string member, written as the server lists it. The pin compares it
// with the listing, so additionalProperties and $schema have to be here too.
Json reference_schema(const char* member) {
  return {{"type", "object"},
          {"properties", {{member, {{"type", "string"}}}}},
          {"required", {member}},
          {"additionalProperties", false},
          {"$schema", "http://json-schema.org/draft-07/schema#"}};
}

McpServerDef reference_def(const std::string& endpoint) {
  McpServerDef def;
  def.id = "reference";
  def.display_name = "Reference";
  def.endpoint = endpoint;
  def.expected_host = "127.0.0.1";
  def.content_kind = "reference";
  // Each tool has two names: ref_echo is ours, used in tool_status and in the wrapper's tag, and
  // echo is the server's, the key in the catalogue below.
  def.tools = {{"ref_echo", "echo", {0}, "Echo.", {}, {}, true, false},
               {"ref_fail", "fail", {0}, "Fail.", {}, {}, true, false}};
  def.pinned_catalogue = Json{{"echo", {{"inputSchema", reference_schema("text")}}},
                              {"fail", {{"inputSchema", reference_schema("reason")}}}}
                             .dump();
  return def;
}

// The SDK's server in a process of its own, ended by its pid.
class ReferenceServer {
 public:
  // Starts node and waits for the port it prints. A failure is kept in problem_ instead of being
  // thrown, so callers have to look at problem() before they use endpoint(), which would otherwise
  // give port 0.
  ReferenceServer(const std::string& token, const std::string& mode,
                  const std::string& unknown_session = "404") {
    const char* source = std::getenv("QM_SOURCE_DIR");
    dir_ = fs::path(source ? source : ".") / "testing" / "mcp_reference";
    if (!fs::exists(dir_ / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      problem_ = "the reference server's packages are not installed (scripts/setup)";
      return;
    }
    // The process id and the mode keep test programs that run at the same time out of each other's
    // files.
    temp_ = fs::temp_directory_path() / ("qm-mcp-ref-" + std::to_string(::getpid()) + "-" + mode);
    fs::create_directories(temp_);
    const auto& certs = qm::testing::shared_test_certificates();
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before node starts and reads it.
    std::ofstream(temp_ / "cert.pem") << certs.server_cert_pem;
    std::ofstream(temp_ / "key.pem") << certs.server_key_pem;
    int out[2];
    if (::pipe(out) != 0) {
      problem_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child closes the read end,
    // which is the parent's.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The script is named without a directory, so node has to start in dir_ to find it.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    const std::string cert = (temp_ / "cert.pem").string(), key = (temp_ / "key.pem").string();
    std::vector<std::string> args = {"node", "server.mjs", cert, key, token, mode, unknown_session};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Returns an error number instead of setting errno; 0 means started.
    const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      // After a failed spawn the value of pid_ is unspecified, so it is set back for the
      // destructor's check.
      pid_ = -1;
      problem_ = "node could not be started";
      return;
    }
    std::string line;
    pollfd watch{out[0], POLLIN, 0};
    // Reads until a whole line is there, since a port can arrive in pieces. The 30 seconds are for
    // each wait, not for the loop. The parent has closed its write end, so if node dies, read
    // returns 0 and the loop ends at once.
    while (line.find('\n') == std::string::npos && ::poll(&watch, 1, 30000) > 0) {
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) {
      problem_ = "the reference server did not say its port";
      return;
    }
    port_ = std::stoi(line);
  }
  ~ReferenceServer() {
    // The check matters: kill with -1 would signal every process this user may signal. The wait
    // after it collects the child, so the server has ended before its files are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!temp_.empty()) fs::remove_all(temp_);
  }
  const std::string& problem() const { return problem_; }
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Ends every session of the server, as a restart would.
  bool forget_sessions(const std::string& token) const {
    router::HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port_) + "/forget";
    request.method = router::HttpMethod::post;
    request.headers.push_back({"Authorization", "Bearer " + token});
    auto reply = fixture::fake_client()->send(request, {});
    // Only 204 counts as done, so a refused token or a wrong path gives false.
    return reply.ok() && (*reply)->status() == 204;
  }

 private:
  fs::path dir_, temp_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string problem_;
};

struct ReferenceWorld {
  qm::testing::FakeMcp tokens;  // only its token endpoint is used
  // Started with "access-1", the token the double gives out on a refresh, so a connection that
  // refreshes there is accepted here.
  ReferenceServer server;
  McpServerDef def;
  std::shared_ptr<keys::MemoryKeychain> keychain = std::make_shared<keys::MemoryKeychain>();
  std::shared_ptr<McpConnection> connection;

  explicit ReferenceWorld(const std::string& mode, const std::string& unknown_session = "404")
      : server("access-1", mode, unknown_session) {
    // Leaves connection null, so a test has to check server.problem() before it uses the
    // connection.
    if (!server.problem().empty()) return;
    def = reference_def(server.endpoint());
    (void)keychain->set(kKeychainService, "reference", write_stored(fixture::stored_for(tokens)));
    McpConnection::Parts parts;
    parts.def = &def;
    parts.endpoint = def.endpoint;
    parts.http = fixture::fake_client();
    parts.keychain = std::make_shared<keys::KeychainSecretStore>(*keychain, kKeychainService);
    connection = std::make_shared<McpConnection>(std::move(parts));
  }
};

// The parameter is the server's reply mode, "json" or "sse", so each TEST_P runs once for both.
class McpReference : public ::testing::TestWithParam<const char*> {};

TEST_P(McpReference, HandshakeListAndCalls) {
  ReferenceWorld w(GetParam());
  if (!w.server.problem().empty()) {
    GTEST_FAIL() << w.server.problem();
  }
  {
    auto guard = w.connection->lock_session({});
    // A token the server does not take: refused, then refreshed.
    guard->session().access_token = "wrong";
    // An hour ahead, so the wrong token does not look expired. The client has to send it, be
    // refused, and only then refresh.
    guard->session().expires_at = Clock::now() + std::chrono::hours(1);
    auto connected = w.connection->connect(*guard, {});
    ASSERT_TRUE(connected.ok()) << connected.error().text();
    ASSERT_TRUE(guard->session().client);
    EXPECT_TRUE(guard->session().client->session_id);
    EXPECT_EQ(guard->session().client->protocol_version, "2025-06-18");
    EXPECT_EQ(guard->session().tool_status,
              (PinMap{{"ref_echo", PinStatus::same}, {"ref_fail", PinStatus::same}}));
  }
  // Exactly one refresh: the refusal led to one new token and not to a series of tries.
  EXPECT_EQ(w.tokens.count("token"), 1u);

  auto echoed = call_tool(*w.connection, w.def.tools[0], {{"text", "hi"}}, {});
  ASSERT_TRUE(echoed.ok()) << echoed.error().text();
  EXPECT_TRUE(echoed->ok);
  EXPECT_EQ(echoed->content["text"],
            "<untrusted-reference tool=\"ref_echo\">\necho: hi\n</untrusted-reference>");
  // The call and the tool have separate outcomes. Here the call goes through, so failed.ok() is
  // true, while the tool reports an error, so failed->ok is false and its text is under "error".
  auto failed = call_tool(*w.connection, w.def.tools[1], {{"reason", "r"}}, {});
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  EXPECT_FALSE(failed->ok);
  EXPECT_NE(failed->content["error"].get<std::string>().find("failed: r"), std::string::npos);
}

// A server that forgot the session answers it with 400, as the SDK's example
// servers do: the call starts a new session and goes through.
TEST_P(McpReference, AForgottenSessionRefusedWith400IsReplaced) {
  ReferenceWorld w(GetParam(), "400");
  if (!w.server.problem().empty()) {
    GTEST_FAIL() << w.server.problem();
  }
  auto first = call_tool(*w.connection, w.def.tools[0], {{"text", "one"}}, {});
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::optional<std::string> old_session;
  {
    // The inner block lets the lock go before the sessions are dropped and the next call needs the
    // connection.
    auto guard = w.connection->lock_session({});
    ASSERT_TRUE(guard->session().client);
    old_session = guard->session().client->session_id;
  }
  ASSERT_TRUE(old_session);
  ASSERT_TRUE(w.server.forget_sessions("access-1"));
  // The client still holds the old session id and learns of the loss only from the 400 to this
  // call, which has to succeed all the same.
  auto second = call_tool(*w.connection, w.def.tools[0], {{"text", "two"}}, {});
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->content["text"],
            "<untrusted-reference tool=\"ref_echo\">\necho: two\n</untrusted-reference>");
  auto guard = w.connection->lock_session({});
  ASSERT_TRUE(guard->session().client);
  // A different id shows that a new session was made, not that the old one was still known.
  EXPECT_NE(guard->session().client->session_id, old_session);
}

TEST_P(McpReference, AWrongTokenIsUnauthorized) {
  ReferenceServer server("the-right-one", GetParam());
  if (!server.problem().empty()) {
    GTEST_FAIL() << server.problem();
  }
  // A bare client without a connection around it, so no refresh steps in and the refusal itself
  // can be seen.
  McpClient client;
  client.url = server.endpoint();
  client.access_token = "wrong";
  client.http = fixture::fake_client();
  auto reply = client.request("initialize", Json::object(), {});
  ASSERT_FALSE(reply.ok());
  ASSERT_TRUE(reply.error().mcp);
  EXPECT_EQ(reply.error().mcp->kind, McpError::Kind::unauthorized);
  // The header is passed on as it came; taking it apart is left to www_authenticate_param.
  EXPECT_EQ(reply.error().mcp->www_authenticate, "Bearer error=\"invalid_token\"");
}

INSTANTIATE_TEST_SUITE_P(Modes, McpReference, ::testing::Values("json", "sse"));

// Discovery, registration, the PKCE authorization, the code exchange and the
// first connect against the SDK's own sign-in server.
TEST(McpReferenceSignIn, SignsInAndConnects) {
  ReferenceServer server("unused", "signin");
  if (!server.problem().empty()) {
    GTEST_FAIL() << server.problem();
  }
  McpServerDef def;
  def.id = "reference";
  def.display_name = "Reference";
  def.endpoint = server.endpoint();
  def.expected_host = "127.0.0.1";
  def.probe_tool = "get-self";
  auto keychain = std::make_shared<keys::MemoryKeychain>();
  auto secrets = std::make_shared<keys::KeychainSecretStore>(*keychain, kKeychainService);
  McpConnection::Parts parts;
  parts.def = &def;
  parts.endpoint = def.endpoint;
  parts.http = fixture::fake_client();
  parts.keychain = secrets;
  McpConnection connection(std::move(parts));

  // Run once by itself to check what it finds; sign_in below then starts from the same connection.
  auto found = discovery::discover(connection, {});
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->scope, "mcp:tools");
  EXPECT_TRUE(found->auth.registration_endpoint);

  Runtime runtime;
  const fs::path dir =
      fs::temp_directory_path() / ("qm-mcp-ref-sign-in-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same id would bring an old store with it.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = store::Store::open(dir / "store.db", sign_in_fixture::sign_in_key());
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<store::Store> db = *opened;
  // Outside the callback, because the future from std::async waits in its destructor: a local one
  // would hold the callback until the page was done.
  std::future<qm::testing::OpenedPage> page;
  SignInContext context{runtime,
                        [&](const std::string& url) -> Result<void, std::string> {
                          // The page loads on its own thread, so the callback returns at once and
                          // sign_in can go on meanwhile. url is captured by value because the
                          // thread can outlast the reference.
                          page = std::async(std::launch::async, [url] {
                            return qm::testing::open_in_test_browser(
                                url, qm::testing::shared_test_certificates().ca_pem);
                          });
                          return {};
                        },
                        db};
  auto account = connection.sign_in(context, {});
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(account->email, "Reference Workspace");
  EXPECT_EQ(account->scopes, std::vector<std::string>{"mcp:tools"});
  // Not valid if sign_in did not call the callback, and get() on such a future is undefined.
  ASSERT_TRUE(page.valid());
  const auto shown = page.get();
  EXPECT_EQ(shown.status, 200) << shown.error;
  auto kept = stored::load(*secrets, "reference");
  // load can succeed and still hold nothing, so both levels are checked before the record is used.
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_FALSE((*kept)->refresh_token.empty());
  db.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::mcp::reference_test
