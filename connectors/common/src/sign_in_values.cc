/*
 * Makes the random and hashed values of an OAuth sign-in with PKCE, all written through the one
 * unpadded base64url encoder, and splits scope lists.
 */
#include "connectors_common/sign_in_values.h"

#include <openssl/sha.h>

#include <array>

#include "base/random.h"

namespace qm::connectors {

std::string base64url(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters for three bytes, rounded up, without padding: 16 bytes give (64 + 2) / 3 = 22
  // characters, and 32 bytes give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and two give three, with the unused low bits zero
    // and no "=" after them.
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

namespace {

template <size_t N>
std::string random_base64url() {
  std::array<uint8_t, N> bytes{};
  fill_random(bytes);
  return base64url(bytes);
}

}  // namespace

std::string oauth_state() { return random_base64url<16>(); }

std::string pkce_verifier() { return random_base64url<32>(); }

// The hash is taken over the verifier's characters as sent, not over the random bytes behind them,
// because the server repeats it on the text it receives.
std::string pkce_challenge(std::string_view verifier) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

std::vector<std::string> split_scopes(std::string_view scope) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : scope) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // Runs of white space yield no empty scopes; order and duplicates are kept. The clear below
      // is needed because a moved-from string has no promised content.
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace qm::connectors
