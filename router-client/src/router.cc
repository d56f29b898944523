/*
 * Sends POST requests to the router under the user's sign-in token and turns its refusals into
 * typed errors. router_post builds the address, hashes the body and checks that the address may
 * carry a token before it asks RouterAuth for one. A reply without the router's error header goes
 * back to the caller unread, whatever its status. With that header, the code, request id and body
 * message are drawn out separately and joined in router_refusal, which decides between a blocked
 * account and an ordinary refusal. A refused token gets one more attempt.
 */
#include "router-client/router.h"

#include <openssl/evp.h>

#include <array>

#include "base/ascii.h"
#include "base/json_limits.h"
#include "curl_library.h"

namespace qm::router {

namespace {

// The position of each word is the numeric value of its RouterCode, because router_code_word
// indexes with the enum and router_code_from_text casts an index back. Inserting or reordering on
// one side alone would give codes the wrong words.
constexpr std::array<std::string_view, 23> kWords = {"unauthenticated",
                                                     "removed",
                                                     "suspended",
                                                     "limit_reached",
                                                     "model_not_allowed",
                                                     "too_many_streams",
                                                     "upstream_error",
                                                     "forbidden",
                                                     "not_found",
                                                     "bad_request",
                                                     "email_has_account",
                                                     "invite_exists",
                                                     "last_admin",
                                                     "already_organisation",
                                                     "signup_closed",
                                                     "already_member",
                                                     "too_many_invites",
                                                     "cant_join",
                                                     "model_unavailable",
                                                     "payment_required",
                                                     "too_many_reports",
                                                     "internal",
                                                     "unknown"};

#ifndef QM_APP_VERSION
// Used when the build does not define a version; client_header_value sends it.
#define QM_APP_VERSION "0.12.0"
#endif

#if defined(__linux__)
constexpr std::string_view kSystem = "linux";
#elif defined(_WIN32)
constexpr std::string_view kSystem = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kSystem = "macos";
#else
constexpr std::string_view kSystem = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kMachine = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kMachine = "aarch64";
#else
constexpr std::string_view kMachine = "unknown";
#endif

// Header values that are not visible ASCII (tabs aside) count as absent.
std::string_view trim(std::string_view s) { return trim_ascii_space(s); }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

struct UrlParts {
  std::string scheme, host;
};

// Splits a URL with libcurl's own parser, so that the checks here see the host a transfer would
// use. No flags are passed, so a URL without a scheme is not given one and yields nullopt.
std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* u = curl().url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl().url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      // Copies both strings into the result, since the buffers from libcurl are freed just below.
      out = UrlParts{scheme, host};
    }
    // Reached also when either lookup failed; both pointers start as null, and freeing null does
    // nothing.
    curl().free(scheme);
    curl().free(host);
  }
  curl().url_cleanup(u);
  return out;
}

}  // namespace

std::string_view router_code_word(RouterCode code) { return kWords[static_cast<size_t>(code)]; }

// Words not in the table become unknown, so a code the router adds later is still treated as a
// refusal. The loop stops before the last entry because "unknown" ends at the same value through
// the final return.
RouterCode router_code_from_text(std::string_view text) {
  for (size_t i = 0; i + 1 < kWords.size(); ++i) {
    if (kWords[i] == text) return static_cast<RouterCode>(i);
  }
  return RouterCode::unknown;
}

// The states of an account, as opposed to a single request, that router_refusal reports to
// RouterAuth. An unauthenticated reply also blocks but is kept out of this set, as router_post
// handles it through token_refused.
bool is_blocked_state(RouterCode code) {
  return code == RouterCode::removed || code == RouterCode::suspended ||
         code == RouterCode::limit_reached || code == RouterCode::payment_required;
}

std::string RouterRefusal::text() const {
  return "Quenmoor's servers: " + message + " (" + std::string(router_code_word(code)) + ")";
}

// The message is copied before the struct is moved into the marker, so callers can read it both as
// plain text and from the marker.
RouterError RouterError::blocked(AccountBlocked blocked) {
  RouterError e;
  e.message = blocked.message;
  e.marker = std::move(blocked);
  return e;
}

RouterError RouterError::refusal(RouterRefusal refusal) {
  RouterError e;
  // The text must be built before the move below empties the refusal. The message "Later." with
  // too_many_reports gives "Quenmoor's servers: Later. (too_many_reports)".
  e.message = refusal.text();
  e.marker = std::move(refusal);
  return e;
}

RouterError RouterError::plain(std::string message, std::vector<std::string> causes) {
  RouterError e;
  e.message = std::move(message);
  e.causes = std::move(causes);
  return e;
}

// Joins the causes in order, outermost first: message "a" with causes "b" and "c" reads "a: b: c".
std::string RouterError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

std::string router_url(const RouterAuth& auth, std::string_view path) {
  std::string base = auth.api_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  base.append(path);
  return base;
}

std::string router_host_of(std::string_view url) {
  auto parts = parse_url(url);
  return parts ? parts->host : std::string();
}

std::string router_host(const RouterAuth& auth) { return router_host_of(auth.api_base_url()); }

// Decides whether the sign-in token may go to this address: https to any host, or plain http to
// this computer. A URL that does not parse is refused.
bool may_carry_token(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

std::string body_sha256_hex(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Writes the high half of each byte first, so 0xaf becomes "af" and the 32 bytes of SHA-256
  // become 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string client_header_value() {
  return std::string(QM_APP_VERSION) + " " + std::string(kSystem) + "-" + std::string(kMachine);
}

// Returns the id only if it has 1 to 64 letters, digits or hyphens after trimming. Anything else
// counts as absent rather than being cut or cleaned up, and the refusal is then reported without
// an id.
std::optional<std::string> router_request_id(const HttpHeaders& headers) {
  const std::string* value = headers.first("x-quenmoor-request-id");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  const std::string_view id = trim(*value);
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

// An absent or unreadable header gives nullopt, which router_post takes to mean that the router
// did not refuse. An unfamiliar word still gives a code.
std::optional<RouterCode> router_error_code(const HttpHeaders& headers) {
  const std::string* value = headers.first("x-quenmoor-error");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return router_code_from_text(trim(*value));
}

std::string server_error_text(int status) {
  return "Quenmoor's servers returned an error (" + std::to_string(status) + ").";
}

std::optional<std::string> read_error_body(std::string_view bytes) {
  // Counts the members that must appear exactly once while the parser runs;
  // the assembled value would keep only one of a repeated member.
  int errors = 0, codes = 0, messages = 0;
  std::string top_key;
  // The parser reports a key with its depth: 1 for members of the outer object, 2 for members of
  // an object directly inside it. top_key remembers which outer member is open, so a "code" under
  // some other member, or nested deeper in "error", is not counted.
  auto counter = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (depth == 1) {
        top_key = key;
        if (key == "error") ++errors;
      } else if (depth == 2 && top_key == "error") {
        if (key == "code") ++codes;
        if (key == "message") ++messages;
      }
    }
    return true;
  };
  // Runs before the parser so that deeply nested input is turned away without being parsed.
  if (json_nesting_beyond(bytes)) return std::nullopt;
  Json value = Json::parse(bytes.begin(), bytes.end(), counter, /*allow_exceptions=*/false);
  if (value.is_discarded() || errors != 1 || codes != 1 || messages != 1) return std::nullopt;
  if (!value.is_object()) return std::nullopt;
  // The counts above guarantee that "error", "code" and "message" exist, which the lookups on a
  // const value rely on.
  const Json& error = value["error"];
  if (!error.is_object() || !error["code"].is_string() || !error["message"].is_string()) {
    return std::nullopt;
  }
  return error["message"].get<std::string>();
}

RouterError router_refusal(RouterAuth& auth, RouterCode code, std::string message,
                           std::optional<std::string> request_id) {
  if (code == RouterCode::unauthenticated || is_blocked_state(code)) {
    // Lets RouterAuth learn of the account's state before the caller sees the error.
    if (code != RouterCode::unauthenticated) auth.note_refusal(code);
    return RouterError::blocked(AccountBlocked{std::string(router_code_word(code)),
                                               std::move(message), std::move(request_id)});
  }
  return RouterError::refusal(RouterRefusal{code, std::move(message), std::move(request_id)});
}

RouterError sign_in_required() {
  return RouterError::blocked(
      AccountBlocked{"unauthenticated", "Sign in to Quenmoor to chat.", {}});
}

Result<std::unique_ptr<HttpResponse>, RouterPostError> router_post(
    HttpClient& client, RouterAuth& auth, std::string_view path, std::string_view content_type,
    std::string_view body, const CancellationToken& stop) {
  const std::string url = router_url(auth, path);
  const std::string digest = body_sha256_hex(body);
  // Comes before the loop, so a refused address costs no token request and nothing is sent.
  if (!may_carry_token(url)) {
    HttpFailure failure;
    failure.stage = HttpStage::build;
    failure.message = "the router address must use https";
    failure.causes.push_back("the sign-in token is only sent over an encrypted connection");
    failure.url = url;
    return Err(RouterPostError(std::move(failure)));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Asked for anew on each attempt, so that the second can carry a different token from the one
    // just refused.
    auto token = auth.access_token(stop);
    if (!token) return Err(RouterPostError(std::move(token).error()));
    HttpRequest request;
    request.url = url;
    request.headers = {{std::string(kClientHeader), client_header_value()},
                       {"X-Quenmoor-Authorization", "Bearer " + *token},
                       {"x-amz-content-sha256", digest},
                       {"Content-Type", std::string(content_type)}};
    request.body = std::string(body);
    auto sent = client.post(request, stop);
    if (!sent) return Err(RouterPostError(std::move(sent).error()));
    std::unique_ptr<HttpResponse> response = std::move(sent).value();
    const auto code = router_error_code(response->headers());
    if (!code) return response;
    if (*code == RouterCode::unauthenticated) {
      // Names the exact token that was refused and whether this was the last attempt. The first
      // refusal starts the loop again; the second goes on to become a blocked error.
      auth.token_refused(*token, attempt == 1, stop);
      if (attempt == 0) continue;
    }
    auto request_id = router_request_id(response->headers());
    // A failed read does not replace the refusal: the code came from the headers, so the message
    // falls back to the status text, with a note if the body exceeded its limit.
    auto bytes = read_all(*response, stop, kMaxRefusalBody);
    std::optional<std::string> message;
    if (bytes) message = read_error_body(*bytes);
    if (!message) {
      message = server_error_text(response->status());
      if (!bytes && bytes.error().too_large) {
        *message +=
            " Its error reply was larger than " + size_text(kMaxRefusalBody) + " and was not read.";
      }
    }
    return Err(
        RouterPostError(router_refusal(auth, *code, std::move(*message), std::move(request_id))));
  }
  return Err(RouterPostError(RouterError::plain("the router refused the request")));
}

}  // namespace qm::router
