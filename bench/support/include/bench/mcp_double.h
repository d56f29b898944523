// The MCP benchmarks' harness (only they link the MCP connector, so only
// they include this): the scripted server, the connection to it over an
// in-memory keychain and a client trusting the fakes' authority that
// follows no redirect, as the desktop's own; and a libcurl handle trusting
// the same authority, keeping what it reads, for the floor each is held to.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "connectors_common/http.h"
#include "fake_mcp/fake_mcp.h"
#include "keys/keychain.h"
#include "keys/split_secret.h"
#include "mcp/connection.h"

namespace qm::bench {

struct McpDouble {
  testing::FakeMcp fake;
  mcp::McpServerDef def = mcp::built_in_notion_definition();
  std::shared_ptr<keys::MemoryKeychain> keychain = std::make_shared<keys::MemoryKeychain>();
  std::shared_ptr<mcp::McpConnection> connection;

  // Points the definition at the server and makes the connection; what the
  // server publishes and the keychain holds is set before.
  void connect() {
    def.endpoint = fake.endpoint();
    mcp::McpConnection::Parts parts;
    parts.def = &def;
    parts.endpoint = def.endpoint;
    connectors::ConnectorTrust trust{fake.http().ca_pem(), {}};
    auto settings = connectors::api_client_settings(trust);
    settings.max_redirects = 0;
    parts.http = std::make_shared<router::HttpClient>(settings);
    parts.keychain = std::make_shared<keys::KeychainSecretStore>(*keychain, mcp::kKeychainService);
    connection = std::make_shared<mcp::McpConnection>(std::move(parts));
  }
};

inline size_t keep_curl_reply(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A bare handle trusting the server's authority, appending what it reads
// to the string given as CURLOPT_WRITEDATA.
inline CURL* curl_trusting(testing::FakeMcp& fake) {
  CURL* easy = curl_easy_init();
  curl_blob roots{const_cast<char*>(fake.http().ca_pem().data()), fake.http().ca_pem().size(),
                  CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_curl_reply);
  return easy;
}

}  // namespace qm::bench
