#include "fake_google/fake_google.h"

#include "base/random.h"
#include "base/url.h"
#include "fake_http/oauth.h"

namespace qm::testing {
namespace {

constexpr const char* kScopePrefix = "https://www.googleapis.com/auth/";
constexpr const char* kScopes[] = {"calendar.readonly", "calendar.events", "gmail.readonly",
                                   "gmail.compose", "gmail.modify"};

}  // namespace

std::string FakeGoogle::all_scopes() {
  std::string out;
  for (const char* s : kScopes) out += (out.empty() ? "" : " ") + std::string(kScopePrefix) + s;
  return out;
}

FakeGoogle::FakeGoogle() {
  http_.route("GET", "/o/oauth2/v2/auth", [this](const FakeRequest& r) { return consent(r); });
  http_.route("POST", "/token", [this](const FakeRequest& r) { return token(r); });
  http_.route("POST", "/revoke", [this](const FakeRequest& r) { return revoke(r); });
  http_.route("GET", "/gmail/v1/users/me/profile",
              [this](const FakeRequest& r) { return profile(r); });
}

void FakeGoogle::set(Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(behaviour);
}

FakeGoogle::Behaviour FakeGoogle::behaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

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

std::string FakeGoogle::mint_refresh_token(size_t length) {
  std::lock_guard lock(mu_);
  return mint_locked("refresh", length);
}

size_t FakeGoogle::count(const std::string& path) const { return http_.count(path); }

std::string FakeGoogle::mint_locked(const char* kind, size_t length) {
  return marked_token(kMarker, kind, ++serial_, length);
}

FakeReply FakeGoogle::consent(const FakeRequest& request) {
  static const char* kKeys[] = {"client_id", "redirect_uri",   "response_type",
                                "scope",     "code_challenge", "code_challenge_method",
                                "state",     "access_type",    "prompt"};
  if (request.query.size() != std::size(kKeys))
    return FakeReply::text(400, "the authorization request must carry nine pairs");
  for (size_t i = 0; i < request.query.size(); ++i) {
    if (request.query[i].first != kKeys[i])
      return FakeReply::text(400, "pair " + std::to_string(i + 1) + " must be " + kKeys[i]);
  }
  const auto& q = request.query;
  const std::string& redirect = q[1].second;
  if (q[0].second != kClientId) return FakeReply::text(400, "unknown client");
  if (!redirect.starts_with("http://127.0.0.1:") || redirect.find('/', 17) != std::string::npos)
    return FakeReply::text(400, "the redirect must be a loopback address without a path");
  if (q[2].second != "code" || q[3].second != all_scopes() || q[5].second != "S256" ||
      q[6].second.empty() || q[7].second != "offline" || q[8].second != "consent select_account" ||
      q[4].second.size() != 43)
    return FakeReply::text(400, "the authorization request is malformed");
  std::lock_guard lock(mu_);
  url::FormPairs back;
  if (behaviour_.decline) {
    back = {{"error", "access_denied"}, {"state", q[6].second}};
  } else {
    const std::string code = "code-" + std::to_string(++serial_) + "-" + random_hex(8);
    std::string email = behaviour_.email;
    if (!behaviour_.next_emails.empty()) {
      email = behaviour_.next_emails.front();
      behaviour_.next_emails.erase(behaviour_.next_emails.begin());
    }
    codes_[code] = Consent{q[4].second, redirect, email, false};
    back = {{"code", code}, {"state", q[6].second}, {"scope", all_scopes()}};
  }
  return redirect_reply(redirect + "?" + url::form_encode(back));
}

FakeReply FakeGoogle::token(const FakeRequest& request) {
  const auto form = url::form_decode(request.body);
  std::lock_guard lock(mu_);
  if (auto page = take_html_error(behaviour_.token_html_status)) return std::move(*page);
  const std::string* id = form_value(form, "client_id");
  const std::string* secret = form_value(form, "client_secret");
  const std::string* grant = form_value(form, "grant_type");
  if (!id || *id != kClientId || !secret || *secret != kClientSecret)
    return oauth_refusal(401, "invalid_client", "The OAuth client was not found.");
  if (!grant) return oauth_refusal(400, "unsupported_grant_type", "Invalid grant_type: ");
  Json reply{{"token_type", "Bearer"}};
  std::string email = behaviour_.email;
  if (*grant == "authorization_code") {
    const std::string* code = form_value(form, "code");
    const std::string* verifier = form_value(form, "code_verifier");
    const std::string* redirect = form_value(form, "redirect_uri");
    auto it = code ? codes_.find(*code) : codes_.end();
    if (it == codes_.end() || it->second.used || !verifier || !redirect ||
        *redirect != it->second.redirect_uri || fake_s256(*verifier) != it->second.challenge)
      return oauth_refusal(400, "invalid_grant", "Bad Request");
    it->second.used = true;
    email = it->second.email;
    if (behaviour_.give_refresh_token) {
      const std::string refresh = mint_locked("refresh", behaviour_.refresh_token_length);
      refresh_tokens_.insert(refresh);
      refresh_owner_[refresh] = email;
      reply["refresh_token"] = refresh;
    }
    if (behaviour_.scope) reply["scope"] = *behaviour_.scope;
  } else if (*grant == "refresh_token") {
    const std::string* refresh = form_value(form, "refresh_token");
    if (!refresh || refresh_tokens_.count(*refresh) == 0)
      return oauth_refusal(400, "invalid_grant", "Token has been expired or revoked.");
    if (auto owner = refresh_owner_.find(*refresh); owner != refresh_owner_.end())
      email = owner->second;
  } else {
    return oauth_refusal(400, "unsupported_grant_type", "Invalid grant_type: " + *grant);
  }
  const std::string access = mint_locked("access", 0);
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
  if (!token || refresh_tokens_.erase(*token) == 0) return oauth_refusal(400, "invalid_token", "");
  revoked_.push_back(*token);
  return FakeReply::json(Json::object());
}

FakeReply FakeGoogle::profile(const FakeRequest& request) {
  const auto bearer = request.bearer();
  std::lock_guard lock(mu_);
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
