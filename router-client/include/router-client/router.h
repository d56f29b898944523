// The router client: every request to the maker's router (model calls, web
// research, error reports) goes through router_post, which forms the address
// from the account's service address, names the client, sends the access
// token and the SHA-256 of the body, tries once more with a fresh token when
// the router refuses the token, and turns the router's refusals into
// AccountBlocked (the account may not run more work) or RouterRefusal.
//
// The functions here keep no state; router_post may run on any number of
// threads at once over one shared RouterAuth and HttpClient.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "core/model_provider.h"
#include "router-client/http_client.h"

namespace qm::router {

// The router's error codes, in the router's order.
enum class RouterCode : uint8_t {
  unauthenticated,
  removed,
  suspended,
  limit_reached,
  model_not_allowed,
  too_many_streams,
  upstream_error,
  forbidden,
  not_found,
  bad_request,
  email_has_account,
  invite_exists,
  last_admin,
  already_organisation,
  signup_closed,
  already_member,
  too_many_invites,
  cant_join,
  model_unavailable,
  payment_required,
  too_many_reports,
  internal,
  unknown,
};

// The code's wire word.
std::string_view router_code_word(RouterCode code);
// The whole text compared case-sensitively; any other text reads as unknown.
RouterCode router_code_from_text(std::string_view text);
// removed, suspended, limit_reached and payment_required.
bool is_blocked_state(RouterCode code);

// A refused router request that does not block the account.
struct RouterRefusal {
  RouterCode code = RouterCode::unknown;
  std::string message;
  std::optional<std::string> request_id;
  // "Quenmoor's servers: {message} ({code})".
  std::string text() const;
  bool operator==(const RouterRefusal&) const = default;
};

using core::AccountBlocked;

// An error of the router client or of the account it borrows tokens from:
// its text, its causes, and at most one refusal value callers look for.
struct RouterError {
  std::string message;
  std::vector<std::string> causes;
  std::variant<std::monostate, AccountBlocked, RouterRefusal> marker;

  static RouterError blocked(AccountBlocked blocked);
  static RouterError refusal(RouterRefusal refusal);
  static RouterError plain(std::string message, std::vector<std::string> causes = {});
  const AccountBlocked* account_blocked() const { return std::get_if<AccountBlocked>(&marker); }
  const RouterRefusal* router_refusal() const { return std::get_if<RouterRefusal>(&marker); }
  // The message followed by each cause after ": ".
  std::string text() const;
};

// The router client's access to the signed-in account, implemented by the
// account service. Shared by concurrent requests.
class RouterAuth {
 public:
  virtual ~RouterAuth() = default;
  // The service's base address, surrounding white space removed.
  virtual std::string api_base_url() const = 0;
  // The access token to send, renewed first when stale; or an error complete
  // for the user.
  virtual Result<std::string, RouterError> access_token(const CancellationToken& stop) = 0;
  // The router refused `token`; `retried` is true when it was the second
  // attempt of one request.
  virtual void token_refused(const std::string& token, bool retried,
                             const CancellationToken& stop) = 0;
  // One of the blocked states, just before it becomes an AccountBlocked.
  virtual void note_refusal(RouterCode code) = 0;
};

// What a router request can come to besides a response: an error complete
// for the user, or the HTTP client's own failure, which the caller words.
using RouterPostError = std::variant<RouterError, HttpFailure>;

// The base address without trailing "/", followed by `path`.
std::string router_url(const RouterAuth& auth, std::string_view path);
// The host of the base address; empty when it does not parse or has none.
std::string router_host(const RouterAuth& auth);
std::string router_host_of(std::string_view url);
std::string body_sha256_hex(std::string_view body);
// The value of the x-quenmoor-client header: version, system and machine.
std::string client_header_value();
inline constexpr std::string_view kClientHeader = "x-quenmoor-client";

std::optional<std::string> router_request_id(const HttpHeaders& headers);
std::optional<RouterCode> router_error_code(const HttpHeaders& headers);
std::string server_error_text(int status);
// The message of a refusal body, or nothing when the body is unreadable.
std::optional<std::string> read_error_body(std::string_view bytes);
// The longest refusal body read: a refusal carries a code and a sentence, so
// a longer one is not read and its message is the server-error text,
// followed by a sentence that says why.
inline constexpr size_t kMaxRefusalBody = 64 * 1024;
RouterError router_refusal(RouterAuth& auth, RouterCode code, std::string message,
                           std::optional<std::string> request_id);
// "Sign in to Quenmoor to chat.", for callers without an account service.
RouterError sign_in_required();

// Whether a bearer token may travel to `url`: only over https, or over
// plain http to a loopback address.
bool may_carry_token(std::string_view url);

// Sends one router request; a response whenever it carries no refusal
// header, whatever its status.
Result<std::unique_ptr<HttpResponse>, RouterPostError> router_post(
    HttpClient& client, RouterAuth& auth, std::string_view path, std::string_view content_type,
    std::string_view body, const CancellationToken& stop);

}  // namespace qm::router
