/*
 * Plays the Google side of a sign-in and then of mail and calendar calls, from state held in
 * memory. A consent binds a code to a challenge, a redirect and an address; the token route
 * redeems it and records which address the access token belongs to; the Gmail and Calendar
 * handlers run only once that record has been found for the bearer. Handlers and test setters
 * share one state under `mu_`, which is not recursive, so code that holds it must not call a
 * method that locks it. One counter, `serial_`, numbers codes, tokens and created resources alike.
 */
#include "fake_google/fake_google.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/ascii.h"
#include "base/random.h"
#include "base/url.h"
#include "fake_http/oauth.h"

namespace qm::testing {
namespace {

constexpr const char* kScopePrefix = "https://www.googleapis.com/auth/";
// The order matters: consent() compares the requested scope with these joined in this order, so
// the same five scopes in another order are refused as malformed.
constexpr const char* kScopes[] = {"calendar.readonly", "calendar.events", "gmail.readonly",
                                   "gmail.compose", "gmail.modify"};

}  // namespace

std::string FakeGoogle::all_scopes() {
  std::string out;
  // The space goes in front of each scope but the first, so the joined text has no blank at either
  // end and can be compared whole.
  for (const char* s : kScopes) out += (out.empty() ? "" : " ") + std::string(kScopePrefix) + s;
  return out;
}

// The handlers capture `this`, which is why the object can't be copied. profile() is registered
// without guarded(), so it checks the bearer itself and doesn't look at the refusals set by
// refuse().
FakeGoogle::FakeGoogle() {
  http_.route("GET", "/o/oauth2/v2/auth", [this](const FakeRequest& r) { return consent(r); });
  http_.route("POST", "/token", [this](const FakeRequest& r) { return token(r); });
  http_.route("POST", "/revoke", [this](const FakeRequest& r) { return revoke(r); });
  http_.route("GET", "/gmail/v1/users/me/profile",
              [this](const FakeRequest& r) { return profile(r); });
  // One handler serves both methods and tells them apart by `request.method`. guarded() gets the
  // method as text because it is half of the key under which a refusal is stored.
  for (const char* method : {"GET", "POST"}) {
    http_.route_prefix(method, std::string(kGmail) + "/",
                       guarded(method, [this](const FakeRequest& r) { return gmail(r); }));
    http_.route_prefix(method, std::string(kCalendar) + "/",
                       guarded(method, [this](const FakeRequest& r) { return calendar(r); }));
  }
}

void FakeGoogle::set(Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(behaviour);
}

FakeGoogle::Behaviour FakeGoogle::behaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

// No owner is recorded for a token added here. When it is exchanged, token() falls back to the
// address in the current behaviour.
void FakeGoogle::add_refresh_token(const std::string& token) {
  std::lock_guard lock(mu_);
  refresh_tokens_.insert(token);
}

std::set<std::string> FakeGoogle::live_refresh_tokens() const {
  std::lock_guard lock(mu_);
  return refresh_tokens_;
}

std::vector<std::string> FakeGoogle::revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

std::vector<std::string> FakeGoogle::access_tokens() const {
  std::lock_guard lock(mu_);
  return access_order_;
}

// Only makes the text. The token route refuses it until it is also passed to add_refresh_token().
std::string FakeGoogle::mint_refresh_token(size_t length) {
  std::lock_guard lock(mu_);
  return mint_locked("refresh", length);
}

size_t FakeGoogle::count(const std::string& path) const { return http_.count(path); }

// The caller must hold `mu_`, since the counter is advanced here; locking again would deadlock.
// The counter makes each call's input to marked_token() differ.
std::string FakeGoogle::mint_locked(const char* kind, size_t length) {
  return marked_token(kMarker, kind, ++serial_, length);
}

// The values are read by position further down, from q[0] for client_id to q[8] for prompt. That
// is sound only after the pairs have been compared with `kKeys`, so the order of this list and the
// indices must change together.
FakeReply FakeGoogle::consent(const FakeRequest& request) {
  static const char* kKeys[] = {"client_id", "redirect_uri",   "response_type",
                                "scope",     "code_challenge", "code_challenge_method",
                                "state",     "access_type",    "prompt"};
  if (auto refused = refuse_unlike_pairs(request, kKeys, "nine")) return std::move(*refused);
  const auto& q = request.query;
  const std::string& redirect = q[1].second;
  if (q[0].second != kClientId) return FakeReply::text(400, "unknown client");
  if (!redirect.starts_with("http://127.0.0.1:") || redirect.find('/', 17) != std::string::npos)
    return FakeReply::text(400, "the redirect must be a loopback address without a path");
  // A challenge is a SHA-256 digest in base64url without padding: 32 bytes are 256 bits, which
  // take 43 characters of 6 bits each. An empty state is refused too, since it is echoed in the
  // answer.
  if (q[2].second != "code" || q[3].second != all_scopes() || q[5].second != "S256" ||
      q[6].second.empty() || q[7].second != "offline" || q[8].second != "consent select_account" ||
      q[4].second.size() != 43)
    return FakeReply::text(400, "the authorization request is malformed");
  std::lock_guard lock(mu_);
  url::FormPairs back;
  // A declined consent issues no code and takes no address from `next_emails`. The flag is not
  // cleared here, so consents keep being declined until set() changes it.
  if (behaviour_.decline) {
    back = {{"error", "access_denied"}, {"state", q[6].second}};
  } else {
    // The address is fixed now and travels with the code. Several consents can thus be open at
    // once for different accounts and be redeemed in any order.
    const std::string email = take_next(behaviour_.next_emails, behaviour_.email);
    const std::string code = codes_.issue(++serial_, q[4].second, redirect, email);
    back = {{"code", code}, {"state", q[6].second}, {"scope", all_scopes()}};
  }
  return redirect_reply(redirect + "?" + url::form_encode(back));
}

FakeReply FakeGoogle::token(const FakeRequest& request) {
  const auto form = url::form_decode(request.body);
  std::lock_guard lock(mu_);
  // This comes before the client is checked, so even a request with a wrong secret gets the HTML
  // page.
  if (auto page = take_html_error(behaviour_.token_html_status)) return std::move(*page);
  const std::string* id = form_value(form, "client_id");
  const std::string* secret = form_value(form, "client_secret");
  const std::string* grant = form_value(form, "grant_type");
  if (!id || *id != kClientId || !secret || *secret != kClientSecret)
    return oauth_refusal(401, "invalid_client", "The OAuth client was not found.");
  if (!grant) return oauth_refusal(400, "unsupported_grant_type", "Invalid grant_type: ");
  Json reply{{"token_type", "Bearer"}};
  // A fallback that stays only for a refresh token without a recorded owner. A code brings its own
  // address, and a refresh token issued here has one in `refresh_owner_`.
  std::string email = behaviour_.email;
  if (*grant == "authorization_code") {
    const std::string* code = form_value(form, "code");
    const std::string* verifier = form_value(form, "code_verifier");
    const std::string* redirect = form_value(form, "redirect_uri");
    // The address comes from the code and not from the behaviour, so a set() between consent and
    // exchange doesn't change whose tokens these are. The refresh token settings, in contrast, are
    // read at the exchange.
    auto given_for = codes_.redeem(code, verifier, redirect);
    if (!given_for) return oauth_refusal(400, "invalid_grant", "Bad Request");
    email = *given_for;
    if (behaviour_.give_refresh_token) {
      const std::string refresh = mint_locked("refresh", behaviour_.refresh_token_length);
      refresh_tokens_.insert(refresh);
      refresh_owner_[refresh] = email;
      reply["refresh_token"] = refresh;
    }
    // Only the code exchange can carry a scope member; a refresh reply has none even when the
    // behaviour sets one.
    if (behaviour_.scope) reply["scope"] = *behaviour_.scope;
  } else if (*grant == "refresh_token") {
    const std::string* refresh = form_value(form, "refresh_token");
    // Using a refresh token doesn't consume or replace it: it stays in the set, and the reply
    // carries no new one. Only revoke() takes it out.
    if (!refresh || refresh_tokens_.count(*refresh) == 0)
      return oauth_refusal(400, "invalid_grant", "Token has been expired or revoked.");
    if (auto owner = refresh_owner_.find(*refresh); owner != refresh_owner_.end())
      email = owner->second;
  } else {
    return oauth_refusal(400, "unsupported_grant_type", "Invalid grant_type: " + *grant);
  }
  const std::string access = mint_locked("access", 0);
  // This entry is what lets the bearer through in guarded() and profile(). Nothing removes it:
  // `expires_in` is only reported, and revoking the refresh token leaves access tokens already
  // issued working.
  access_owner_[access] = email;
  access_order_.push_back(access);
  reply["access_token"] = access;
  reply["expires_in"] = behaviour_.expires_in;
  return FakeReply::json(reply);
}

FakeReply FakeGoogle::revoke(const FakeRequest& request) {
  const auto form = url::form_decode(request.body);
  const std::string* token = form_value(form, "token");
  std::lock_guard lock(mu_);
  // erase() both tests and removes, so a second revocation of the same token gets invalid_token.
  // Access tokens are not in this set and get the same answer.
  if (!token || refresh_tokens_.erase(*token) == 0) return oauth_refusal(400, "invalid_token", "");
  revoked_.push_back(*token);
  return FakeReply::json(Json::object());
}

FakeReply FakeGoogle::profile(const FakeRequest& request) {
  const auto bearer = request.bearer();
  std::lock_guard lock(mu_);
  // The address served later is the one this token was issued for, not the behaviour's current
  // one, so two signed-in accounts each see their own. An unknown token gets 401 before the
  // profile settings are looked at.
  auto owner = bearer ? access_owner_.find(*bearer) : access_owner_.end();
  if (owner == access_owner_.end())
    return FakeReply::json(Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}},
                           401);
  if (behaviour_.profile_status) {
    const int status = *behaviour_.profile_status;
    return FakeReply::json(
        Json{{"error", {{"code", status}, {"message", "Request had insufficient scopes."}}}},
        status);
  }
  if (behaviour_.profile_without_email) return FakeReply::json(Json{{"messagesTotal", 3}});
  return FakeReply::json(
      Json{{"emailAddress", owner->second}, {"messagesTotal", 3}, {"historyId", "17"}});
}

}  // namespace qm::testing

// ---- Gmail and Calendar ----

namespace qm::testing {
namespace {

// Server errors share one name, so 500 and 503 both give INTERNAL; a status below 500 that isn't
// listed, such as 410, gives UNKNOWN.
const char* status_name(int status) {
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 429:
      return "RESOURCE_EXHAUSTED";
    default:
      return status >= 500 ? "INTERNAL" : "UNKNOWN";
  }
}

// Google's error object.
FakeReply google_error(int status, const std::string& reason, std::string message = "") {
  // refuse() stores no message, so its replies take their wording from the reason here; a reason
  // without a wording of its own is used as the message itself.
  if (message.empty()) {
    if (reason == "rateLimitExceeded")
      message = "Rate Limit Exceeded";
    else if (reason == "notFound")
      message = "Requested entity was not found.";
    else
      message = reason;
  }
  return FakeReply::json(
      Json{{"error",
            {{"code", status},
             {"message", message},
             {"errors",
              Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
             {"status", status_name(status)}}}},
      status);
}

// The flag picks between the two alphabets, which differ only in the digits 62 and 63. A character
// of the other alphabet gives -1, and so does "=".
int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Gives nothing when a character lies outside the chosen alphabet, line breaks included. Padding
// is optional and dropped first, and bits that don't fill a byte are ignored: "SGk=" leaves three
// digits, 18 bits, which give the two bytes "Hi" and 2 spare bits.
std::optional<std::string> b64_decode(const std::string& text, bool url) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    const int v = b64_value(text[i], url);
    if (v < 0) return std::nullopt;
    // The accumulator is never cleared. Bits shifted out at the top belong to bytes already
    // written, since fewer than 8 are pending when a digit arrives.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape that is cut short or has a bad digit is kept as written, so "%4" at the end stays
    // "%4" while "%40" becomes "@". A plus sign is left alone, because this decodes paths and not
    // forms.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an id with "%2F" in it stays one segment. A trailing
// slash adds an empty segment: "labels/" gives two, which no longer matches the route for
// "labels".
std::vector<std::string> segments(std::string_view rest) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t slash = rest.find('/', start);
    const size_t end = slash == std::string_view::npos ? rest.size() : slash;
    out.push_back(percent_decoded(rest.substr(start, end - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// These can be added to a thread without put_label(). The label list doesn't include them unless a
// test puts them there.
bool known_system_label(const std::string& id) {
  static const std::set<std::string> kSystem = {"INBOX",
                                                "SENT",
                                                "DRAFT",
                                                "SPAM",
                                                "TRASH",
                                                "UNREAD",
                                                "STARRED",
                                                "IMPORTANT",
                                                "CHAT",
                                                "CATEGORY_PERSONAL",
                                                "CATEGORY_SOCIAL",
                                                "CATEGORY_PROMOTIONS",
                                                "CATEGORY_UPDATES",
                                                "CATEGORY_FORUMS"};
  return kSystem.count(id) > 0;
}

std::string lowered(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

// A Message-ID header has angle brackets while a search may leave them out, so both sides pass
// through here before they are compared.
std::string strip_angles(std::string text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
    return text.substr(1, text.size() - 2);
  return text;
}

Json header_list(const Pairs& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back({{"name", name}, {"value", value}});
  return out;
}

// Counts the requests being served of one kind and the most at once.
struct Concurrent {
  // The references point at the mutex and one pair of counters of the FakeGoogle. The object must
  // be created before its user locks `mu_`, because both constructor and destructor take that lock
  // for a moment.
  std::mutex& mu;
  size_t& now;
  size_t& most;
  Concurrent(std::mutex& m, size_t& n, size_t& mo) : mu(m), now(n), most(mo) {
    std::lock_guard lock(mu);
    most = std::max(most, ++now);
  }
  // Locals are destroyed in reverse order, so a lock_guard declared after this object has let go
  // by now. Declared the other way round, this lock would deadlock.
  ~Concurrent() {
    std::lock_guard lock(mu);
    --now;
  }
};

}  // namespace

std::string FakeGoogle::base64url(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Room for the longest result, cut to size at the end. One byte needs 2 characters and gets 4;
  // three bytes need 4 and get 8.
  std::string out(bytes.size() / 3 * 4 + 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    acc = (acc << 8) | in[i];
    bits += 8;
    // A loop, because the third byte of a group completes two digits at once: 4 bits are left over
    // and 8 more make 12.
    while (bits >= 6) {
      bits -= 6;
      *o++ = kAlphabet[(acc >> bits) & 63];
    }
  }
  // The leftover 2 or 4 bits are filled with zeros on the right. The byte "A" (01000001) gives
  // 010000 and then 01 widened to 010000, so the text is "QQ".
  if (bits > 0) *o++ = kAlphabet[(acc << (6 - bits)) & 63];
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

Json FakeGoogle::message(const std::string& id, const Pairs& headers, const std::string& plain,
                         const std::vector<Json>& more_parts) {
  // The plain text is the whole payload when it stands alone, with `partId` "", and the first
  // child "0" when more parts follow. The extra parts are used as given, so their part ids are up
  // to the caller.
  Json body_part = {
      {"partId", more_parts.empty() ? "" : "0"},
      {"mimeType", "text/plain"},
      {"filename", ""},
      {"headers",
       Json::array({{{"name", "Content-Type"}, {"value", "text/plain; charset=UTF-8"}}})},
      {"body", {{"size", plain.size()}, {"data", base64url(plain)}}}};
  Json payload;
  if (more_parts.empty()) {
    payload = body_part;
    // Replaces the part's own header list, so the Content-Type set above is gone unless the
    // caller's headers include one.
    payload["headers"] = header_list(headers);
  } else {
    Json parts = Json::array({body_part});
    for (const auto& p : more_parts) parts.push_back(p);
    payload = {{"partId", ""},          {"mimeType", "multipart/mixed"},
               {"filename", ""},        {"headers", header_list(headers)},
               {"body", {{"size", 0}}}, {"parts", parts}};
  }
  return Json{{"id", id},
              {"snippet", plain.substr(0, 100)},
              {"payload", payload},
              {"sizeEstimate", plain.size() + 200}};
}

void FakeGoogle::put_thread(const std::string& id, std::vector<Json> messages,
                            std::vector<std::string> labels, std::string snippet) {
  std::lock_guard lock(mu_);
  // Each message is stamped with its thread here, so callers needn't set it. The thread is
  // appended and doesn't replace an earlier one, so give each a new id. Labels are kept once per
  // thread and written into messages only when they are served.
  for (auto& m : messages) m["threadId"] = id;
  threads_.push_back({id, std::move(snippet), std::move(messages), std::move(labels)});
}

std::vector<std::string> FakeGoogle::thread_labels(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& t : threads_)
    if (t.id == id) return t.labels;
  return {};
}

void FakeGoogle::put_label(const std::string& id, const std::string& name,
                           const std::string& type) {
  std::lock_guard lock(mu_);
  labels_.push_back({{"id", id}, {"name", name}, {"type", type}});
}

std::vector<Json> FakeGoogle::labels() const {
  std::lock_guard lock(mu_);
  return labels_;
}

void FakeGoogle::put_attachment(const std::string& message_id, const std::string& attachment_id,
                                std::string data) {
  std::lock_guard lock(mu_);
  // The key is built the same way when the attachment is fetched. The text is served unchanged, so
  // it must already be base64url.
  attachments_[message_id + "/" + attachment_id] = std::move(data);
}

// The path is compared with the request's path before percent decoding, so an id must be written
// as the client sends it. A new refusal for the same method and path replaces the old one. With
// `times` 0 nothing is refused; a negative count goes on refusing, as counting down moves it away
// from zero.
void FakeGoogle::refuse(const std::string& method, const std::string& path, int status,
                        const std::string& reason, int times) {
  std::lock_guard lock(mu_);
  refusals_[method + " " + path] = Refusal{status, reason, times};
}

void FakeGoogle::set_random_delay(Millis most) {
  std::lock_guard lock(mu_);
  random_delay_ = most;
}

size_t FakeGoogle::most_concurrent_reads() const {
  std::lock_guard lock(mu_);
  return reads_most_;
}

size_t FakeGoogle::most_concurrent_changes() const {
  std::lock_guard lock(mu_);
  return changes_most_;
}

std::vector<FakeGoogle::Outgoing> FakeGoogle::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<FakeGoogle::Outgoing> FakeGoogle::drafts() const {
  std::lock_guard lock(mu_);
  return drafts_;
}

// One slot serves sends and drafts alike, so whichever is kept first uses it up, and a second call
// before that replaces the first.
void FakeGoogle::keep_then_fail(int status) {
  std::lock_guard lock(mu_);
  keep_then_fail_ = status;
}

void FakeGoogle::set_calendar_zone(std::optional<Json> zone) {
  std::lock_guard lock(mu_);
  calendar_zone_ = std::move(zone);
}

// The event must be a JSON object, since the lookups read its "id" member. Neither its shape nor a
// clash of ids is checked here, unlike on an insert through the API.
void FakeGoogle::put_event(Json event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<Json> FakeGoogle::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void FakeGoogle::set_busy(Json primary) {
  std::lock_guard lock(mu_);
  busy_ = std::move(primary);
}

void FakeGoogle::set_event_page_size(size_t size) {
  std::lock_guard lock(mu_);
  // A size of 0 becomes 1, since pages without events would never reach the end of the list.
  event_page_size_ = std::max<size_t>(size, 1);
}

// Must be called without `mu_` held. The limit is copied under the lock and the sleep happens
// outside it; otherwise requests would wait for each other, and the counts of concurrent requests
// could not rise above one.
void FakeGoogle::random_pause() const {
  Millis most;
  {
    std::lock_guard lock(mu_);
    most = random_delay_;
  }
  if (most.count() <= 0) return;
  // The remainder is taken by one more than the limit so that the limit itself can occur: with 50
  // ms the wait is from 0 to 50.
  const auto wait = Millis(std::stoul(random_hex(4), nullptr, 16) % (most.count() + 1));
  std::this_thread::sleep_for(wait);
}

// Wraps a handler with the two checks in a fixed order: the token first, so a request with a bad
// token doesn't use up a refusal. The inner block ends before the handler is called, because the
// handlers lock `mu_` themselves.
FakeHandler FakeGoogle::guarded(std::string method, FakeHandler handler) {
  return [this, method, handler](const FakeRequest& request) {
    {
      const auto bearer = request.bearer();
      std::lock_guard lock(mu_);
      if (!bearer || access_owner_.count(*bearer) == 0)
        return google_error(401, "authError", "Invalid Credentials");
      auto refusal = refusals_.find(method + " " + request.path);
      if (refusal != refusals_.end() && refusal->second.times != 0) {
        // Copied because the entry may be erased on the next line. With `times` 2 the first
        // request leaves 1, the second leaves 0 and removes the entry, and the third reaches the
        // handler.
        const Refusal r = refusal->second;
        if (--refusal->second.times == 0) refusals_.erase(refusal);
        return google_error(r.status, r.reason);
      }
    }
    return handler(request);
  };
}

FakeReply FakeGoogle::gmail(const FakeRequest& request) {
  // Drops the prefix and its slash, so "/gmail/v1/users/me/threads/t1/modify" becomes "threads",
  // "t1" and "modify". The branches below choose by the number of segments, the fixed words and
  // the method, where not GET means POST.
  const auto parts = segments(std::string_view(request.path).substr(std::strlen(kGmail) + 1));
  const bool get = request.method == "GET";
  const size_t n = parts.size();
  if (n == 1 && parts[0] == "threads" && get) {
    std::lock_guard lock(mu_);
    // A thread must carry each label asked for, not just one of them; without `labelIds` every
    // thread matches.
    std::vector<std::string> wanted;
    for (const auto& [k, v] : request.query)
      if (k == "labelIds") wanted.push_back(v);
    std::vector<Json> items;
    for (const auto& t : threads_) {
      bool all = true;
      for (const auto& w : wanted)
        all = all && std::find(t.labels.begin(), t.labels.end(), w) != t.labels.end();
      if (all) items.push_back({{"id", t.id}, {"snippet", t.snippet}, {"historyId", "1"}});
    }
    size_t most = 100;
    if (const auto* m = request.query_value("maxResults"))
      most = std::max<size_t>(1, std::stoul(*m));
    size_t offset = 0;
    // A page token is "p" and the offset of the next page. Five matches with `maxResults` 2 give
    // "p2", then "p4", then no token, as 4 + 2 is past the end. Offsets count matches, so a label
    // change between pages can shift them.
    if (const auto* token = request.query_value("pageToken")) {
      if (token->size() < 2 || (*token)[0] != 'p')
        return google_error(400, "invalidArgument", "Invalid pageToken");
      offset = std::stoul(token->substr(1));
    }
    Json reply = {{"threads", Json::array()}, {"resultSizeEstimate", items.size()}};
    for (size_t i = offset; i < items.size() && i < offset + most; ++i)
      reply["threads"].push_back(items[i]);
    if (offset + most < items.size()) reply["nextPageToken"] = "p" + std::to_string(offset + most);
    // An empty page leaves the member out instead of sending an empty list, so a client has to
    // cope with its absence.
    if (reply["threads"].empty()) reply.erase("threads");
    return FakeReply::json(reply);
  }
  if (n == 2 && parts[0] == "threads" && get) return thread_get(parts[1], request);
  if (n == 3 && parts[0] == "threads" && parts[2] == "modify" && !get)
    return thread_modify(parts[1], request);
  if (n == 1 && parts[0] == "messages" && get) {
    const std::string* q = request.query_value("q");
    const std::string prefix = "rfc822msgid:";
    // Only a search by Message-ID is supported; another query, or none, finds nothing. The search
    // covers messages sent through the API, not those placed with put_thread().
    if (!q || q->rfind(prefix, 0) != 0) return FakeReply::json(Json{{"resultSizeEstimate", 0}});
    const std::string wanted = strip_angles(q->substr(prefix.size()));
    std::lock_guard lock(mu_);
    Json found = Json::array();
    for (const auto& s : sent_) {
      for (const auto& [name, value] : s.headers)
        if (ascii_iequals(name, "Message-ID") && strip_angles(value) == wanted)
          found.push_back({{"id", s.id}, {"threadId", s.thread_id.value_or("")}});
    }
    if (found.empty()) return FakeReply::json(Json{{"resultSizeEstimate", 0}});
    return FakeReply::json(Json{{"messages", found}, {"resultSizeEstimate", found.size()}});
  }
  if (n == 2 && parts[0] == "messages" && parts[1] == "send" && !get)
    return outgoing(request, false);
  if (n == 2 && parts[0] == "messages" && get) {
    std::lock_guard lock(mu_);
    for (const auto& t : threads_) {
      // Taken by value, so the labels are added to a copy and the stored message stays as the test
      // gave it.
      for (Json m : t.messages) {
        if (m.value("id", "") != parts[1]) continue;
        m["labelIds"] = t.labels;
        return FakeReply::json(m);
      }
    }
    return google_error(404, "notFound");
  }
  if (n == 4 && parts[0] == "messages" && parts[2] == "attachments" && get) {
    std::lock_guard lock(mu_);
    auto it = attachments_.find(parts[1] + "/" + parts[3]);
    if (it == attachments_.end()) return google_error(404, "notFound");
    // Four characters carry three bytes, and the division rounds down to the right size for
    // unpadded text: 2 characters give 6 / 4 = 1 byte, 3 give 9 / 4 = 2.
    return FakeReply::json(Json{{"size", it->second.size() * 3 / 4}, {"data", it->second}});
  }
  if (n == 1 && parts[0] == "drafts" && !get) return outgoing(request, true);
  if (n == 1 && parts[0] == "drafts" && get) {
    // Drafts found by the Message-ID they were made with, as Gmail's
    // search finds them.
    const std::string* q = request.query_value("q");
    const std::string prefix = "rfc822msgid:";
    Json found = Json::array();
    std::lock_guard lock(mu_);
    if (q && q->rfind(prefix, 0) == 0) {
      const std::string wanted = strip_angles(q->substr(prefix.size()));
      for (const auto& d : drafts_) {
        for (const auto& [name, value] : d.headers)
          if (ascii_iequals(name, "Message-ID") && strip_angles(value) == wanted)
            found.push_back(
                {{"id", d.id},
                 {"message", {{"id", "m-" + d.id}, {"threadId", d.thread_id.value_or("")}}}});
      }
    }
    if (found.empty()) return FakeReply::json(Json{{"resultSizeEstimate", 0}});
    return FakeReply::json(Json{{"drafts", found}, {"resultSizeEstimate", found.size()}});
  }
  if (n == 1 && parts[0] == "labels") {
    std::lock_guard lock(mu_);
    if (get) return FakeReply::json(Json{{"labels", labels_}});
    // With exceptions turned off, broken JSON gives a value that is no object, so it ends in the
    // 400 below instead of a throw. The other routes that read a JSON body rely on this too.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return google_error(400, "invalidArgument", "Invalid label name");
    const std::string name = body["name"];
    // Names clash regardless of ASCII case, so "work" is refused with 409 when "Work" exists.
    for (const auto& l : labels_)
      if (lowered(l.value("name", "")) == lowered(name))
        return google_error(409, "duplicate", "Label name exists or conflicts");
    Json label = {{"id", "Label_" + std::to_string(++serial_)},
                  {"name", name},
                  {"type", "user"},
                  {"labelListVisibility", body.value("labelListVisibility", "")},
                  {"messageListVisibility", body.value("messageListVisibility", "")}};
    labels_.push_back(label);
    return FakeReply::json(label);
  }
  return google_error(404, "notFound", "Not Found: " + request.path);
}

FakeReply FakeGoogle::thread_get(const std::string& id, const FakeRequest& request) {
  // Counted before the pause and before the lock, so reads that overlap in the pause are seen as
  // concurrent. The order of these three lines must stay.
  Concurrent counted(mu_, reads_now_, reads_most_);
  random_pause();
  std::lock_guard lock(mu_);
  const Thread* thread = nullptr;
  for (const auto& t : threads_)
    if (t.id == id) thread = &t;
  if (!thread) return google_error(404, "notFound");
  const std::string* format = request.query_value("format");
  Json messages = Json::array();
  for (Json m : thread->messages) {
    m["labelIds"] = thread->labels;
    // Metadata form cuts the payload down to its type and top headers, dropping body and parts.
    // Header names are compared in lower case, and without `metadataHeaders` all the headers are
    // kept.
    if (format && *format == "metadata") {
      std::vector<std::string> wanted;
      for (const auto& [k, v] : request.query)
        if (k == "metadataHeaders") wanted.push_back(lowered(v));
      Json headers = Json::array();
      for (const auto& h : m["payload"].value("headers", Json::array())) {
        const std::string name = h.is_object() && h.contains("name") && h["name"].is_string()
                                     ? lowered(h["name"].get<std::string>())
                                     : "";
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end())
          headers.push_back(h);
      }
      m["payload"] = {{"mimeType", m["payload"].value("mimeType", "")}, {"headers", headers}};
    }
    messages.push_back(m);
  }
  return FakeReply::json(Json{{"id", thread->id}, {"historyId", "2"}, {"messages", messages}});
}

FakeReply FakeGoogle::thread_modify(const std::string& id, const FakeRequest& request) {
  Concurrent counted(mu_, changes_now_, changes_most_);
  random_pause();
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return google_error(400, "invalidArgument", "Invalid JSON payload");
  std::lock_guard lock(mu_);
  Thread* thread = nullptr;
  for (auto& t : threads_)
    if (t.id == id) thread = &t;
  if (!thread) return google_error(404, "notFound");
  // A missing member or one that is no array counts as an empty list, and entries that are no
  // strings are skipped, so a body without either list changes nothing and still succeeds.
  auto ids = [&](const char* key) {
    std::vector<std::string> out;
    if (body.contains(key) && body[key].is_array())
      for (const auto& v : body[key])
        if (v.is_string()) out.push_back(v);
    return out;
  };
  const auto add = ids("addLabelIds");
  const auto remove = ids("removeLabelIds");
  // All additions are checked before the thread is touched, so one unknown label leaves it
  // unchanged. Labels to remove are not checked; removing one the thread lacks does nothing.
  for (const auto& label : add) {
    bool known = known_system_label(label);
    for (const auto& l : labels_) known = known || l.value("id", "") == label;
    if (!known) return google_error(400, "invalidArgument", "Invalid label: " + label);
  }
  // Removal comes before addition, so a label named in both lists ends up on the thread. From
  // INBOX and UNREAD, removing UNREAD and adding STARRED leaves INBOX and STARRED.
  for (const auto& label : remove)
    thread->labels.erase(std::remove(thread->labels.begin(), thread->labels.end(), label),
                         thread->labels.end());
  for (const auto& label : add)
    if (std::find(thread->labels.begin(), thread->labels.end(), label) == thread->labels.end())
      thread->labels.push_back(label);
  Json messages = Json::array();
  for (const auto& m : thread->messages)
    messages.push_back({{"id", m.value("id", "")}, {"threadId", id}, {"labelIds", thread->labels}});
  return FakeReply::json(Json{{"id", id}, {"messages", messages}});
}

FakeReply FakeGoogle::outgoing(const FakeRequest& request, bool draft) {
  const Json body = Json::parse(request.body, nullptr, false);
  // Points at the object that holds `raw` and `threadId`: the body itself for a send, its
  // "message" member for a draft. It refers into `body`, which must outlive it.
  const Json* holder = &body;
  if (draft) {
    if (!body.is_object() || !body.contains("message"))
      return google_error(400, "invalidArgument", "Missing message");
    holder = &body["message"];
  }
  if (!holder->is_object() || !holder->contains("raw") || !(*holder)["raw"].is_string())
    return google_error(400, "invalidArgument", "Recipient address required");
  Outgoing out;
  const std::string raw = (*holder)["raw"];
  // Noted before decoding, which accepts padding at the end. A "+" or "/" makes the decoding below
  // fail, so a message that is kept with this flag set had trailing "=" signs.
  out.raw_padded = raw.find_first_of("=+/") != std::string::npos;
  auto decoded = b64_decode(raw, true);
  if (!decoded)
    return google_error(400, "invalidArgument",
                        "Invalid value for ByteString: " + raw.substr(0, 20));
  out.raw = *decoded;
  // Without an empty line the whole text counts as headers and the body stays empty.
  const size_t blank = out.raw.find("\r\n\r\n");
  const std::string head = out.raw.substr(0, blank);
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    // The line break goes but the leading blank stays, so "Subject: a" followed by " b" gives the
    // value "a b". A folded line before the first header has nothing to continue and is read as a
    // line of its own.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.headers.empty()) {
      // A folded line continues the header before it.
      out.headers.back().second += line;
      at = end + 2;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Skips the colon and at most one space: in "To: x" the colon is at 2 and the value starts
      // at 4. Further spaces are kept, so a test sees them.
      out.headers.emplace_back(
          line.substr(0, colon),
          line.substr(colon + 1 + (colon + 1 < line.size() && line[colon + 1] == ' ')));
    } else {
      // A line without a colon is kept as a name with an empty value, so a malformed header shows
      // up in the record.
      out.headers.emplace_back(line, "");
    }
    at = end + 2;
  }
  // The body uses the standard alphabet, unlike `raw`. A body that can't be decoded, for one
  // because it has line breaks, is recorded as "<not base64>" and the message is still accepted.
  if (blank != std::string::npos)
    out.body = b64_decode(out.raw.substr(blank + 4), false).value_or("<not base64>");
  if (holder->contains("threadId") && (*holder)["threadId"].is_string())
    out.thread_id = (*holder)["threadId"];
  std::lock_guard lock(mu_);
  // Taken only once the request has been accepted, so a refused one uses up neither a number nor a
  // pending keep_then_fail().
  out.id = (draft ? "r-" : "m-") + std::to_string(++serial_);
  // Reuses the number just given, so "m-7" gets thread "t-7". The thread exists only in this
  // record: it is not added to `threads_` and can't be read back as a thread.
  if (!out.thread_id) out.thread_id = "t-" + std::to_string(serial_);
  (draft ? drafts_ : sent_).push_back(out);
  // Runs after the message is stored, so the client sees a failure although the send took effect.
  // A search by Message-ID then finds it, which tells a client not to send it twice.
  if (keep_then_fail_) {
    const int status = *keep_then_fail_;
    keep_then_fail_.reset();
    if (status != 0) return google_error(status, "backendError", "Backend Error");
    FakeReply stalled;
    stalled.headers.emplace_back("Content-Type", "application/json");
    stalled.chunks = {"{\"id\": "};
    // The head and the start of the JSON go out and the connection is held open, so the client
    // knows of a success but waits for the rest of the body.
    stalled.hold_open = true;
    return stalled;
  }
  if (draft) {
    // The message inside a draft has an id of its own, made from the draft's: "r-7" holds "m-r-7".
    // The draft search builds it the same way, so the two must change together.
    return FakeReply::json(
        Json{{"id", out.id},
             {"message",
              {{"id", "m-" + out.id}, {"threadId", *out.thread_id}, {"labelIds", {"DRAFT"}}}}});
  }
  return FakeReply::json(
      Json{{"id", out.id}, {"threadId", *out.thread_id}, {"labelIds", {"SENT"}}});
}

FakeReply FakeGoogle::calendar(const FakeRequest& request) {
  const auto parts = segments(std::string_view(request.path).substr(std::strlen(kCalendar) + 1));
  const bool get = request.method == "GET";
  const size_t n = parts.size();
  // Only the alias "primary" is known; the account's address used as calendar id gets 404.
  // Checking it here spares the event routes below the same test.
  if (n >= 2 && parts[0] == "calendars" && parts[1] != "primary")
    return google_error(404, "notFound");
  if (n == 2 && parts[0] == "calendars" && get) {
    std::lock_guard lock(mu_);
    Json reply = {
        {"kind", "calendar#calendar"}, {"id", behaviour_.email}, {"summary", behaviour_.email}};
    // The zone is sent as the JSON it was set to, so a test can also serve a value that is no
    // string.
    if (calendar_zone_) reply["timeZone"] = *calendar_zone_;
    return FakeReply::json(reply);
  }
  if (n == 3 && parts[0] == "calendars" && parts[2] == "events" && get) {
    std::lock_guard lock(mu_);
    Paging paging;
    paging.page_size = event_page_size_;
    // The client can make a page smaller but not larger than the configured size: with 250 set,
    // `maxResults` 2500 still gives 250, and 0 gives 1.
    if (const auto* m = request.query_value("maxResults"))
      paging.page_size = std::min<size_t>(paging.page_size, std::max<size_t>(1, std::stoul(*m)));
    return paged_reply(request, events_, paging);
  }
  if (n == 3 && parts[0] == "calendars" && parts[2] == "events" && !get)
    return event_insert(request);
  if (n == 4 && parts[0] == "calendars" && parts[2] == "events" && get) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      if (e.value("id", "") == parts[3]) return FakeReply::json(e);
    return google_error(404, "notFound", "Not Found");
  }
  if (n == 1 && parts[0] == "freeBusy" && !get) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("timeMin") || !body.contains("timeMax"))
      return google_error(400, "required", "Missing timeMin or timeMax");
    std::lock_guard lock(mu_);
    // The range is echoed and the busy part is what set_busy() last stored. It is not derived from
    // the events or cut to the range, so a test that needs them to agree must set both.
    return FakeReply::json(Json{{"kind", "calendar#freeBusy"},
                                {"timeMin", body["timeMin"]},
                                {"timeMax", body["timeMax"]},
                                {"calendars", {{"primary", busy_}}}});
  }
  return google_error(404, "notFound", "Not Found: " + request.path);
}

FakeReply FakeGoogle::event_insert(const FakeRequest& request) {
  // Broken JSON fails the object test below, so it gets the same 400 as a missing start or end.
  Json event = Json::parse(request.body, nullptr, false);
  if (!event.is_object() || !event.contains("start") || !event.contains("end"))
    return google_error(400, "required", "Missing end time.");
  std::lock_guard lock(mu_);
  // An id chosen by the client is checked for shape and then for a clash. The 409 lets a client
  // that repeats an insert with the same id learn that the first one arrived, without a second
  // event being made.
  if (event.contains("id")) {
    if (!event["id"].is_string()) return google_error(400, "invalid", "Invalid resource id value.");
    const std::string id = event["id"];
    const bool shaped =
        id.size() >= 5 && id.size() <= 1024 && std::all_of(id.begin(), id.end(), [](char c) {
          // The letters stop at "v", so "event1" is accepted, while "xmas1" is refused for its "x"
          // and "ev1" for having fewer than 5 characters.
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
        });
    if (!shaped) return google_error(400, "invalid", "Invalid resource id value.");
    for (const auto& e : events_)
      if (e.value("id", "") == id)
        return google_error(409, "duplicate", "The requested identifier already exists.");
  } else {
    // The fixed letters keep a generated id within the rule for client ids: even the shortest,
    // such as "ev1a0", has 5 characters.
    event["id"] = "ev" + std::to_string(++serial_) + "a0";
  }
  // Overwrites what the client sent for these two members. The reply is the event as stored, so a
  // later read gives the same object.
  event["status"] = "confirmed";
  event["kind"] = "calendar#event";
  events_.push_back(event);
  return FakeReply::json(event);
}

}  // namespace qm::testing
