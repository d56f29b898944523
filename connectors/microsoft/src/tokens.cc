/*
 * Sends OAuth token requests, words Microsoft's refusals for the user, and works out who signed
 * in. A failed request passes from token_request to token_refusal_error, which tries the known
 * AADSTS codes before any general wording. On sign-in data, microsoft_id_claims unpacks the
 * id_token, and account_key and account_address combine its claims with the profile JSON. The
 * claims may be absent after parsing; whether that matters is decided by those last two functions.
 */
#include "connectors_microsoft/tokens.h"

#include "base/strict_json.h"
#include "base/unicode.h"
#include "connectors_microsoft/state.h"
#include "router-client/http_client.h"

namespace qm::connectors::microsoft {
namespace {

constexpr const char* kAdminSentence =
    "Your IT admin needs to approve Quenmoor before this Microsoft account can connect. Ask them "
    "to approve Quenmoor for your organisation in the Microsoft Entra admin centre, then connect "
    "again.";

bool contains(std::string_view text, std::string_view code) {
  return text.find(code) != std::string_view::npos;
}

// RFC 4648 base64url without padding; a last character with bits left over
// that are not zero, or a length no encoding gives, is refused.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Gives 0 to 63, or -1 for a character outside the alphabet. '=' is outside it too, so padding
  // has to be stripped before decoding.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes, and a remainder of two or three carries one or two. A
  // single leftover character holds only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Never cleared: used bits are shifted up and finally off the top, which is well defined for an
  // unsigned type. Only the lowest `bits` bits still count.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "QQ" gives 'A' with four zero bits over and is accepted. "QR" gives the same byte but leaves
  // 0001, so it is refused, and each byte string has just one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Keeps two cases apart: an absent or null claim is an empty optional, while one of another type
// is an error. The false inside the error carries nothing; callers look at ok().
Result<std::optional<std::string>, bool> claim(const Json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(false);
  return std::optional<std::string>(it->get<std::string>());
}

// More lenient than claim: a value of the wrong type counts as absent, so the caller goes on to
// its next source.
std::optional<std::string> profile_text(const Json& profile, const char* name) {
  if (!profile.is_object()) return std::nullopt;
  auto it = profile.find(name);
  if (it == profile.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string scope_text() {
  std::string out;
  for (const char* s : kScopes) out += (out.empty() ? "" : " ") + std::string(s);
  return out;
}

// The tests run in order and the first match wins, so a description naming both AADSTS65001 and
// AADSTS53003 gets the admin sentence. An empty result leaves the wording to the caller.
std::optional<std::string> aadsts_message(std::string_view error, std::string_view description) {
  if (error == "consent_required" || contains(description, "AADSTS65001") ||
      contains(description, "AADSTS90094") || contains(description, "AADSTS90095") ||
      contains(description, "AADSTS900941") || contains(description, "AADSTS900981"))
    return std::string(kAdminSentence);
  if (contains(description, "AADSTS53003"))
    return std::string(
        "Your organisation's sign-in policy blocked Quenmoor from connecting this Microsoft "
        "account. Ask your IT admin to allow Quenmoor, then connect again.");
  if (contains(description, "AADSTS65004"))
    return std::string("Microsoft access was declined on the consent screen.");
  return std::nullopt;
}

// "Bad grant\r\nTrace ID: 1" becomes "Bad grant". Without a line break the whole text is the first
// line.
std::string description_first_line(std::string_view description) {
  std::string_view line = description.substr(0, description.find('\n'));
  if (line.size() < description.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(unicode::trim_white_space(line));
}

// The known codes come first because they can arrive with invalid_grant as well, where the advice
// to reconnect would hide the real cause.
MicrosoftError token_refusal_error(int status, const connectors::TokenRefusal& refusal) {
  if (auto sentence = aadsts_message(refusal.error, refusal.description))
    return MicrosoftError(*sentence);
  const std::string first = description_first_line(refusal.description);
  if (refusal.error == "invalid_grant")
    return MicrosoftError("Microsoft rejected the stored credentials (" + first +
                          ") \xE2\x80\x94 disconnect and reconnect");
  return MicrosoftError("Microsoft token endpoint returned " + router::status_text(status) + ": " +
                        refusal.error + " " + first);
}

Result<TokenResponse, MicrosoftError> token_request(const MicrosoftApp& app,
                                                    const url::FormPairs& form,
                                                    const CancellationToken& stop) {
  auto token = connectors::post_token_form(app.token_url, form, true, stop);
  if (token.ok()) return std::move(*token);
  auto failure = std::move(token).error();
  // An error that is already worded goes out unchanged; otherwise the failure is a refusal, and
  // its status and body are put into words.
  if (failure.error) return Err(std::move(*failure.error));
  return Err(token_refusal_error(failure.status, failure.refusal));
}

Result<IdClaims, MicrosoftError> microsoft_id_claims(std::string_view id_token) {
  const auto dot = id_token.find('.');
  if (dot == std::string_view::npos) return Err(MicrosoftError("the id_token is not a JWT"));
  std::string_view payload = id_token.substr(dot + 1);
  // Takes the middle part: "a.b.c" leaves "b". With no second dot, everything after the first is
  // the payload.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  const MicrosoftError not_base64("the id_token payload is not base64url");
  // The limit is on the whole token, not just the payload, and is checked before any decoding so
  // that an oversized token costs no work.
  if (id_token.size() > kMaxIdToken) return Err(not_base64);
  auto bytes = decode_base64url(payload);
  if (!bytes) return Err(not_base64);
  const MicrosoftError not_json("the id_token payload is not JSON");
  auto parsed = parse_strict_json(*bytes);
  if (!parsed.ok() || !parsed->is_object()) return Err(not_json);
  IdClaims claims;
  auto username = claim(*parsed, "preferred_username");
  auto oid = claim(*parsed, "oid");
  auto tid = claim(*parsed, "tid");
  // One claim of the wrong type fails the whole token, while a missing claim passes through as
  // empty.
  if (!username.ok() || !oid.ok() || !tid.ok()) return Err(not_json);
  claims.preferred_username = std::move(*username);
  claims.oid = std::move(*oid);
  claims.tid = std::move(*tid);
  return claims;
}

Result<std::string, MicrosoftError> account_key(const IdClaims& claims, const Json& profile) {
  if (!claims.tid || claims.tid->empty())
    return Err(MicrosoftError("Microsoft's id_token had no tenant id"));
  // The profile's id stands in only when the oid claim is absent. An oid that is present but empty
  // is still chosen, and then refused below.
  std::optional<std::string> object = claims.oid ? claims.oid : profile_text(profile, "id");
  if (!object || object->empty())
    return Err(MicrosoftError("Microsoft returned no object id for the account"));
  // Object id first, then tenant: oid "AB" with tid "Cd" gives "ab.cd". Lowercasing matches the
  // keys used for the token cache and the disconnected accounts.
  return lower_key(*object + "." + *claims.tid);
}

Result<std::string, MicrosoftError> account_address(const IdClaims& claims, const Json& profile) {
  // In order of preference. A candidate that is missing or only white space is passed over, so a
  // blank mail field still lets userPrincipalName be used.
  for (const auto& candidate :
       {profile_text(profile, "mail"), profile_text(profile, "userPrincipalName"),
        claims.preferred_username}) {
    if (!candidate) continue;
    const auto trimmed = unicode::trim_white_space(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return Err(MicrosoftError("Microsoft returned no address for the account"));
}

}  // namespace qm::connectors::microsoft
