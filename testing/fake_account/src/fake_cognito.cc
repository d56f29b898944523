/*
 * Plays the JSON interface of a Cognito user pool in memory: sign-up, emailed codes, sessions, and
 * the minting, refreshing and revoking of tokens. handle checks the shape of a request and
 * handle_locked picks the operation named in its target header. Codes go from mail_code into a
 * mailbox that tests can read, code_matches compares them, and tokens_for mints tokens that
 * FakeAccountApi later turns back into emails. Codes, sessions and tokens draw on one counter,
 * which makes their values repeatable for the same sequence of calls. handle_locked and those
 * helpers run with the mutex already held and must not lock it again.
 */
#include "fake_account/fake_cognito.h"

namespace qm::testing {

namespace {

constexpr std::string_view kTargetPrefix = "AWSCognitoIdentityProviderService.";
constexpr const char* kAttemptLimit = "Attempt limit exceeded, please try after some time.";

// The error type goes into both the body and a header, so a client may read either. An empty
// message is left out of the body.
FakeReply refusal(const std::string& type, std::string message = {}, int status = 400) {
  Json body = {{"__type", type}};
  if (!message.empty()) body["message"] = std::move(message);
  FakeReply reply = FakeReply::json(body, status);
  reply.headers.push_back({"x-amzn-ErrorType", type});
  return reply;
}

// Follows one key or two nested ones. A missing key, a parent that is not an object or a value
// that is not text gives an empty string, so callers see absent and empty alike.
std::string text_at(const Json& body, const char* a, const char* b = nullptr) {
  const Json* v = &body;
  for (const char* key : {a, b}) {
    if (key == nullptr) break;
    if (!v->is_object() || !v->contains(key)) return {};
    v = &(*v)[key];
  }
  return v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// The URL alphabet of Base64 without padding. Three bytes make 24 bits, read as four groups of
// six: "Man" is 0x4D616E, giving 19, 22, 5 and 46, hence "TWFu". The casts to uint8_t keep bytes
// above 127 from turning negative before the shift.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // A remainder of one byte gives two characters and one of two bytes gives three: "M" becomes
  // "TQ" and "Ma" becomes "TWE". No equals signs follow.
  if (bytes.size() - i == 1) {
    const uint32_t n = uint8_t(bytes[i]) << 16;
    for (int s : {18, 12}) out.push_back(kAlphabet[(n >> s) & 63]);
  } else if (bytes.size() - i == 2) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  return out;
}

FakeCognito::FakeCognito(std::string client_id) : client_id_(std::move(client_id)) {
  http_.route("POST", "/", [this](const FakeRequest& request) { return handle(request); });
}

// An empty sub becomes "sub-" plus the email, the same form SignUp uses. An existing user with
// that email is replaced.
void FakeCognito::add_user(const std::string& email, bool confirmed, std::string sub) {
  std::lock_guard lock(mutex_);
  users_[email] = User{sub.empty() ? "sub-" + email : std::move(sub), confirmed};
}

bool FakeCognito::confirmed(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(email);
  return it != users_.end() && it->second.confirmed;
}

// Empty for an unknown email.
std::string FakeCognito::sub_of(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(email);
  return it != users_.end() ? it->second.sub : std::string();
}

// The newest code is the one code_matches accepts. It stays in the mailbox after it has been used
// or has expired.
std::optional<std::string> FakeCognito::last_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto it = mailbox_.find(email);
  if (it == mailbox_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

size_t FakeCognito::mails(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto it = mailbox_.find(email);
  return it == mailbox_.end() ? 0 : it->second.size();
}

// Marks the codes mailed so far. Marks are kept per email and code, so one mailed later with a
// different value still works.
void FakeCognito::expire_codes() {
  std::lock_guard lock(mutex_);
  for (const auto& [email, codes] : mailbox_)
    for (const auto& code : codes) expired_codes_.insert(email + "/" + code);
}

// Sessions stay known but are refused from now on; those opened later are unaffected.
void FakeCognito::expire_sessions() {
  std::lock_guard lock(mutex_);
  for (const auto& [session, email] : sessions_) expired_sessions_.insert(session);
}

void FakeCognito::set_signup_closed(bool closed) {
  std::lock_guard l(mutex_);
  signup_closed_ = closed;
}
// ConfirmSignUp hands out a session for signing in only when this is on and the request carried a
// session itself.
void FakeCognito::set_auto_sign_in(bool on) {
  std::lock_guard l(mutex_);
  auto_sign_in_ = on;
}
// While on, a wrong sign-in code is answered with a fresh session instead of an error, until the
// attempts run out.
void FakeCognito::set_new_challenge_on_wrong(bool on) {
  std::lock_guard l(mutex_);
  new_challenge_on_wrong_ = on;
}
// The nth wrong code locks the email: with 3, two are plain mismatches and the third locks.
void FakeCognito::set_max_failed_attempts(int n) {
  std::lock_guard l(mutex_);
  max_failed_ = n;
}
// How many codes an email may have been sent within kCodeWindow before a request for another is
// refused.
void FakeCognito::set_code_limit(size_t n) {
  std::lock_guard l(mutex_);
  code_limit_ = n;
}
// While on, a refresh spends the token it used and returns a new one.
void FakeCognito::set_rotate_refresh(bool on) {
  std::lock_guard l(mutex_);
  rotate_ = on;
}
// A minimum, reached by padding; a token already longer than this is not cut.
void FakeCognito::set_refresh_token_length(size_t n) {
  std::lock_guard l(mutex_);
  refresh_length_ = n;
}
void FakeCognito::set_id_token_shape(IdTokenShape shape) {
  std::lock_guard l(mutex_);
  shape_ = shape;
}
// Sent as ExpiresIn just as given, so it may be any JSON value, a number or not.
void FakeCognito::set_expires_in(Json value) {
  std::lock_guard l(mutex_);
  expires_in_ = std::move(value);
}
// Affects the email claim of the ID token and nothing in the stored user.
void FakeCognito::set_email_case(bool upper) {
  std::lock_guard l(mutex_);
  email_upper_ = upper;
}

// Overrides the operation before it has any effect, though handle's own checks still come first.
// The count works as in FakeAccountApi::reply_next: a value of zero or less still refuses once.
void FakeCognito::refuse_next(const std::string& operation, std::string type, int status,
                              std::string message, int times) {
  std::lock_guard lock(mutex_);
  refusals_[operation] = Refusal{std::move(type), status, std::move(message), times};
}

bool FakeCognito::live_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return access_tokens_.count(token) > 0;
}

// A token stays live until it is dropped or revoke_all clears it; nothing here ends it by time.
std::optional<std::string> FakeCognito::email_of_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = access_tokens_.find(token);
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

// The matching refresh token still works, so a client can recover from the 401 that follows by
// refreshing.
void FakeCognito::drop_access_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  access_tokens_.erase(token);
}

bool FakeCognito::revoked(const std::string& refresh_token) const {
  std::lock_guard lock(mutex_);
  return revoked_.count(refresh_token) > 0;
}

// The one minted last, even if it has since been revoked.
std::string FakeCognito::refresh_token_of(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto it = newest_refresh_.find(email);
  return it != newest_refresh_.end() ? it->second : std::string();
}

// Access tokens are forgotten while refresh tokens stay listed and are marked, which is what
// revoked looks at. Open sessions are not touched.
void FakeCognito::revoke_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [token, email] : refresh_tokens_) revoked_.insert(token);
  access_tokens_.clear();
}

std::vector<std::string> FakeCognito::operations() const {
  std::vector<std::string> out;
  for (const auto& request : http_.requests()) {
    const std::string* target = request.header("X-Amz-Target");
    // A request without a proper target still adds an empty string, so positions match those in
    // the request log.
    out.push_back(target != nullptr && target->starts_with(kTargetPrefix)
                      ? target->substr(kTargetPrefix.size())
                      : std::string());
  }
  return out;
}

std::vector<Json> FakeCognito::bodies(const std::string& operation) const {
  std::vector<Json> out;
  const std::string target = std::string(kTargetPrefix) + operation;
  for (const auto& request : http_.requests()) {
    const std::string* header = request.header("X-Amz-Target");
    if (header == nullptr || *header != target) continue;
    // A body that does not parse is kept as a discarded value; nothing is thrown.
    out.push_back(Json::parse(request.body, nullptr, false));
  }
  return out;
}

std::string FakeCognito::mail_code(const std::string& email, size_t digits) {
  // Repeatable digits from the counter, filled on the left with 4s or cut on the right. A counter
  // of 1 gives 7932, so "447932" for six digits and "44447932" for eight; a counter of 200 gives
  // 1583813, cut to "158381".
  std::string code = std::to_string(++counter_ * 7919 + 13);
  code.insert(0, digits > code.size() ? digits - code.size() : 0, '4');
  code.resize(digits);
  mailbox_[email].push_back(code);
  // Read by code_allowed. The sign-up code is recorded here as well, so it uses up part of the
  // limit.
  mailed_at_[email].push_back(std::chrono::steady_clock::now());
  // A new code starts its own count of failed attempts.
  failed_.erase(email);
  locked_.erase(email);
  return code;
}

// Forgets mailings older than the window and checks that there is room for one more; mail_code
// does the recording. With a limit of 5, four recent codes allow another and five do not. The
// steady clock keeps a change of the system time from shifting the window.
bool FakeCognito::code_allowed(const std::string& email) {
  auto& sent = mailed_at_[email];
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(sent, [&](auto at) { return now - at >= kCodeWindow; });
  return sent.size() < code_limit_;
}

// The email must belong to a known user, because users_[email] would otherwise add a blank one.
// The tokens from one call share a number.
Json FakeCognito::tokens_for(const std::string& email, bool with_refresh) {
  const std::string n = std::to_string(++counter_);
  const std::string access = "access-" + n;
  access_tokens_[access] = email;
  Json claims = {{"sub", users_[email].sub}, {"token_use", "id"}};
  if (shape_ == IdTokenShape::other_sub) claims["sub"] = "another-sub";
  if (shape_ != IdTokenShape::without_email) {
    std::string address = email;
    if (email_upper_)
      for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    claims["email"] = address;
  }
  // Normally three parts joined by dots, with real claims in the middle and a fixed text where a
  // signature would be. The without_dot shape gives a token that cannot be split into parts.
  const std::string id =
      shape_ == IdTokenShape::without_dot
          ? "nodottoken" + n
          : base64url(R"({"alg":"none"})") + "." + base64url(claims.dump()) + ".sig";
  Json result = {{"AccessToken", access},
                 {"IdToken", id},
                 {"ExpiresIn", expires_in_},
                 {"TokenType", "Bearer"}};
  if (with_refresh) {
    std::string refresh = "refresh-" + n + "-";
    // Taking the larger of the two lengths means resize can only pad: "refresh-7-" has 10
    // characters, so a length of 20 adds ten letters and a length of 5 leaves it whole.
    refresh.resize(std::max(refresh_length_, refresh.size()), 'r');
    refresh_tokens_[refresh] = email;
    newest_refresh_[email] = refresh;
    result["RefreshToken"] = refresh;
  }
  return {{"AuthenticationResult", result}};
}

// Fills refused only when it returns false. The mismatch test comes first, so an older code counts
// as wrong and not as expired. A match does not use the code up.
bool FakeCognito::code_matches(const std::string& email, const std::string& code,
                               FakeReply* refused) {
  const auto it = mailbox_.find(email);
  if (it == mailbox_.end() || it->second.empty() || it->second.back() != code) {
    *refused =
        refusal("CodeMismatchException", "Invalid code provided, please request a code again.");
    return false;
  }
  if (expired_codes_.count(email + "/" + code) > 0) {
    *refused =
        refusal("ExpiredCodeException", "Invalid code provided, please request a code again.");
    return false;
  }
  return true;
}

FakeReply FakeCognito::handle(const FakeRequest& request) {
  const std::string* type = request.header("Content-Type");
  const std::string* target = request.header("X-Amz-Target");
  if (type == nullptr || *type != "application/x-amz-json-1.1")
    return refusal("SerializationException", "wrong content type");
  if (target == nullptr || !target->starts_with(kTargetPrefix))
    return refusal("UnknownOperationException");
  Json body = Json::parse(request.body, nullptr, false);
  // A failed parse gives a discarded value, which is not an object either, so this one test covers
  // both cases.
  if (!body.is_object()) return refusal("SerializationException", "the body is not JSON");
  if (text_at(body, "ClientId") != client_id_)
    return refusal("ResourceNotFoundException", "User pool client does not exist.");
  std::lock_guard lock(mutex_);
  return handle_locked(target->substr(kTargetPrefix.size()), body);
}

FakeReply FakeCognito::handle_locked(const std::string& op, const Json& body) {
  if (auto it = refusals_.find(op); it != refusals_.end()) {
    // Copied because the erase on the next line may destroy the entry.
    Refusal r = it->second;
    if (--it->second.times <= 0) refusals_.erase(it);
    FakeReply reply = refusal(r.type, r.message, r.status);
    if (r.status == 429) reply.headers.push_back({"Retry-After", "1"});
    return reply;
  }
  if (op == "SignUp") {
    const std::string email = text_at(body, "Username");
    if (signup_closed_)
      return refusal("UserLambdaValidationException", "PreSignUp failed with error signup_closed.");
    if (users_.count(email) > 0) return refusal("UsernameExistsException", "User already exists");
    // The user exists from here on, though unconfirmed, so a second SignUp with the same email is
    // refused.
    users_[email] = User{"sub-" + email, false};
    mail_code(email, 6);
    const std::string session = "signup-session-" + std::to_string(++counter_);
    sessions_[session] = email;
    return FakeReply::json(
        {{"UserConfirmed", false}, {"UserSub", users_[email].sub}, {"Session", session}});
  }
  if (op == "ConfirmSignUp") {
    const std::string email = text_at(body, "Username");
    const auto user = users_.find(email);
    if (user == users_.end()) return refusal("UserNotFoundException");
    if (user->second.confirmed)
      return refusal("NotAuthorizedException",
                     "User cannot be confirmed. Current status is CONFIRMED");
    // Tested before the code, so once locked even the right code fails until mail_code sends a new
    // one and clears the lock.
    if (locked_.count(email) > 0) return refusal("LimitExceededException", kAttemptLimit);
    FakeReply refused;
    if (!code_matches(email, text_at(body, "ConfirmationCode"), &refused)) {
      // With a maximum of 3, the first two wrong codes return the mismatch or expiry error, and
      // the third locks the email.
      if (++failed_[email] < max_failed_) return refused;
      locked_.insert(email);
      return refusal("LimitExceededException", kAttemptLimit);
    }
    user->second.confirmed = true;
    if (!auto_sign_in_ || !body.contains("Session")) return FakeReply::json(Json::object());
    const std::string session = "confirmed-session-" + std::to_string(++counter_);
    sessions_[session] = email;
    return FakeReply::json({{"Session", session}});
  }
  if (op == "ResendConfirmationCode") {
    const std::string email = text_at(body, "Username");
    if (users_.count(email) == 0) return refusal("UserNotFoundException");
    // Must come before mail_code, which would add a mailing to the very count being tested.
    if (!code_allowed(email)) return refusal("LimitExceededException", kAttemptLimit);
    mail_code(email, 6);
    return FakeReply::json({{"CodeDeliveryDetails", {{"DeliveryMedium", "EMAIL"}}}});
  }
  if (op == "InitiateAuth") {
    const std::string flow = text_at(body, "AuthFlow");
    if (flow == "REFRESH_TOKEN_AUTH") {
      const std::string token = text_at(body, "AuthParameters", "REFRESH_TOKEN");
      const auto it = refresh_tokens_.find(token);
      if (it == refresh_tokens_.end() || revoked_.count(token) > 0)
        return refusal("NotAuthorizedException", "Refresh Token has been revoked");
      const std::string email = it->second;
      // The old token is revoked before its successor is minted. Without rotation the reply has no
      // refresh token, and the client goes on using the one it holds.
      if (rotate_) revoked_.insert(token);
      return FakeReply::json(tokens_for(email, rotate_));
    }
    if (flow != "USER_AUTH") return refusal("InvalidParameterException", "unknown flow");
    const std::string email = text_at(body, "AuthParameters", "USERNAME");
    const auto user = users_.find(email);
    if (user == users_.end()) return refusal("UserNotFoundException", "User does not exist.");
    // A session in the request, such as the one from ConfirmSignUp, leads straight to tokens
    // without another mailed code.
    if (body.contains("Session")) {
      const std::string session = text_at(body, "Session");
      if (sessions_.count(session) == 0 || expired_sessions_.count(session) > 0)
        return refusal("NotAuthorizedException",
                       "Invalid session for the user, session is expired.");
      return FakeReply::json(tokens_for(email, true));
    }
    if (!user->second.confirmed)
      return refusal("UserNotConfirmedException", "User is not confirmed.");
    if (!code_allowed(email)) return refusal("LimitExceededException", kAttemptLimit);
    // Sign-in codes have eight digits where sign-up codes have six. The code belongs to the email
    // and not to the session, so the newest one works with any live session of that email.
    mail_code(email, 8);
    const std::string session = "otp-session-" + std::to_string(++counter_);
    sessions_[session] = email;
    return FakeReply::json({{"ChallengeName", "EMAIL_OTP"},
                            {"Session", session},
                            {"ChallengeParameters", Json::object()}});
  }
  if (op == "RespondToAuthChallenge") {
    const std::string session = text_at(body, "Session");
    const std::string email = text_at(body, "ChallengeResponses", "USERNAME");
    const auto known = sessions_.find(session);
    // The session must have been opened for this same email and not be marked expired; the three
    // cases get the same answer.
    if (known == sessions_.end() || known->second != email || expired_sessions_.count(session) > 0)
      return refusal("NotAuthorizedException", "Invalid session for the user, session is expired.");
    // Past the failed attempts the code is spent, the right one too.
    if (locked_.count(email) > 0)
      return refusal("NotAuthorizedException", "Invalid session for the user.");
    FakeReply refused;
    if (!code_matches(email, text_at(body, "ChallengeResponses", "EMAIL_OTP_CODE"), &refused)) {
      // The attempt that reaches the maximum locks the email itself, and the check above then
      // refuses later ones.
      if (++failed_[email] >= max_failed_) {
        locked_.insert(email);
        return refusal("TooManyFailedAttemptsException", "Too many failed attempts.");
      }
      if (!new_challenge_on_wrong_) return refused;
      // No new code is mailed, so the one already in the mailbox remains valid and the count of
      // failed attempts goes on.
      const std::string next = "otp-session-" + std::to_string(++counter_);
      sessions_[next] = email;
      return FakeReply::json({{"ChallengeName", "EMAIL_OTP"}, {"Session", next}});
    }
    failed_.erase(email);
    return FakeReply::json(tokens_for(email, true));
  }
  if (op == "RevokeToken") {
    // Any text is accepted, known or not, and the reply is the same. Access tokens already handed
    // out stay live.
    revoked_.insert(text_at(body, "Token"));
    return FakeReply::json(Json::object());
  }
  return refusal("UnknownOperationException");
}

}  // namespace qm::testing
