// What a sign-in to an MCP server leaves behind, and the small checks of the
// addresses a sign-in contacts. The records are written compactly in member
// order and read strictly: a member given twice, text after the object, a
// wrong type or null where a value is required makes a record unreadable,
// and the reader's detail names the record. Pure functions and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "mcp/error.h"

namespace qm::mcp {

struct AuthServer {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::string> revocation_endpoint;
  bool iss_in_callback = false;
  bool operator==(const AuthServer&) const = default;
};

struct Client {
  std::string client_id;
  std::optional<std::string> client_secret;
  bool operator==(const Client&) const = default;
};

struct Stored {
  std::string resource;
  AuthServer auth;
  Client client;
  std::string refresh_token;
  bool operator==(const Stored&) const = default;
};

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 3600;
  bool operator==(const Tokens&) const = default;
};

// The largest record text read.
inline constexpr size_t kMaxRecordText = 1u << 20;

std::string write_stored(const Stored& stored);
std::string write_auth_server(const AuthServer& auth);
std::string write_client(const Client& client);
// The reader's detail ("missing field `x` in struct Stored", ...) on failure.
Result<Stored, std::string> read_stored(std::string_view text);
Result<AuthServer, std::string> read_auth_server(std::string_view text);
Result<Client, std::string> read_client(std::string_view text);
Result<Tokens, std::string> read_tokens(std::string_view text);

// The metadata address of `url` under /.well-known/ with `suffix`.
std::string well_known_url(const url::Url& url, std::string_view suffix);
// The parsed address when it is https, or plain http to this computer.
Result<url::Url, McpFailure> require_https(std::string_view address);
// One parameter of a WWW-Authenticate challenge.
std::optional<std::string> www_authenticate_param(std::string_view header, std::string_view name);
// Whether two addresses name the same resource.
bool same_url(std::string_view a, std::string_view b);
// The `error` member of an OAuth error reply, safe to put into a sentence.
std::string oauth_error_code(const Json& reply);
McpFailure open_browser_error(std::string_view reason);

}  // namespace qm::mcp
