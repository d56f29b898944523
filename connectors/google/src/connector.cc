/*
 * Sends authorised JSON calls to Google for the rest of the connector. The get and post helpers
 * build a request, authorised attaches an access token obtained from refresh and sends it, and
 * google_json turns the reply into parsed JSON or an error. Access tokens are shared through a
 * cache keyed by account, and the keychain is read only when that cache has none. Beside the
 * result, authorised reports whether a failed request may still have taken effect, which callers
 * that write must look at before they treat it as not done.
 */
#include "connectors_google/connector.h"

#include "base/json_limits.h"
#include "base/unicode.h"
#include "base/url.h"
#include "connectors_common/http.h"
#include "connectors_google/gmail_message.h"
#include "connectors_google/records.h"
#include "connectors_google/tokens.h"
#include "keys/split_secret.h"
#include "mail/fan_out.h"

namespace qm::connectors::google {
namespace {

using router::HttpFailure;

// Carries on with "&" when the URL already has a query. The pairs are a list, so a name may
// repeat: the metadata reads in gmail.cc pass metadataHeaders several times.
std::string with_query(const std::string& url, const QueryPairs& query) {
  if (query.empty()) return url;
  url::FormPairs pairs(query.begin(), query.end());
  return url + (url.find('?') == std::string::npos ? "?" : "&") + url::form_encode(pairs);
}

}  // namespace

// The cut is counted in characters and then turned into a byte offset, so it cannot split a
// multi-byte character. rate_limited in gmail.cc searches this message, so its wording serves more
// than display.
GoogleError google_api_error(int status, std::string_view body) {
  const std::string text = unicode::lossy(body);
  const size_t cut = unicode::offset_of_char(text, kApiErrorChars);
  return GoogleError("Google API returned " + router::status_text(status) + ": " +
                     text.substr(0, cut));
}

Result<Json, GoogleError> google_json(router::HttpResponse& reply, const CancellationToken& stop,
                                      size_t prune_depth) {
  const int status = reply.status();
  if (status < 200 || status > 299)
    return Err(google_api_error(status, read_error_text(reply, Millis(30000), stop)));
  HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the reply is larger than " + router::size_text(kMaxApiReply);
  auto body = read_limited_body(reply, kMaxApiReply, too_large, stop);
  if (!body.ok()) return Err(GoogleError("invalid API response", body.error().text()));
  // With a prune_depth of 0 a reply nested too deep is refused. With any other value the deeper
  // parts are pruned first, and the same depth is then the parser's limit.
  auto value = prune_depth == 0
                   ? parse_json_bounded(*body)
                   : parse_json_bounded(prune_deep_values(*body, prune_depth), prune_depth);
  if (!value.ok()) {
    return Err(
        GoogleError("invalid API response", value.error().kind == JsonParseError::Kind::too_deep
                                                ? value.error().message
                                                : std::string("the reply is not JSON")));
  }
  return std::move(*value);
}

Result<std::string, GoogleError> GoogleConnector::refresh(std::string_view account,
                                                          const CancellationToken& stop) const {
  const std::string address(account);
  // Comes before the cache lookup, so that a token cached while the account was connected is not
  // used after it was disconnected.
  if (disconnected_google_accounts().contains(address)) {
    return Err(GoogleError("the Google account " + address +
                           " was disconnected. Ask the user to reconnect it under Connections; "
                           "no other account was used"));
  }
  if (auto cached = google_token_cache().get(account_key(address))) return std::move(*cached);
  // The task captures the shared pointer and the address by value, not this, so it holds what it
  // needs even if the caller has stopped waiting.
  auto keychain = keychain_;
  auto read = runtime_.run_blocking(
      [keychain, address] { return keys::split_secret_get(*keychain, kKeychainService, address); },
      stop);
  // Three separate failures follow: the task did not finish, the keychain could not be read, or it
  // was read and holds no entry. Only the last asks the user to reconnect.
  if (!read.ok()) {
    return Err(GoogleError("keychain task failed",
                           read.is_panicked() ? read.panic_text() : "the task was cancelled"));
  }
  auto stored = std::move(read).value();
  if (!stored.ok())
    return Err(GoogleError("could not read the OS keychain", stored.error().full_text()));
  if (!stored->has_value()) {
    return Err(GoogleError("the Google refresh token for " + address +
                           " is missing from the OS keychain \xE2\x80\x94 reconnect that account "
                           "under Connections"));
  }
  auto client = google_client_config();
  if (!client.ok()) return Err(std::move(client).error());
  auto token = token_request(hosts_,
                             {{"client_id", client->client_id},
                              {"client_secret", client->client_secret},
                              {"refresh_token", std::move(**stored)},
                              {"grant_type", "refresh_token"}},
                             stop);
  if (!token.ok()) return Err(std::move(token).error());
  // Must come before the return, which moves the access token out.
  cache_google_token(address, token->access_token, token->expires_in);
  return std::move(token->access_token);
}

GoogleConnector::GoogleConnector(GoogleHosts hosts, std::shared_ptr<keys::Keychain> keychain,
                                 Runtime& runtime, GoogleTimer timer, router::HttpClient* api)
    : hosts_(std::move(hosts)),
      keychain_(std::move(keychain)),
      runtime_(runtime),
      timer_(std::move(timer)),
      api_(api) {
  // Needed because organise calls timer_ directly for its second try, and an empty function would
  // throw there.
  if (!timer_) timer_ = mail::runtime_timer(runtime);
}

// Makes at most two tries. A 401 on the first drops the cached token, so the next refresh has to
// fetch a new one; a 401 on the second is returned as an ordinary refusal.
Delivered<Json> GoogleConnector::authorised(std::string_view account, router::HttpRequest request,
                                            const CancellationToken& stop,
                                            size_t prune_depth) const {
  for (int attempt = 1;; ++attempt) {
    auto token = refresh(account, stop);
    if (!token.ok()) return {Err(std::move(token).error()), Delivery::not_sent};
    if (stop.cancelled()) return {Err(GoogleError("the request was stopped")), Delivery::not_sent};
    // A copy for each try, so that the second carries one Authorization header with the new token,
    // not the old one as well.
    router::HttpRequest sent = request;
    sent.headers.push_back({"Authorization", "Bearer " + *token});
    auto reply = (api_ ? *api_ : http_client()).send(sent, stop);
    if (!reply.ok()) {
      return {Err(from_http_failure(reply.error())),
              reply.error().may_have_gone_out() ? Delivery::maybe_sent : Delivery::not_sent};
    }
    const int status = (*reply)->status();
    if (status == 401 && attempt == 1) {
      forget_google_token(account);
      continue;
    }
    // A refusal (4xx) did nothing; a server failure or an answer that
    // cannot be read may follow a write that happened.
    const Delivery delivery =
        status >= 400 && status < 500 ? Delivery::not_sent : Delivery::maybe_sent;
    // A 403 gives not_sent and a 503 maybe_sent. A 200 is marked maybe_sent too, which counts when
    // its body cannot be parsed: make_draft and send_raw look at the delivery only after the
    // result has failed.
    return {google_json(**reply, stop, prune_depth), delivery, status};
  }
}

Result<Json, GoogleError> GoogleConnector::get_json(std::string_view account,
                                                    const std::string& url, const QueryPairs& query,
                                                    const CancellationToken& stop) const {
  router::HttpRequest request;
  request.url = with_query(url, query);
  return authorised(account, std::move(request), stop).result;
}

Result<Json, GoogleError> GoogleConnector::get_json_to_depth(std::string_view account,
                                                             const std::string& url,
                                                             const QueryPairs& query, size_t depth,
                                                             const CancellationToken& stop) const {
  router::HttpRequest request;
  request.url = with_query(url, query);
  return authorised(account, std::move(request), stop, depth).result;
}

namespace {

router::HttpRequest json_post(const std::string& url, const Json& body) {
  router::HttpRequest request;
  request.url = url;
  request.method = router::HttpMethod::post;
  request.headers.push_back({"Content-Type", "application/json"});
  // Invalid UTF-8 in a string is replaced here, where the default handler would throw.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return request;
}

}  // namespace

Result<Json, GoogleError> GoogleConnector::post_json(std::string_view account,
                                                     const std::string& url, const Json& body,
                                                     const CancellationToken& stop) const {
  return authorised(account, json_post(url, body), stop).result;
}

// For writes that must not be repeated blindly, such as drafts and sends. It keeps the delivery
// that post_json drops. The second try after a 401 still applies, as a refused request did
// nothing.
Delivered<Json> GoogleConnector::post_json_once(std::string_view account, const std::string& url,
                                                const Json& body,
                                                const CancellationToken& stop) const {
  router::HttpRequest request = json_post(url, body);
  request.fresh_connection = true;
  return authorised(account, std::move(request), stop);
}

mail::MailError mail_error(const GoogleError& error) {
  return mail::MailError::failure(error.message, error.causes);
}

}  // namespace qm::connectors::google
