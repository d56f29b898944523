// Finding a server's sign-in server from the server's address alone: an
// unauthenticated probe, the resource's metadata, then the sign-in
// server's own metadata (the OAuth document, the OpenID one as second
// choice). Every address it meets is checked before it is used or kept:
// https (plain http only to this computer) and on the connection's
// expected host, so a server or its metadata can never send a sign-in
// elsewhere. Metadata documents are bounded in size and nesting, and a
// redirect counts as no document. Blocking; changes nothing; holds no lock
// of the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "mcp/error.h"
#include "mcp/records.h"
#include "router-client/http_client.h"

namespace qm::mcp {

class McpConnection;

struct Discovery {
  std::string resource;  // the connection's address as it holds it
  AuthServer auth;
  std::optional<std::string> scope;
  bool operator==(const Discovery&) const = default;
};

// The largest metadata document read.
inline constexpr size_t kMaxMetadata = 1u << 20;

namespace discovery {

Result<Discovery, McpFailure> discover(McpConnection& connection, const CancellationToken& stop);

// One GET of a metadata document: its JSON for a 2xx reply, none for any
// other status (a redirect among them), whose body is not read.
Result<std::optional<Json>, McpFailure> fetch_metadata(router::HttpClient& http,
                                                       std::string_view address,
                                                       const CancellationToken& stop);

// The probe's JSON-RPC body.
Json probe_body();
// A metadata reply's body read as JSON (bounded nesting).
Result<Json, McpFailure> read_metadata(std::string_view body);

}  // namespace discovery

// The challenge's scope when it has one (even empty), else the text
// elements of `scopes_supported` joined with spaces, else none.
std::optional<std::string> choose_scope(const std::optional<std::string>& challenge_scope,
                                        const Json& resource_metadata);
// require_https, then the host must be exactly `expected_host`.
Result<url::Url, McpFailure> require_expected_host(std::string_view address,
                                                   std::string_view expected_host);
// A text member as a checked, serialised address; none when missing or not
// text.
Result<std::optional<std::string>, McpFailure> metadata_endpoint(const Json& metadata,
                                                                 std::string_view member,
                                                                 std::string_view expected_host);

}  // namespace qm::mcp
