// Google's token endpoint: its reply read strictly, its refusals worded,
// and the one exchange through which the sign-in redeems a code and the
// refresh a refresh token. Any thread; the exchange blocks the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/url.h"
#include "connectors_common/token_reply.h"
#include "connectors_google/client_config.h"
#include "connectors_google/errors.h"
#include "router-client/http_client.h"

namespace qm::connectors::google {

using connectors::from_http_failure;
using connectors::kInvalidTokenResponse;
using connectors::kMaxTokenReply;
using connectors::read_token_refusal;
using connectors::TokenRefusal;
// Google's reply has no id_token: it is never read.
using TokenResponse = connectors::TokenReply;

// The shared strict reader (connectors_common/token_reply.h), without an
// id_token.
Result<TokenResponse, std::string> read_token_response(std::string_view body);

// "Google rejected the stored credentials (...) — disconnect and reconnect"
// for `invalid_grant`, else "Google token endpoint returned <status>: ...".
GoogleError token_refusal_error(int status, const TokenRefusal& refusal);

// POSTs the form to the token endpoint through the shared API client: the
// reply, the refusal's sentence, "invalid token response", or the HTTP
// client's own failure. One attempt; nothing is retried.
Result<TokenResponse, GoogleError> token_request(const GoogleHosts& hosts,
                                                 const url::FormPairs& form,
                                                 const CancellationToken& stop = {});

}  // namespace qm::connectors::google
