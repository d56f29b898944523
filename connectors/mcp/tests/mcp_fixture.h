// What the MCP tests share: a client trusting the fakes' authority, a
// definition pinned to the double's schemas, a stored sign-in whose token
// endpoint is the double's, and a connection over an in-memory keychain.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "connectors_common/http.h"
#include "fake_http/fake_http.h"
#include "fake_mcp/fake_mcp.h"
#include "keys/keychain.h"
#include "keys/split_secret.h"
#include "mcp/connection.h"
#include "mcp/definition.h"
#include "mcp/records.h"

namespace qm::mcp::fixture {

inline std::shared_ptr<router::HttpClient> fake_client(
    std::chrono::milliseconds total = std::chrono::seconds(20)) {
  // The fakes' certificates are signed by their own authority, so without it here the TLS
  // handshake would fail.
  connectors::ConnectorTrust trust{qm::testing::shared_test_certificates().ca_pem, {}};
  router::HttpSettings settings = connectors::api_client_settings(trust, total);
  // A redirect then comes back as a plain reply, which the 302 case of the hostile tests relies
  // on.
  settings.max_redirects = 0;
  return std::make_shared<router::HttpClient>(settings);
}

inline Json search_schema() {
  return Json::parse(
      R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})");
}
inline Json fetch_schema() {
  return Json::parse(R"({"type":"object","properties":{"id":{"type":"string"}}})");
}

// The double's listing of the two pinned tools (and one more that is not ours).
inline std::vector<Json> listed_tools() {
  return {{{"name", "notion-search"}, {"inputSchema", search_schema()}},
          {{"name", "notion-fetch"}, {"inputSchema", fetch_schema()}},
          {{"name", "notion-other"}, {"inputSchema", Json::object()}}};
}

inline McpServerDef pinned_def(const std::string& endpoint) {
  McpServerDef def = built_in_notion_definition();
  def.endpoint = endpoint;
  // The keys are the server's names, and the schemas come from the same functions as
  // listed_tools(), so an unchanged listing compares as PinStatus::same.
  def.pinned_catalogue = Json{{"notion-search", {{"inputSchema", search_schema()}}},
                              {"notion-fetch", {{"inputSchema", fetch_schema()}}}}
                             .dump();
  return def;
}

inline Stored stored_for(qm::testing::FakeMcp& fake, std::string refresh = "refresh-0") {
  Stored s;
  s.resource = fake.endpoint();
  s.auth.issuer = fake.http().base_url();
  s.auth.authorization_endpoint = fake.http().base_url() + "/authorize";
  s.auth.token_endpoint = fake.token_endpoint();
  s.client.client_id = "client-1";
  s.refresh_token = std::move(refresh);
  return s;
}

// Time that moves only through advance(). The function from fn() shares the time point by pointer,
// so a connection made earlier sees each later advance and can outlive the clock object.
struct TestClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
  std::function<Clock::time_point()> fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(std::chrono::seconds s) const { *now += s; }
};

// One server, its connection and its keychain.
struct World {
  qm::testing::FakeMcp fake;
  McpServerDef def;
  std::shared_ptr<keys::MemoryKeychain> keychain = std::make_shared<keys::MemoryKeychain>();
  // The store is built on *keychain, so the keychain has to be declared, and so made, before it.
  std::shared_ptr<keys::KeychainSecretStore> secrets =
      std::make_shared<keys::KeychainSecretStore>(*keychain, kKeychainService);
  TestClock clock;
  std::shared_ptr<McpConnection> connection;

  explicit World(std::chrono::milliseconds total = std::chrono::seconds(20), bool stored = true) {
    def = pinned_def(fake.endpoint());
    fake.set_tools(listed_tools());
    fake.set_tool_result("notion-search",
                         Json{{"content", {{{"type", "text"}, {"text", "found it"}}}}});
    // Without a stored sign-in the keychain stays empty and kept() gives nothing.
    if (stored) store(stored_for(fake));
    McpConnection::Parts parts;
    // The connection gets the address of this World's def, so a World must not be copied or moved.
    // def is declared before connection and therefore destroyed after it.
    parts.def = &def;
    parts.endpoint = def.endpoint;
    parts.http = fake_client(total);
    parts.keychain = secrets;
    parts.now = clock.fn();
    connection = std::make_shared<McpConnection>(std::move(parts));
  }
  void store(const Stored& s) { (void)keychain->set(kKeychainService, "notion", write_stored(s)); }
  // Reads the keychain directly, past the connection. An entry that is missing and one that does
  // not parse both give nullopt.
  std::optional<Stored> kept() {
    auto text = keychain->get(kKeychainService, "notion");
    if (!text.ok() || !*text) return std::nullopt;
    auto read = read_stored(**text);
    if (!read) return std::nullopt;
    return *read;
  }
  // Takes the session lock for this one connect and lets it go on return, so the caller must not
  // hold a guard at the time.
  Result<void, McpFailure> connect() {
    auto guard = connection->lock_session({});
    return connection->connect(*guard, {});
  }
};

}  // namespace qm::mcp::fixture
