/*
 * Plays Microsoft's sign-in and profile endpoints in memory and wires up the Graph routes, so
 * tests can run the whole connection over HTTP. The constructor binds paths to handlers, which
 * follow the Behaviour a test installs with set. A sign-in passes through authorize, which stores
 * a consent under a fresh code, then token, which checks and spends that code and records which
 * identity owns the new tokens, and then profile, which finds the identity by its access token.
 * Codes, owners and behaviour are shared under mu_; methods ending in _locked need it held by the
 * caller.
 */
#include "fake_microsoft/fake_microsoft.h"

#include "base/random.h"
#include "base/url.h"
#include "fake_http/oauth.h"

namespace qm::testing {
namespace {

// The order matters: all_scopes joins the names as listed, and authorize and token compare the
// client's scope with that text exactly.
constexpr const char* kScopes[] = {
    "openid",         "profile",   "offline_access",      "User.Read",
    "Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite", "MailboxSettings.Read"};

// Keeps the member in the reply as null instead of leaving it out.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The identity platform's refusals carry the AADSTS code and a trace on
// lines of their own.
std::string aadsts(const std::string& code, const std::string& text) {
  return code + ": " + text + "\r\nTrace ID: 0f1e2d3c\r\nCorrelation ID: 4b5a6978";
}

}  // namespace

std::string FakeMicrosoft::all_scopes() {
  std::string out;
  for (const char* s : kScopes) out += (out.empty() ? "" : " ") + std::string(s);
  return out;
}

// The handlers capture this, so the object must stay in place for as long as http_ can serve
// requests.
FakeMicrosoft::FakeMicrosoft() {
  http_.route("GET", kAuthorizePath, [this](const FakeRequest& r) { return authorize(r); });
  http_.route("POST", kTokenPath, [this](const FakeRequest& r) { return token(r); });
  http_.route("GET", kProfilePath, [this](const FakeRequest& r) { return profile(r); });
  http_.route("GET", kMailboxSettingsPath,
              [this](const FakeRequest& r) { return mailbox_settings(r); });
  http_.route("GET", kCalendarViewPath, [this](const FakeRequest& r) { return calendar_view(r); });
  http_.route("POST", kEventsPath, [this](const FakeRequest& r) { return create_event(r); });
  http_.route("POST", kSchedulePath, [this](const FakeRequest& r) { return schedule(r); });
  http_.route("POST", kBatchPath, [this](const FakeRequest& r) { return batch(r); });
  for (const char* prefix : {"/v1.0/me/messages", "/v1.0/me/mailFolders", "/v1.0/me/outlook/"})
    http_.route_prefix("GET", prefix, [this](const FakeRequest& r) { return mailbox(r); });
  // The same prefixes as for GET, but these methods go to mailbox_write, which changes the store.
  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    for (const char* prefix : {"/v1.0/me/messages", "/v1.0/me/mailFolders", "/v1.0/me/outlook/"})
      http_.route_prefix(method, prefix, [this](const FakeRequest& r) { return mailbox_write(r); });
  }
}

// Replaces all settings at once; codes and tokens already issued stay valid and keep their owners.
void FakeMicrosoft::set(Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(behaviour);
}

FakeMicrosoft::Behaviour FakeMicrosoft::behaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

// Gives a test a working refresh token without a sign-in. It belongs to the identity set at this
// moment, and a later change of behaviour does not alter that.
std::string FakeMicrosoft::mint_refresh_token(size_t length) {
  std::lock_guard lock(mu_);
  const std::string token = mint_locked("refresh", length);
  refresh_owner_[token] = behaviour_.identity;
  return token;
}

// With rotation on, a spent token is erased from refresh_owner_ and so no longer appears here.
std::set<std::string> FakeMicrosoft::live_refresh_tokens() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [token, owner] : refresh_owner_) out.insert(token);
  return out;
}

std::vector<std::string> FakeMicrosoft::access_tokens() const {
  std::lock_guard lock(mu_);
  return access_order_;
}

std::optional<std::string> FakeMicrosoft::access_token_owner(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = access_owner_.find(token);
  if (it == access_owner_.end()) return std::nullopt;
  return it->second.profile_id;
}

size_t FakeMicrosoft::count(const std::string& path) const { return http_.count(path); }

// All kinds of token draw on the one serial_, so each gets a number of its own.
std::string FakeMicrosoft::mint_locked(const char* kind, size_t length) {
  return marked_token(kMarker, kind, ++serial_, length);
}

// Optional claims are left out when unset, not sent as null. The third part of the token is a
// fixed text, not a computed signature, so a client that verifies signatures would reject it.
std::string FakeMicrosoft::id_token_locked(const Identity& identity) const {
  Json claims{{"aud", kClientId}, {"ver", "2.0"}, {"name", "Ada Lovelace"}};
  if (identity.oid) claims["oid"] = *identity.oid;
  if (identity.tid) claims["tid"] = *identity.tid;
  if (identity.preferred_username) claims["preferred_username"] = *identity.preferred_username;
  std::string payload = claims.dump();
  const std::string header = fake_base64url(R"({"alg":"RS256","typ":"JWT"})");
  switch (behaviour_.id_token_form) {
    case IdTokenForm::normal:
      break;
    case IdTokenForm::padded:
    case IdTokenForm::trailing_bits: {
      // A payload whose encoding ends between bytes.
      std::string encoded = fake_base64url(payload);
      // The loop counts on an encoding without padding. A 30-byte payload encodes to 40
      // characters, a multiple of 4, so a space is added, which JSON allows; 31 bytes give 42, and
      // the padded form then appends "==".
      while (encoded.size() % 4 == 0) {
        payload += " ";
        encoded = fake_base64url(payload);
      }
      if (behaviour_.id_token_form == IdTokenForm::padded)
        return header + "." + encoded + std::string(4 - encoded.size() % 4, '=') + ".c2ln";
      // The same bytes, with one of the bits left over set.
      static const std::string kAlphabet =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      // The unused low bits of the last character are zero, so the next letter sets just the
      // lowest one: "Q" (16) becomes "R" (17). For the same reason the index is at most 60 and the
      // step stays inside the alphabet.
      encoded.back() = kAlphabet[kAlphabet.find(encoded.back()) + 1];
      return header + "." + encoded + ".c2ln";
    }
    case IdTokenForm::one_dot:
      return header + "." + fake_base64url(payload);
    case IdTokenForm::no_dot:
      return fake_base64url(payload);
    // The JSON breaks off after a key, while the next form is valid JSON that is not an object.
    case IdTokenForm::not_json:
      return header + "." + fake_base64url("{\"oid\":") + ".c2ln";
    case IdTokenForm::array:
      return header + "." + fake_base64url("[" + payload + "]") + ".c2ln";
  }
  return header + "." + fake_base64url(payload) + ".c2ln";
}

FakeReply FakeMicrosoft::authorize(const FakeRequest& request) {
  static const char* kKeys[] = {
      "client_id",      "response_type",         "response_mode", "redirect_uri", "scope",
      "code_challenge", "code_challenge_method", "state",         "prompt"};
  // Count and order are both fixed, which is what lets the checks below read the values by
  // position, q[0] to q[8].
  if (request.query.size() != std::size(kKeys))
    return FakeReply::text(400, "the authorization request must carry nine pairs");
  for (size_t i = 0; i < request.query.size(); ++i) {
    if (request.query[i].first != kKeys[i])
      return FakeReply::text(400, "pair " + std::to_string(i + 1) + " must be " + kKeys[i]);
  }
  const auto& q = request.query;
  const std::string& redirect = q[3].second;
  if (q[0].second != kClientId) return FakeReply::text(400, "unknown client");
  const std::string prefix = "http://localhost:";
  // Only digits may follow the colon, and at least one, so a path or a missing port is refused.
  if (!redirect.starts_with(prefix) || redirect.size() == prefix.size() ||
      redirect.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
    return FakeReply::text(400, "the redirect must be http://localhost:<port>");
  // A SHA-256 digest of 32 bytes takes 43 base64url characters without padding, hence the length
  // asked of the code challenge.
  if (q[1].second != "code" || q[2].second != "query" || q[4].second != all_scopes() ||
      q[5].second.size() != 43 || q[6].second != "S256" || q[7].second.empty() ||
      q[8].second != "select_account")
    return FakeReply::text(400, "the authorization request is malformed");
  std::lock_guard lock(mu_);
  url::FormPairs back;
  // A declined consent still returns to the redirect with the state, so the client can tie the
  // error to its own request.
  if (behaviour_.decline_error) {
    back = {{"error", *behaviour_.decline_error},
            {"error_description", behaviour_.decline_description},
            {"state", q[7].second}};
  } else {
    const std::string code = "code-" + std::to_string(++serial_) + "-" + random_hex(8);
    Identity identity = behaviour_.identity;
    // Queued identities are used up one per consent, in order; after that the standing identity
    // applies again. This lets a test sign in different accounts in turn.
    if (!behaviour_.next_identities.empty()) {
      identity = behaviour_.next_identities.front();
      behaviour_.next_identities.erase(behaviour_.next_identities.begin());
    }
    codes_[code] = Consent{q[5].second, redirect, identity, false};
    back = {{"code", code}, {"state", q[7].second}};
  }
  return redirect_reply(redirect + "/?" + url::form_encode(back));
}

FakeReply FakeMicrosoft::token(const FakeRequest& request) {
  const auto form = url::form_decode(request.body);
  std::lock_guard lock(mu_);
  if (auto page = take_html_error(behaviour_.token_html_status)) return std::move(*page);
  const std::string* id = form_value(form, "client_id");
  const std::string* grant = form_value(form, "grant_type");
  const std::string* scope = form_value(form, "scope");
  if (!id || *id != kClientId)
    return oauth_refusal(400, "unauthorized_client",
                         aadsts("AADSTS700016", "Application with identifier was not found."));
  if (!grant || !scope || *scope != all_scopes())
    return oauth_refusal(400, "invalid_request",
                         aadsts("AADSTS900144", "The request is malformed."));
  Json reply{{"token_type", "Bearer"}, {"ext_expires_in", 3599}};
  Identity identity = behaviour_.identity;
  if (*grant == "authorization_code") {
    const std::string* code = form_value(form, "code");
    const std::string* verifier = form_value(form, "code_verifier");
    const std::string* redirect = form_value(form, "redirect_uri");
    auto it = code ? codes_.find(*code) : codes_.end();
    // A spent code stays in codes_ marked as used, so a replay is refused like an unknown one. The
    // redirect must equal the one given to authorize.
    if (it == codes_.end() || it->second.used || !redirect || *redirect != it->second.redirect_uri)
      return oauth_refusal(400, "invalid_grant",
                           aadsts("AADSTS70000", "The provided authorization code is invalid."));
    // Checked before the code is marked as used, so a wrong verifier does not spend it.
    if (!verifier || fake_s256(*verifier) != it->second.challenge)
      return oauth_refusal(
          400, "invalid_grant",
          aadsts("AADSTS501481", "The Code_Verifier does not match the code_challenge."));
    it->second.used = true;
    // The identity is the one fixed at consent, even if the behaviour has changed since.
    identity = it->second.identity;
    if (behaviour_.give_refresh_token) {
      const std::string refresh = mint_locked("refresh", behaviour_.refresh_token_length);
      refresh_owner_[refresh] = identity;
      reply["refresh_token"] = refresh;
    }
    if (behaviour_.give_id_token) reply["id_token"] = id_token_locked(identity);
  } else if (*grant == "refresh_token") {
    const std::string* refresh = form_value(form, "refresh_token");
    auto owner = refresh ? refresh_owner_.find(*refresh) : refresh_owner_.end();
    if (owner == refresh_owner_.end())
      return oauth_refusal(400, "invalid_grant",
                           aadsts("AADSTS70000", "The provided grant has expired or was revoked."));
    identity = owner->second;
    if (behaviour_.rotate) {
      const std::string fresh = mint_locked("refresh", behaviour_.refresh_token_length);
      // The identity was copied above, because owner is invalid after this erase. From here on the
      // old token is refused.
      refresh_owner_.erase(owner);
      refresh_owner_[fresh] = identity;
      reply["refresh_token"] = fresh;
    } else {
      reply["refresh_token"] = *refresh;
    }
  } else {
    return oauth_refusal(400, "unsupported_grant_type",
                         aadsts("AADSTS70003", "The app requested an unsupported grant type."));
  }
  const std::string access = mint_locked("access", 0);
  access_owner_[access] = identity;
  access_order_.push_back(access);
  reply["access_token"] = access;
  reply["expires_in"] = behaviour_.expires_in;
  // When unset, the reply has no scope member at all.
  if (behaviour_.scope) reply["scope"] = *behaviour_.scope;
  return FakeReply::json(reply);
}

FakeReply FakeMicrosoft::profile(const FakeRequest& request) {
  const auto bearer = request.bearer();
  std::lock_guard lock(mu_);
  auto owner = bearer ? access_owner_.find(*bearer) : access_owner_.end();
  // An unknown or absent token gives 401 before the configured status is considered, so
  // profile_status shows only to a caller with a token issued here.
  if (owner == access_owner_.end())
    return FakeReply::json(
        Json{{"error",
              {{"code", "InvalidAuthenticationToken"}, {"message", "Access token is empty."}}}},
        401);
  if (behaviour_.profile_status) {
    return FakeReply::json(
        Json{{"error",
              {{"code", "Authorization_RequestDenied"},
               {"message", "Insufficient privileges to complete the operation."}}}},
        *behaviour_.profile_status);
  }
  const Identity& who = owner->second;
  return FakeReply::json(Json{{"@odata.context", base_url() + "/v1.0/$metadata#users/$entity"},
                              {"id", who.profile_id},
                              {"mail", optional_text(who.mail)},
                              {"userPrincipalName", optional_text(who.user_principal_name)}});
}

}  // namespace qm::testing
