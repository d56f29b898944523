/*
 * Builds the URL and request for a call to the account service and turns its refusals into errors
 * fit for the screen. api_url joins a base address with encoded path segments, and api_request
 * adds the client, hash and content headers; the authorization header is left to the caller. On
 * the way back, api_error_from_reply passes the service's message through shown_service_message
 * and falls back to a sentence with the status. The functions share no state.
 */
#include "account/api.h"

#include "base/unicode.h"
#include "base/url.h"

namespace qm::account {

namespace {

bool encoded_in_segment(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Works byte by byte, so each byte of a UTF-8 character gets its own escape. "a/b%" becomes
// "a%2Fb%25": a slash inside a name cannot start a new path part, and text that is already escaped
// is escaped again.
std::string encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (!encoded_in_segment(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

Result<std::string, AccountError> api_url(std::string_view base,
                                          const std::vector<std::string>& segments) {
  auto parsed = url::parse(unicode::trim_white_space(base));
  if (!parsed || parsed->opaque_path) return Err(AccountError::not_configured());
  url::Url address = std::move(*parsed);
  // A base path ending in a slash has an empty last segment. Dropping it makes "/v1/" plus "me"
  // come out as "/v1/me" and not "/v1//me".
  if (!address.path.empty() && address.path.back().empty()) address.path.pop_back();
  for (const std::string& segment : segments) {
    if (segment == "." || segment == "..") continue;
    address.path.push_back(encode_segment(segment));
  }
  return address.href();
}

router::HttpRequest api_request(router::HttpMethod method, std::string url,
                                const std::optional<std::string>& body) {
  router::HttpRequest request;
  request.url = std::move(url);
  request.method = method;
  request.headers.push_back({"x-quenmoor-client", router::client_header_value()});
  // A request without a body carries the hash of the empty string, so the header is there for both
  // kinds.
  request.headers.push_back({"x-amz-content-sha256", router::body_sha256_hex(body.value_or(""))});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  return request;
}

std::string shown_service_message(std::string_view message) {
  // The service's words go on the screen: control characters (NUL, ESC and
  // the rest) and characters that show as nothing are dropped, runs of
  // white space become one space, and the length is capped.
  const std::string text = unicode::lossy(message);
  std::string out;
  size_t shown = 0;
  bool space = false;
  for (size_t i = 0; i < text.size() && shown <= kMaxShownServiceMessage;) {
    const char32_t c = unicode::next(text, i);
    // White space is tested before control characters because tab and newline are both; the other
    // order would join the words they separate.
    if (unicode::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (unicode::is_control(c) || unicode::is_invisible(c)) continue;
    if (space) {
      out += ' ';
      ++shown;
      space = false;
    }
    unicode::append(out, c);
    ++shown;
  }
  if (shown > kMaxShownServiceMessage) {
    // Only text over the limit is cut: it keeps one character less than the limit, and the
    // ellipsis fills the last place.
    out.resize(unicode::offset_of_char(out, kMaxShownServiceMessage - 1));
    out += "\u2026";
  }
  return out;
}

// A readable error body decides the code, whatever the status; the status picks the code only when
// the body cannot be read.
AccountError api_error_from_reply(int status, std::string_view body) {
  if (auto read = read_error_body(body)) {
    std::string shown = shown_service_message(read->message);
    if (!shown.empty()) return AccountError::make(read->code, std::move(shown));
    return AccountError::make(
        read->code, "Quenmoor's servers returned an error (" + std::to_string(status) + ").");
  }
  RouterCode code = RouterCode::internal;
  if (status == 401) code = RouterCode::unauthenticated;
  if (status == 404) code = RouterCode::not_found;
  if (status == 429) code = RouterCode::too_many_streams;
  return AccountError::make(
      code, "Quenmoor's servers returned an error (" + std::to_string(status) + ").");
}

bool unusable_segment(std::string_view segment) {
  return segment.empty() || segment == "." || segment == "..";
}

AccountError unusable_segment_error() {
  return AccountError::make(RouterCode::bad_request,
                            "That name can't be used to find a member, invite or organisation.");
}

}  // namespace qm::account
