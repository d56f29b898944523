// The request layer every call of the Microsoft connector to Microsoft
// Graph goes through. It keeps requests on Graph (an address that does not
// begin with the service root and "/" is refused before any token is
// fetched), attaches the account's access token, sends a request once more
// with a fresh token when Graph refuses the token (401) and for no other
// reason (a 429 or a 503 reaches the caller at once), turns a failed reply
// into one sentence from Graph's error body, reads JSON replies under a
// size cap, downloads a body within a byte limit, and reads the items of a
// `$batch` reply.
//
// A GraphClient is immutable and may be used from any number of threads at
// once; each call blocks the calling thread and takes no lock of its own.
// Nothing it writes to an error holds a token. None of it throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "connectors_common/error.h"
#include "connectors_common/http.h"
#include "router-client/http_client.h"

namespace qm::connectors::microsoft {

using MicrosoftError = connectors::ConnectorError;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kOutsideGraph = "refused a Microsoft Graph request outside Graph";
inline constexpr const char* kInvalidGraphResponse = "invalid Microsoft Graph response";
// Message bodies as plain text, and item ids that survive a move.
inline constexpr const char* kMailPrefer =
    "outlook.body-content-type=\"text\", IdType=\"ImmutableId\"";
// The most of a JSON reply that is read.
inline constexpr size_t kMaxGraphReply = 16u << 20;
// The most characters of Graph's error detail put into a sentence.
inline constexpr size_t kGraphErrorChars = 300;
// The limit of an attachment download.
inline constexpr size_t kAttachmentLimit = 20971520;

// The account's access token (the cache's, else a refreshed one).
using GraphTokens = std::function<Result<std::string, MicrosoftError>(
    std::string_view account_id, const CancellationToken& stop)>;

// A request complete but for its authorisation, made for one attempt; it
// gives the same request each time, or why the request cannot be sent.
using GraphRequestStep =
    std::function<Result<router::HttpRequest, MicrosoftError>(const std::string& address)>;

// What a send came to, and whether the request may have reached Graph:
// only then can a write have happened though no readable answer says so.
struct GraphSent {
  Result<std::unique_ptr<router::HttpResponse>, MicrosoftError> reply;
  bool may_have_gone_out = false;
};

// A JSON call's value, and whether its request may have had its effect
// although the call failed (a lost or unreadable answer, a 5xx).
struct GraphOutcome {
  Result<Json, MicrosoftError> result;
  bool outcome_unknown = false;
};

class GraphClient {
 public:
  // `api` and `transfer`: a test's own clients (none: the connectors').
  GraphClient(std::string base, GraphTokens tokens, router::HttpClient* api = nullptr,
              const TransferClient* transfer = nullptr);

  // Graph's service root, without a trailing slash.
  const std::string& base() const { return base_; }
  router::HttpClient& api() const;
  const TransferClient& transfer() const;

  // The guarded send: at most two requests, the second only after a 401,
  // with the account's cached token dropped in between. The reply is given
  // whatever its status.
  GraphSent send(router::HttpClient& client, std::string_view account_id,
                 const std::string& address, const GraphRequestStep& step,
                 const CancellationToken& stop = {}) const;

  // The calendar forms: a reply without a JSON body (an empty one
  // included) is "invalid Microsoft Graph response". `zone` is the
  // Windows name of the time-zone preference, when one is wanted.
  Result<Json, MicrosoftError> get_json(std::string_view account_id, std::string_view path,
                                        const QueryPairs& query,
                                        const std::optional<std::string>& zone,
                                        const CancellationToken& stop = {}) const;
  // An absolute address, such as a next-page link Graph gave.
  Result<Json, MicrosoftError> get_url_json(std::string_view account_id, const std::string& address,
                                            const std::optional<std::string>& zone,
                                            const CancellationToken& stop = {}) const;
  Result<Json, MicrosoftError> post_json(std::string_view account_id, std::string_view path,
                                         const Json& body, const std::optional<std::string>& zone,
                                         const CancellationToken& stop = {}) const;
  // A POST on a connection of its own (never repeated by the HTTP client)
  // that also says whether a failed call may have had its effect.
  GraphOutcome post_json_once(std::string_view account_id, std::string_view path, const Json& body,
                              const CancellationToken& stop = {}) const;
  // The mail form of a request: the mail `Prefer` header, a JSON body when
  // given (a zero-length one for every other method but GET), and an
  // empty reply read as null.
  Result<Json, MicrosoftError> mail_request(std::string_view account_id, router::HttpMethod method,
                                            const std::string& address, const QueryPairs& query,
                                            const std::optional<Json>& body,
                                            const CancellationToken& stop = {}) const;
  // A mail write on a connection of its own, never repeated but once
  // after a 401: a lost or unreadable answer and a 500 to 504 leave its
  // outcome unknown; a refusal and a failure before the request was
  // written do not.
  GraphOutcome mail_write_once(std::string_view account_id, router::HttpMethod method,
                               const std::string& address, const std::optional<Json>& body,
                               const CancellationToken& stop = {}) const;
  // The body of a plain GET over the transfer client, at most `limit`
  // bytes.
  Result<std::string, MicrosoftError> download(std::string_view account_id, std::string_view path,
                                               size_t limit,
                                               const CancellationToken& stop = {}) const;

 private:
  std::string base_;
  GraphTokens tokens_;
  router::HttpClient* api_;
  const TransferClient* transfer_;
};

// The address with the pairs form-encoded after "?" (after "&" when it has
// a query already); unchanged for no pairs.
std::string with_query(const std::string& address, const QueryPairs& query);

// Adds `Prefer: outlook.timezone="<zone>"` beside any other Prefer header;
// a name that cannot be a header value fails the request.
Result<void, MicrosoftError> prefer_time_zone(router::HttpRequest& request,
                                              const std::optional<std::string>& zone);

// "Microsoft Graph returned <status> <reason>: <detail>", the detail
// Graph's error `code` and `message`, else the body text, in either case
// its first 300 characters.
MicrosoftError graph_error_message(int status, std::string_view body);
// Nothing for a 2xx reply (its body unread); otherwise Graph's error, its
// body read as text (empty when it cannot be read).
Result<void, MicrosoftError> graph_error(router::HttpResponse& reply,
                                         const CancellationToken& stop = {});
// The whole body as JSON, JSON null for an empty or blank one; "invalid
// Microsoft Graph response" with the failure as cause otherwise.
Result<Json, MicrosoftError> graph_json(router::HttpResponse& reply,
                                        const CancellationToken& stop = {});

// One item of a `$batch` reply as kept by the request's id.
struct BatchReply {
  uint16_t status = 0;
  uint64_t retry_after = 2;  // seconds
  Json body;
  bool operator==(const BatchReply&) const = default;
};
using BatchReplies = std::map<uint64_t, BatchReply>;

// Decimal digits after at most one leading "+" whose value fits in 64
// bits; none for anything else.
std::optional<uint64_t> decimal_count(std::string_view text);

// Reads one element of a `$batch` reply's `responses` into `replies`: an
// item without a readable `id` (digits, one optional leading "+", 64 bits)
// or `status` (a whole number, not negative) is skipped; a later item
// replaces an earlier one of the same id.
void batch_item(BatchReplies& replies, const Json& item);

// One slot per request of a batch: empty until the request got its reply
// or its error.
using BatchSlot = std::optional<Result<Json, MicrosoftError>>;
// Each slot's outcome in order, an empty slot as the error "not sent".
std::vector<Result<Json, MicrosoftError>> mark_unsent(std::vector<BatchSlot> slots);

// "page_token must be the next_page_token from a previous email_search call".
MicrosoftError page_token_error();
// "the file is larger than the 20 MB limit".
MicrosoftError graph_file_too_large_error();

}  // namespace qm::connectors::microsoft
