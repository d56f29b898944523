// The token endpoint's exchange: one form POST without an Authorization
// header (the client names itself in the form), its answer read as Tokens.
// No form value and no token ever reaches a sentence: only the status and
// the filtered OAuth error code. Blocking; the wait wakes on the token.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_common/loopback.h"
#include "mcp/error.h"
#include "mcp/records.h"
#include "router-client/http_client.h"

namespace qm::mcp::auth {

using Form = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxTokenReply = 1u << 20;

Form refresh_form(const Stored& stored);
Form code_form(std::string code, std::string redirect_uri, std::string verifier,
               std::string resource, const Client& client);

// The form that revokes a stored sign-in's refresh token.
Form revocation_form(const Stored& stored);

// The largest registration reply read.
inline constexpr size_t kMaxRegistrationReply = 1u << 20;

// The registration request's JSON body.
Json registration_body(const std::string& redirect_uri);
// A successful registration reply read as the client it names.
Result<Client, McpFailure> read_registration(std::string_view body);
// Registers this app as a public client at `endpoint`.
Result<Client, McpFailure> register_client(router::HttpClient& http, std::string_view endpoint,
                                           const std::string& redirect_uri,
                                           const CancellationToken& stop);

// The authorization endpoint with the request's pairs after its own query.
std::string authorization_url(const AuthServer& auth, const std::string& client_id,
                              const std::string& redirect_uri, const std::string& challenge,
                              const std::string& state, const std::string& resource,
                              const std::optional<std::string>& scope);

// The browser's redirect: its code with the browser's connection still
// open (for the sign-in to answer once it knows how it ended), or the
// sign-in's error once the browser has been answered.
struct Callback {
  std::string code;
  connectors::PendingRedirect pending;
};
Result<Callback, McpFailure> callback_page(connectors::Loopback loopback, const std::string& state,
                                           const AuthServer& auth, const std::string& display_name,
                                           const CancellationToken& stop);

// One POST of the revocation form to the stored revocation endpoint when
// there is one and it passes require_https; its outcome is ignored.
void revoke_refresh_token(router::HttpClient& http, const Stored& stored,
                          const CancellationToken& stop);

Result<Tokens, McpFailure> token_request(router::HttpClient& http, std::string_view endpoint,
                                         const Form& form, const CancellationToken& stop);

}  // namespace qm::mcp::auth
