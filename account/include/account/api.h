// The account service's HTTPS interface as the account commands reach it:
// the request address under the configured base, the request with its
// client, digest and type headers, and the error a refused reply stands
// for. The exchange itself, with its token and its one repeat, is
// AccountService::call_api. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/error.h"
#include "base/result.h"
#include "router-client/http_client.h"

namespace qm::account {

// The longest successful reply read; more is a reply this version can't read.
inline constexpr size_t kMaxApiReply = 8u << 20;

// The base address, trimmed, with each segment appended as one
// percent-encoded path segment ("." and ".." left out, an empty one kept as
// an empty piece), its query and fragment kept behind the path; not_configured
// when the base does not parse or cannot take a path.
Result<std::string, AccountError> api_url(std::string_view base,
                                          const std::vector<std::string>& segments);

// The request with x-quenmoor-client, x-amz-content-sha256 of the body (of
// no bytes without one) and, with a body, Content-Type application/json.
router::HttpRequest api_request(router::HttpMethod method, std::string url,
                                const std::optional<std::string>& body);

// The most characters of the service's own message that are shown.
inline constexpr size_t kMaxShownServiceMessage = 300;

// The service's message as the screen may show it: visible text only, white
// space runs as one space, at most kMaxShownServiceMessage characters (the
// last an ellipsis when cut).
std::string shown_service_message(std::string_view message);

// The error of a refused reply: the body's code and its message as shown
// (above) when it reads as the service's error body and the message keeps
// some text, else the status's code with "Quenmoor's servers returned an
// error (<status>)."
AccountError api_error_from_reply(int status, std::string_view body);

// A value that cannot name a member, invitation or organisation as a path
// segment: empty, "." or "..".
bool unusable_segment(std::string_view segment);
// bad_request "That name can't be used to find a member, invite or organisation."
AccountError unusable_segment_error();

}  // namespace qm::account
