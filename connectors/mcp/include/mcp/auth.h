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
#include "base/result.h"
#include "mcp/error.h"
#include "mcp/records.h"
#include "router-client/http_client.h"

namespace qm::mcp::auth {

using Form = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxTokenReply = 1u << 20;

Form refresh_form(const Stored& stored);
Form code_form(std::string code, std::string redirect_uri, std::string verifier,
               std::string resource, const Client& client);

Result<Tokens, McpFailure> token_request(router::HttpClient& http, std::string_view endpoint,
                                         const Form& form, const CancellationToken& stop);

}  // namespace qm::mcp::auth
