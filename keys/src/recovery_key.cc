/*
 * Turns the 32-byte install key into text a person can write down, and back. Encoding appends a
 * 3-byte checksum, cuts the 35 bytes into 5-bit symbols and sets them in groups of four after
 * "QM1". Decoding strips white space and hyphens and folds case, then checks prefix, version,
 * length and symbols. It compares the checksum last, so that a wrong format and a typing mistake
 * give different errors. Both directions must agree on the bit order, highest bit first.
 */
#include "keys/recovery_key.h"

#include <cstring>
#include <vector>

namespace qm::keys {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Fixed for ever: it decides which saved recovery keys are accepted.
constexpr std::string_view kChecksumLabel = "Quenmoor recovery check v1";
static_assert(kChecksumLabel.size() == 26);
constexpr size_t kPayload = 35;
// 35 bytes are 280 bits, which is exactly 56 symbols of 5 bits, so there is no padding. Neither
// constant can change without the other.
constexpr size_t kSymbols = 56;

void checksum(const uint8_t key[32], uint8_t out[3]) {
  uint8_t input[26 + 32];
  std::memcpy(input, kChecksumLabel.data(), 26);
  std::memcpy(input + 26, key, 32);
  uint8_t digest[32];
  sqlcipher_crypto::sha256(input, digest);
  std::memcpy(out, digest, 3);
  sqlcipher_crypto::wipe(input, sizeof input);
  sqlcipher_crypto::wipe(digest, sizeof digest);
}

// The Unicode White_Space characters, as UTF-8 byte sequences.
size_t white_space_length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // substr clips at the end of the text, so a sequence that is cut off there compares unequal
  // instead of reading past the end.
  auto starts = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
  static constexpr std::string_view kMulti[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto seq : kMulti) {
    if (starts(seq)) return seq.size();
  }
  // U+2000 to U+200A
  if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      static_cast<unsigned char>(text[i + 2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

int symbol_value(char c) {
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  if (c == 'U') return -1;
  for (int v = 0; v < 32; ++v) {
    if (kAlphabet[v] == c) return v;
  }
  return -1;
}

}  // namespace

std::string_view recovery_key_error_message(RecoveryKeyError error) {
  switch (error) {
    case RecoveryKeyError::kFormat:
      return "That isn't a Quenmoor recovery key. It starts with QM1 and has 14 groups of 4 "
             "characters after it.";
    case RecoveryKeyError::kTypo:
      return "That recovery key has a typing mistake. Check each character against your saved "
             "copy.";
    case RecoveryKeyError::kNewer:
      return "That recovery key was made by a newer version of Quenmoor. Update Quenmoor, then try "
             "again.";
  }
  return "";
}

SecretText recovery_key_encode(const InstallKey& key) {
  uint8_t payload[kPayload];
  std::memcpy(payload, key.data(), 32);
  checksum(key.data(), payload + 32);
  std::string text = "QM1";
  for (size_t p = 0; p < kSymbols; ++p) {
    if (p % 4 == 0) text.push_back('-');
    int value = 0;
    // Symbol 1, for example, takes bits 5 to 9: the last three bits of byte 0, then the first two
    // of byte 1.
    for (size_t b = 5 * p; b < 5 * p + 5; ++b)
      value = (value << 1) | ((payload[b / 8] >> (7 - b % 8)) & 1);
    text.push_back(kAlphabet[value]);
  }
  sqlcipher_crypto::wipe(payload, sizeof payload);
  return SecretText(std::move(text));
}

Result<InstallKey, RecoveryKeyError> recovery_key_decode(std::string_view text) {
  std::string normal;
  for (size_t i = 0; i < text.size();) {
    if (size_t ws = white_space_length(text, i); ws > 0) {
      i += ws;
      continue;
    }
    char c = text[i++];
    if (c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    normal.push_back(c);
  }
  // Declared after normal, so at each return below it runs first and wipes the characters before
  // the string frees them.
  struct Wipe {
    std::string& s;
    ~Wipe() { sqlcipher_crypto::wipe(s.data(), s.size()); }
  } wipe_normal{normal};
  if (normal.size() < 2 || normal.compare(0, 2, "QM") != 0 || normal.size() == 2)
    return Err(RecoveryKeyError::kFormat);
  const char version = normal[2];
  // Any digit other than 1, 0 included, is reported as a newer version; anything else here is a
  // format error.
  if (version >= '0' && version <= '9' && version != '1') return Err(RecoveryKeyError::kNewer);
  if (version != '1') return Err(RecoveryKeyError::kFormat);
  if (normal.size() - 3 != kSymbols) return Err(RecoveryKeyError::kFormat);
  // Must start as zeros, because the loop below only sets the 1 bits.
  uint8_t payload[kPayload] = {};
  for (size_t p = 0; p < kSymbols; ++p) {
    const int value = symbol_value(normal[3 + p]);
    if (value < 0) {
      sqlcipher_crypto::wipe(payload, sizeof payload);
      return Err(RecoveryKeyError::kFormat);
    }
    for (int bit = 0; bit < 5; ++bit) {
      const size_t b = 5 * p + static_cast<size_t>(bit);
      if ((value >> (4 - bit)) & 1) payload[b / 8] |= static_cast<uint8_t>(1 << (7 - b % 8));
    }
  }
  uint8_t expected[3];
  checksum(payload, expected);
  if (std::memcmp(expected, payload + 32, 3) != 0) {
    sqlcipher_crypto::wipe(payload, sizeof payload);
    return Err(RecoveryKeyError::kTypo);
  }
  InstallKey key(std::span<const uint8_t, 32>(payload, 32));
  sqlcipher_crypto::wipe(payload, sizeof payload);
  return key;
}

}  // namespace qm::keys
