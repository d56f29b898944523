/*
 * Talks to Amazon Cognito's JSON interface for sign-up, e-mailed codes, token refresh and
 * revocation. Each CognitoClient method builds the body for one operation and passes it to call,
 * which adds the client id, posts it and sorts the outcome into parsed JSON or a CognitoFailure.
 * The read_ functions then check the JSON's shape, and as_reply turns a misfit into bad_reply. A
 * failure is thus unreachable (no full reply), bad_reply (an answer that makes no sense) or
 * refused (a status outside 2xx, with a name).
 */
#include "account/cognito.h"

#include "wipe.h"

#include "base/strict_json.h"
#include "connectors_common/http.h"

namespace qm::account {

namespace {

using Kind = CognitoFailure::Kind;

CognitoFailure failure(Kind kind) { return CognitoFailure{kind, {}, false, std::nullopt}; }

// Keeps the transport's own failure, so that unreachable_error can later give its cause and not
// just a general network error.
CognitoFailure unreachable(router::HttpFailure transport) {
  CognitoFailure f = failure(Kind::unreachable);
  f.transport = std::move(transport);
  return f;
}

// A header value of visible ASCII and tabs only; anything else counts as none.
const std::string* visible_ascii(const std::string* value) {
  if (value == nullptr) return nullptr;
  for (const char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return nullptr;
  }
  return value;
}

// An optional text member: absent or null is none, another type a refusal.
Result<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                              const char* name) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return Err(std::string("`") + name + "` is not a string");
  return std::optional<std::string>(member->get<std::string>());
}

// Builds on optional_text, so a null member counts as missing, and a member of another type gets
// that function's error.
Result<std::string, std::string> required_text(const Json& object, const char* name) {
  auto value = optional_text(object, name);
  if (!value) return Err(value.error());
  if (!*value) return Err(std::string("`") + name + "` is missing");
  return std::move(**value);
}

// The reader's text about which member was wrong is dropped here; callers see only bad_reply.
template <class T>
Result<T, CognitoFailure> as_reply(Result<T, std::string> read) {
  if (!read) return Err(failure(Kind::bad_reply));
  return std::move(read).value();
}

}  // namespace

AccountError unreachable_error(const CognitoFailure& failure) {
  return failure.transport ? AccountError::from_transport(*failure.transport)
                           : AccountError::network();
}

// The access token, id token and lifetime must all be there. RefreshToken alone may be absent, so
// a caller has to be ready for a set without one.
Result<AuthenticationResult, std::string> read_authentication_result(const Json& value) {
  if (!value.is_object()) return Err(std::string("the token set is not an object"));
  AuthenticationResult result;
  auto access = required_text(value, "AccessToken");
  if (!access) return Err(access.error());
  auto id = required_text(value, "IdToken");
  if (!id) return Err(id.error());
  auto refresh = optional_text(value, "RefreshToken");
  if (!refresh) return Err(refresh.error());
  const auto expires = value.find("ExpiresIn");
  // Whole seconds, zero or more: a fraction, a sign or an integer past 64
  // bits (which the strict reader keeps as a float) is refused.
  if (expires == value.end() || !(expires->is_number_unsigned() ||
                                  (expires->is_number_integer() && expires->get<int64_t>() >= 0)))
    return Err(std::string("`ExpiresIn` is not a whole number of seconds"));
  result.access_token = std::move(access).value();
  result.id_token = std::move(id).value();
  result.refresh_token = std::move(refresh).value();
  // The check above makes this conversion exact: a negative number never gets here to wrap round
  // to a huge lifetime.
  result.expires_in = expires->get<uint64_t>();
  return result;
}

// A null AuthenticationResult counts as absent, but one that is present and malformed fails the
// whole reply. A reply with neither tokens nor a challenge still reads well, so the caller must
// test for the member it needs.
Result<InitiateAuthReply, std::string> read_initiate_auth_reply(const Json& value) {
  if (!value.is_object()) return Err(std::string("the reply is not an object"));
  InitiateAuthReply reply;
  const auto result = value.find("AuthenticationResult");
  if (result != value.end() && !result->is_null()) {
    auto read = read_authentication_result(*result);
    if (!read) return Err(read.error());
    reply.authentication_result = std::move(read).value();
  }
  auto name = optional_text(value, "ChallengeName");
  if (!name) return Err(name.error());
  auto session = optional_text(value, "Session");
  if (!session) return Err(session.error());
  reply.challenge_name = std::move(name).value();
  reply.session = std::move(session).value();
  return reply;
}

Result<SessionReply, std::string> read_session_reply(const Json& value) {
  if (!value.is_object()) return Err(std::string("the reply is not an object"));
  auto session = optional_text(value, "Session");
  if (!session) return Err(session.error());
  return SessionReply{std::move(session).value()};
}

namespace {

// The name a type's text gives: after its last "#", before its first ":".
std::string type_name(std::string name) {
  // "ns#CodeMismatchException:x" first loses "ns#" and then ":x", leaving "CodeMismatchException".
  // Text with neither mark is kept whole.
  if (const size_t hash = name.rfind('#'); hash != std::string::npos) name.erase(0, hash + 1);
  if (const size_t colon = name.find(':'); colon != std::string::npos) name.erase(colon);
  return name;
}

// The name reaches the screen inside a sentence: the same visible ASCII as
// a header's, and no longer than a real one, or it counts as none.
bool fit_to_show(const std::string& name) {
  return name.size() <= kMaxErrorTypeLength && visible_ascii(&name) != nullptr;
}

}  // namespace

// The body's "__type" comes before the header. A body name that is too long or has other than
// visible ASCII is passed over for the header's, and when neither fits the result is empty, which
// call replaces with the status.
std::string cognito_error_type(const Json& body, const std::string* header) {
  const auto type = body.is_object() ? body.find("__type") : body.end();
  if (body.is_object() && type != body.end() && type->is_string()) {
    std::string name = type_name(type->get<std::string>());
    if (fit_to_show(name)) return name;
  }
  if (header != nullptr) {
    std::string name = type_name(*header);
    if (fit_to_show(name)) return name;
  }
  return {};
}

// Only the trusted roots and the trust problem are taken from the given settings; a timeout or
// redirect limit set there has no effect here.
router::HttpSettings account_http_settings(router::HttpSettings trust_from,
                                           std::chrono::milliseconds request_limit) {
  router::HttpSettings settings;
  settings.total_timeout = request_limit;
  // No redirect is followed, so codes and tokens in a request are not sent on to another address.
  settings.max_redirects = 0;
  settings.idle_connection_limit = std::chrono::seconds(90);
  settings.trusted_roots_pem = std::move(trust_from.trusted_roots_pem);
  settings.trust_problem = std::move(trust_from.trust_problem);
  return settings;
}

CognitoClient::CognitoClient(std::string endpoint, std::string client_id,
                             router::HttpSettings settings, std::chrono::milliseconds request_limit)
    : endpoint_(std::move(endpoint)),
      client_id_(std::move(client_id)),
      http_(account_http_settings(std::move(settings), request_limit)) {}

// Takes the body by value because it adds the client id to it. The steps run in order: send, read
// the reply within its limit, then judge the status. A refusal is therefore reported as such only
// once its body has been read.
Result<Json, CognitoFailure> CognitoClient::call(std::string_view operation, Json body,
                                                 const CancellationToken& stop) {
  body["ClientId"] = client_id_;
  router::HttpRequest request;
  request.url = endpoint_;
  request.method = router::HttpMethod::post;
  request.headers = {
      {"Content-Type", "application/x-amz-json-1.1"},
      {"X-Amz-Target", "AWSCognitoIdentityProviderService." + std::string(operation)},
  };
  request.body = to_json_text(body);
  // Codes, addresses and refresh tokens travel in these bodies, and tokens
  // in the replies: both are wiped once the call is over.
  request.body_is_secret = true;
  // Declared after the request and so destroyed before it, while the string to wipe still exists.
  // It covers each return below.
  WipeOnExit wiped_body(request.body);
  auto sent = http_.send(request, stop);
  if (!sent) return Err(unreachable(sent.error()));
  router::HttpResponse& reply = **sent;
  const int status = reply.status();
  const std::string* type_header = visible_ascii(reply.headers().first("x-amzn-ErrorType"));
  // Copied before the body is read, so the name does not depend on text held by the reply.
  const std::string header_copy = type_header != nullptr ? *type_header : std::string();
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the reply is larger than " + router::size_text(kMaxCognitoReply);
  auto bytes = connectors::read_limited_body(reply, kMaxCognitoReply, too_large, stop);
  if (!bytes) {
    // An oversized reply means the server did answer, so it counts as a bad reply and not as
    // unreachable.
    if (bytes.error().too_large) return Err(failure(Kind::bad_reply));
    return Err(unreachable(bytes.error()));
  }
  WipeOnExit wiped_reply(*bytes);
  const bool empty = bytes->find_first_not_of(" \t\r\n") == std::string::npos;
  if (status >= 200 && status <= 299) {
    // Some operations succeed with nothing to say. An empty object lets them pass, and the readers
    // then find their optional members absent.
    if (empty) return Json::object();
    auto parsed = parse_strict_json(*bytes);
    if (!parsed) return Err(failure(Kind::bad_reply));
    return std::move(parsed).value();
  }
  // A refusal whose body is empty or not JSON is still a refusal: the object stays empty, and the
  // name comes from the header or the status.
  Json error_body = Json::object();
  if (!empty) {
    auto parsed = parse_strict_json(*bytes);
    if (parsed) error_body = std::move(parsed).value();
  }
  CognitoFailure refused{Kind::refused, {}, false};
  refused.name = cognito_error_type(error_body, type_header != nullptr ? &header_copy : nullptr);
  std::string message;
  // The message may be spelt with a small or a capital letter; the small one wins when both are
  // strings.
  if (error_body.is_object()) {
    const auto lower = error_body.find("message");
    const auto upper = error_body.find("Message");
    if (lower != error_body.end() && lower->is_string())
      message = lower->get<std::string>();
    else if (upper != error_body.end() && upper->is_string())
      message = upper->get<std::string>();
  }
  // The message goes no further than this test: only the flag and the name leave in the failure.
  refused.signup_closed = message.find("signup_closed") != std::string::npos;
  // The name is never left empty: a bare 503 becomes "Http503".
  if (refused.name.empty()) refused.name = "Http" + std::to_string(status);
  return Err(refused);
}

// The address serves both as the user name and as the email attribute. The reply's session may be
// absent even on success.
Result<SessionReply, CognitoFailure> CognitoClient::sign_up(const std::string& email,
                                                            const CancellationToken& stop) {
  Json body = {{"Username", email},
               {"UserAttributes", Json::array({{{"Name", "email"}, {"Value", email}}})}};
  auto reply = call("SignUp", std::move(body), stop);
  if (!reply) return Err(reply.error());
  return as_reply(read_session_reply(*reply));
}

Result<SessionReply, CognitoFailure> CognitoClient::confirm_sign_up(
    const std::string& email, const std::string& code, const std::optional<std::string>& session,
    const CancellationToken& stop) {
  Json body = {{"Username", email}, {"ConfirmationCode", code}};
  // The member is left out when there is no session; it is not sent as null.
  if (session) body["Session"] = *session;
  auto reply = call("ConfirmSignUp", std::move(body), stop);
  if (!reply) return Err(reply.error());
  return as_reply(read_session_reply(*reply));
}

// Asks for a code by e-mail and returns the session that respond_to_challenge must send back with
// that code.
Result<std::string, CognitoFailure> CognitoClient::initiate_auth(const std::string& email,
                                                                 const CancellationToken& stop) {
  Json body = {{"AuthFlow", "USER_AUTH"},
               {"AuthParameters", {{"USERNAME", email}, {"PREFERRED_CHALLENGE", "EMAIL_OTP"}}}};
  auto reply = call("InitiateAuth", std::move(body), stop);
  if (!reply) return Err(reply.error());
  auto read = as_reply(read_initiate_auth_reply(*reply));
  if (!read) return Err(read.error());
  // A missing challenge name also compares unequal. Without a session the code could not be
  // answered, and a reply that already holds tokens does not fit this step, so each of these is a
  // bad reply.
  if (read->challenge_name != "EMAIL_OTP" || !read->session || read->authentication_result)
    return Err(failure(Kind::bad_reply));
  return std::move(*read->session);
}

// Sends the session in place of a preferred challenge. The reply is returned whole, since it may
// hold a further challenge and not tokens; the caller must look.
Result<InitiateAuthReply, CognitoFailure> CognitoClient::initiate_auth_after_confirm(
    const std::string& email, const std::string& session, const CancellationToken& stop) {
  Json body = {
      {"AuthFlow", "USER_AUTH"}, {"AuthParameters", {{"USERNAME", email}}}, {"Session", session}};
  auto reply = call("InitiateAuth", std::move(body), stop);
  if (!reply) return Err(reply.error());
  return as_reply(read_initiate_auth_reply(*reply));
}

// The address, code and session have to belong to the same attempt. Success here means only a
// well-formed reply: the caller must still check that authentication_result is set.
Result<InitiateAuthReply, CognitoFailure> CognitoClient::respond_to_challenge(
    const std::string& email, const std::string& code, const std::string& session,
    const CancellationToken& stop) {
  Json body = {{"ChallengeName", "EMAIL_OTP"},
               {"Session", session},
               {"ChallengeResponses", {{"USERNAME", email}, {"EMAIL_OTP_CODE", code}}}};
  auto reply = call("RespondToAuthChallenge", std::move(body), stop);
  if (!reply) return Err(reply.error());
  return as_reply(read_initiate_auth_reply(*reply));
}

// Uses the same operation as signing in, told apart by AuthFlow. The new set may lack a refresh
// token.
Result<InitiateAuthReply, CognitoFailure> CognitoClient::refresh(const std::string& refresh_token,
                                                                 const CancellationToken& stop) {
  Json body = {{"AuthFlow", "REFRESH_TOKEN_AUTH"},
               {"AuthParameters", {{"REFRESH_TOKEN", refresh_token}}}};
  auto reply = call("InitiateAuth", std::move(body), stop);
  if (!reply) return Err(reply.error());
  return as_reply(read_initiate_auth_reply(*reply));
}

// Nothing in the reply is used, but a success whose body is not valid JSON still fails, as call
// parses it first.
Result<void, CognitoFailure> CognitoClient::resend_confirmation_code(
    const std::string& email, const CancellationToken& stop) {
  auto reply = call("ResendConfirmationCode", Json{{"Username", email}}, stop);
  if (!reply) return Err(reply.error());
  return {};
}

Result<void, CognitoFailure> CognitoClient::revoke_token(const std::string& refresh_token,
                                                         const CancellationToken& stop) {
  auto reply = call("RevokeToken", Json{{"Token", refresh_token}}, stop);
  if (!reply) return Err(reply.error());
  return {};
}

}  // namespace qm::account
