/*
 * Finds out how to sign in to an MCP server from the OAuth metadata published for it. The discover
 * function probes the server, reads the resource's metadata, takes a sign-in server from it, reads
 * that server's metadata, and collects the endpoints and the scope. Addresses taken from replies
 * pass require_expected_host before they are used, and later steps rely on the checks made by
 * earlier ones. The first failure ends the run.
 */
#include "mcp/discovery.h"

#include "base/json_limits.h"
#include "connectors_common/http.h"
#include "mcp/client.h"
#include "mcp/connection.h"

namespace qm::mcp {

namespace {

constexpr const char* kSignInUnreachable = "could not reach the sign-in server";
constexpr const char* kNotJson = "the sign-in server's metadata is not JSON";
// Bounds the wait for a body that is thrown away; a larger value can delay discovery after the
// probe and after each refused metadata request.
constexpr std::chrono::milliseconds kDrainTime{250};

// A member's text; anything else counts as empty text.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A body nothing is taken from, read to its end when it comes at once, so
// the connection can serve the next request instead of a new handshake; a
// large or slow one is given up, and the connection with it.
void drain(router::HttpResponse& reply, const CancellationToken& stop) {
  (void)connectors::read_error_text(reply, kDrainTime, stop);
}

}  // namespace

// A scope from the challenge wins, even an empty one. Otherwise the strings in scopes_supported
// are joined with spaces and other elements are skipped: ["read", 5, "write"] gives "read write".
// A list without strings gives nullopt, not empty text.
std::optional<std::string> choose_scope(const std::optional<std::string>& challenge_scope,
                                        const Json& resource_metadata) {
  if (challenge_scope) return challenge_scope;
  if (!resource_metadata.is_object()) return std::nullopt;
  auto it = resource_metadata.find("scopes_supported");
  if (it == resource_metadata.end() || !it->is_array()) return std::nullopt;
  std::optional<std::string> out;
  for (const Json& element : *it) {
    if (!element.is_string()) continue;
    if (out)
      *out += " " + element.get<std::string>();
    else
      out = element.get<std::string>();
  }
  return out;
}

// Compares the parsed hostname exactly, so path and port may differ, but a subdomain of the
// expected host is refused. The scheme rules of require_https apply first.
Result<url::Url, McpFailure> require_expected_host(std::string_view address,
                                                   std::string_view expected_host) {
  auto parsed = require_https(address);
  if (!parsed) return Err(std::move(parsed).error());
  if (parsed->hostname() != expected_host) {
    return Err(McpFailure("the server sent Quenmoor to sign in somewhere other than " +
                          std::string(expected_host) + ", so it stopped"));
  }
  return std::move(*parsed);
}

// Keeps absent apart from unacceptable. A member that is missing or not a string gives an empty
// optional, and the caller decides whether it can do without; an address that fails the check is
// an error. The result is the parsed form of the address, not the text as sent.
Result<std::optional<std::string>, McpFailure> metadata_endpoint(const Json& metadata,
                                                                 std::string_view member,
                                                                 std::string_view expected_host) {
  if (!metadata.is_object()) return std::optional<std::string>();
  auto it = metadata.find(member);
  if (it == metadata.end() || !it->is_string()) return std::optional<std::string>();
  auto checked = require_expected_host(it->get_ref<const std::string&>(), expected_host);
  if (!checked) return Err(std::move(checked).error());
  return std::optional<std::string>(checked->href());
}

namespace discovery {

// The fixed id is enough because discover throws the body of the reply away and matches nothing to
// it.
Json probe_body() {
  return {{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", kProtocolVersion},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}}}};
}

Result<Json, McpFailure> read_metadata(std::string_view body) {
  auto parsed = parse_json_bounded(body);
  if (!parsed) return Err(McpFailure(kNotJson, {parsed.error().message}));
  return std::move(*parsed);
}

// Has three outcomes: a document, an empty optional when the status is outside 200 to 299, and an
// error when the request fails or the body cannot be used. The empty optional lets discover try
// another address. Only the scheme is checked here, so the caller must have checked the host.
Result<std::optional<Json>, McpFailure> fetch_metadata(router::HttpClient& http,
                                                       std::string_view address,
                                                       const CancellationToken& stop) {
  auto checked = require_https(address);
  if (!checked) return Err(std::move(checked).error());
  router::HttpRequest request;
  request.url = std::string(address);
  request.headers.push_back({"Accept", "application/json"});
  auto sent = http.send(request, stop);
  if (!sent) {
    McpFailure failure(kSignInUnreachable, {sent.error().text()});
    // Carried over so that callers can tell a stopped request from an unreachable server.
    failure.cancelled = sent.error().cancelled;
    return Err(std::move(failure));
  }
  router::HttpResponse& reply = **sent;
  const int status = reply.status();
  if (status < 200 || status > 299) {
    drain(reply, stop);
    return std::optional<Json>();
  }
  // This is the failure given to read_limited_body for a body over the limit. Its too_large flag
  // selects the message below: an oversized document is reported like one that is not JSON, other
  // read errors as an unreachable server.
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the metadata is larger than " + router::size_text(kMaxMetadata);
  auto body = connectors::read_limited_body(reply, kMaxMetadata, too_large, stop);
  if (!body) {
    McpFailure failure(body.error().too_large ? kNotJson : kSignInUnreachable,
                       {body.error().text()});
    failure.cancelled = body.error().cancelled;
    return Err(std::move(failure));
  }
  auto json = read_metadata(*body);
  if (!json) return Err(std::move(json).error());
  return std::optional<Json>(std::move(*json));
}

Result<Discovery, McpFailure> discover(McpConnection& connection, const CancellationToken& stop) {
  const std::string& expected = connection.sign_in_host();
  router::HttpClient& http = connection.http();

  // 1. The server's own address.
  auto target = require_expected_host(connection.url(), expected);
  if (!target) return Err(std::move(target).error());

  // 2. The probe: only its challenge header counts.
  std::optional<std::string> challenge;
  {
    router::HttpRequest probe;
    probe.url = connection.url();
    probe.method = router::HttpMethod::post;
    probe.headers.push_back({"Accept", "application/json, text/event-stream"});
    probe.headers.push_back({"Content-Type", "application/json"});
    probe.body = probe_body().dump();
    auto sent = http.send(probe, stop);
    if (!sent) {
      McpFailure failure("could not reach the server", {sent.error().text()});
      failure.cancelled = sent.error().cancelled;
      return Err(std::move(failure));
    }
    // The status is not looked at. A reply without the header is no error either, since step 3 can
    // fall back to the well-known address.
    if (const std::string* header = (*sent)->headers().first("WWW-Authenticate")) {
      // A header that fails this check is treated as if it had not been sent.
      if (visible_ascii(*header, true)) challenge = *header;
    }
    drain(**sent, stop);
  }

  // 3. and 4. The resource's metadata.
  std::optional<std::string> metadata_address;
  if (challenge) metadata_address = www_authenticate_param(*challenge, "resource_metadata");
  // Without an address in the challenge, a server path of /mcp leads to
  // /.well-known/oauth-protected-resource/mcp on the same host.
  if (!metadata_address) metadata_address = well_known_url(*target, "oauth-protected-resource");
  // The address may come from the server's own header, so its host is checked before anything is
  // requested from it.
  auto metadata_url = require_expected_host(*metadata_address, expected);
  if (!metadata_url) return Err(std::move(metadata_url).error());
  auto resource_doc = fetch_metadata(http, *metadata_address, stop);
  if (!resource_doc) return Err(std::move(resource_doc).error());
  if (!*resource_doc) return Err(McpFailure("the server publishes no sign-in metadata"));
  const Json& resource_metadata = **resource_doc;
  // Empty text, which text_member gives for a document that is not an object or has no resource,
  // cannot match the server's address. Past this check resource_metadata is therefore an object.
  if (!same_url(text_member(resource_metadata, "resource"), connection.url())) {
    return Err(
        McpFailure("the server's sign-in metadata is for another address, so Quenmoor stopped"));
  }

  // 5. The sign-in server: the first one named, kept as written.
  std::string issuer;
  {
    auto servers = resource_metadata.find("authorization_servers");
    if (servers == resource_metadata.end() || !servers->is_array() || servers->empty() ||
        !servers->front().is_string()) {
      return Err(McpFailure("the server names no sign-in server"));
    }
    issuer = servers->front().get<std::string>();
  }
  // The parsed copy serves only to build the metadata addresses. The text as written goes on to
  // the issuer comparison and into the result.
  auto issuer_url = require_expected_host(issuer, expected);
  if (!issuer_url) return Err(std::move(issuer_url).error());

  // 6. Its metadata: the OAuth document, else the OpenID one.
  std::optional<Json> auth_metadata;
  // The second suffix is tried only when the first gets a status outside 2xx. A failed request or
  // a body that is not JSON ends discovery instead of moving on.
  for (const char* suffix : {"oauth-authorization-server", "openid-configuration"}) {
    auto doc = fetch_metadata(http, well_known_url(*issuer_url, suffix), stop);
    if (!doc) return Err(std::move(doc).error());
    if (*doc) {
      auth_metadata = std::move(**doc);
      break;
    }
  }
  if (!auth_metadata) return Err(McpFailure("the sign-in server publishes no metadata"));
  const Json& meta = *auth_metadata;

  // 7. and 8.
  if (!same_url(text_member(meta, "issuer"), issuer)) {
    return Err(
        McpFailure("the sign-in server's metadata names another issuer, so Quenmoor stopped"));
  }
  // A missing or malformed list counts as no support, and the match is case-sensitive. Since only
  // an object can set this flag, the lookups in meta below can rely on having one.
  bool s256 = false;
  if (meta.is_object()) {
    auto methods = meta.find("code_challenge_methods_supported");
    if (methods != meta.end() && methods->is_array()) {
      for (const Json& m : *methods)
        s256 = s256 || (m.is_string() && m.get<std::string>() == "S256");
    }
  }
  if (!s256) {
    return Err(
        McpFailure("the sign-in server does not offer PKCE (S256), so Quenmoor will not use it"));
  }

  // 9. The endpoints, each checked.
  Discovery out;
  out.resource = connection.url();
  out.auth.issuer = issuer;
  auto authorization = metadata_endpoint(meta, "authorization_endpoint", expected);
  if (!authorization) return Err(std::move(authorization).error());
  if (!*authorization) return Err(McpFailure("the sign-in server has no authorization endpoint"));
  out.auth.authorization_endpoint = std::move(**authorization);
  auto token = metadata_endpoint(meta, "token_endpoint", expected);
  if (!token) return Err(std::move(token).error());
  if (!*token) return Err(McpFailure("the sign-in server has no token endpoint"));
  out.auth.token_endpoint = std::move(**token);
  // Registration and revocation may be absent, and the result then holds an empty optional. If
  // present, they must pass the same host check as the required endpoints, or discovery fails.
  auto registration = metadata_endpoint(meta, "registration_endpoint", expected);
  if (!registration) return Err(std::move(registration).error());
  out.auth.registration_endpoint = std::move(*registration);
  auto revocation = metadata_endpoint(meta, "revocation_endpoint", expected);
  if (!revocation) return Err(std::move(revocation).error());
  out.auth.revocation_endpoint = std::move(*revocation);

  // 10. and 11.
  auto iss = meta.find("authorization_response_iss_parameter_supported");
  // Only a JSON true counts; a missing member or the string "true" reads as false.
  out.auth.iss_in_callback = iss != meta.end() && iss->is_boolean() && iss->get<bool>();
  std::optional<std::string> challenge_scope;
  if (challenge) challenge_scope = www_authenticate_param(*challenge, "scope");
  out.scope = choose_scope(challenge_scope, resource_metadata);
  return out;
}

}  // namespace discovery
}  // namespace qm::mcp
