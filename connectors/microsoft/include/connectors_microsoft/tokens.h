// Microsoft's token endpoint and what names an account: the refusal table
// that turns the identity platform's refusals into sentences, the token
// reply (with its id_token) and the one exchange through which the sign-in
// redeems a code and the refresh a refresh token, and the claims of an
// id_token with the account id and address made of them. Any thread; the
// exchange blocks the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "connectors_common/token_reply.h"
#include "connectors_microsoft/app.h"

namespace qm::connectors::microsoft {

// The scopes of a sign-in and of every refresh, in this order.
inline constexpr const char* kScopes[] = {
    "openid",         "profile",   "offline_access",      "User.Read",
    "Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite", "MailboxSettings.Read"};
// The eight joined by single spaces.
std::string scope_text();

// The sentence for a refusal of the identity platform, or none.
std::optional<std::string> aadsts_message(std::string_view error, std::string_view description);
// The text before the first line feed (without a CR right before it),
// trimmed of Unicode white space.
std::string description_first_line(std::string_view description);

using TokenResponse = connectors::TokenReply;  // with id_token

// A refusal as the user reads it: the table's sentence, the rejected
// credentials of `invalid_grant`, or the endpoint's status and code.
MicrosoftError token_refusal_error(int status, const connectors::TokenRefusal& refusal);

// POSTs the form to the app's token endpoint: the reply, the refusal's
// sentence, "invalid token response", or the HTTP client's own failure.
Result<TokenResponse, MicrosoftError> token_request(const MicrosoftApp& app,
                                                    const url::FormPairs& form,
                                                    const CancellationToken& stop = {});

struct IdClaims {
  std::optional<std::string> preferred_username;
  std::optional<std::string> oid;
  std::optional<std::string> tid;
  bool operator==(const IdClaims&) const = default;
};

// The most of an id_token that is read.
inline constexpr size_t kMaxIdToken = 64 * 1024;

// The payload's three claims. Neither the signature nor any other claim is
// looked at: the token came straight from the token endpoint over TLS.
Result<IdClaims, MicrosoftError> microsoft_id_claims(std::string_view id_token);
// The object id (the claims', else the profile's `id`), a point and the
// tenant id, ASCII letters lower-cased.
Result<std::string, MicrosoftError> account_key(const IdClaims& claims, const Json& profile);
// The profile's `mail`, else its `userPrincipalName`, else the claims'
// `preferred_username`: the first not blank, trimmed.
Result<std::string, MicrosoftError> account_address(const IdClaims& claims, const Json& profile);

}  // namespace qm::connectors::microsoft
