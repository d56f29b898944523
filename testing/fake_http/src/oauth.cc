/*
 * Helpers for fakes that play an OAuth server: they encode and hash a verifier, check the order of
 * an authorization request's pairs, and build redirects, refusals, tokens and codes. They keep no
 * state of their own; serial numbers and pending errors belong to the caller.
 */
#include "fake_http/oauth.h"

#include <openssl/sha.h>

#include "base/random.h"

namespace qm::testing {

// Unpadded base64url. Bits gather in acc and leave six at a time; what remains is filled with
// zeros on the right. The single byte "f" gives 25, "Z", then the bits 10 widened to 32, "g":
// "Zg".
std::string fake_base64url(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string fake_s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return fake_base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

const std::string* form_value(const url::FormPairs& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

FakeReply redirect_reply(std::string location) {
  FakeReply reply;
  reply.status = 302;
  reply.headers.push_back({"Location", std::move(location)});
  return reply;
}

// Clears the caller's status as it is used, so one setting spoils exactly one answer.
std::optional<FakeReply> take_html_error(std::optional<int>& status) {
  if (!status) return std::nullopt;
  const int code = *status;
  status.reset();
  return FakeReply::text(code, "<html><body><h1>Error</h1></body></html>", "text/html");
}

std::string marked_token(const char* marker, const char* kind, uint64_t serial, size_t length) {
  std::string token =
      std::string(marker) + "-" + kind + "-" + std::to_string(serial) + "-" + random_hex(8) + "-";
  while (token.size() < length) token += 'x';
  return token;
}

FakeReply oauth_refusal(int status, const std::string& error, const std::string& description) {
  return FakeReply::json(Json{{"error", error}, {"error_description", description}}, status);
}

std::optional<FakeReply> refuse_unlike_pairs(const FakeRequest& request,
                                             std::span<const char* const> keys, const char* count) {
  // Comparing the sizes first keeps keys[i] in range below. Order counts as well as names, and the
  // error numbers pairs from 1.
  if (request.query.size() != keys.size())
    return FakeReply::text(400,
                           std::string("the authorization request must carry ") + count + " pairs");
  for (size_t i = 0; i < request.query.size(); ++i) {
    if (request.query[i].first != keys[i])
      return FakeReply::text(400, "pair " + std::to_string(i + 1) + " must be " + keys[i]);
  }
  return std::nullopt;
}

std::string issued_code_text(uint64_t serial) {
  return "code-" + std::to_string(serial) + "-" + random_hex(8);
}

}  // namespace qm::testing
