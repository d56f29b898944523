/*
 * Reads minisign public keys and checks minisign signatures with libsodium. A key arrives as the
 * two-line key file or as that file base64-encoded once more into a single setting, and both
 * routes end in read_public_key_file. check_signature takes the parsed key, verifies the message
 * and then the trusted comment, and gives the same text for each refusal. Text to be decoded is
 * held to a maximum size first.
 */
#include "updates/signature.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace qm::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init gives 1 when the library was set up before, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64 (padding required, nothing else allowed) of exactly `size` bytes.
std::optional<std::vector<uint8_t>> decode_exact(std::string_view text, size_t size) {
  if (!sodium_ready() || text.size() > kMaxSignatureText) return std::nullopt;
  // The spare bytes let a slightly longer text decode, to be refused by the length test below; a
  // much longer one does not fit and fails in the decoder.
  std::vector<uint8_t> out(size + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character without failing, so `end` has
  // to be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The text's lines, each without its line feed (and a carriage return
// before it); one final line feed is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // The views point into `text`, which must outlive them. "a\n" gives one line and "a\n\n" gives
  // two, so a key file with a blank line at its end counts three and is refused.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<UpdateKey, std::string> read_public_key_file(std::string_view text) {
  if (text.size() > kMaxSignatureText) return Err(std::string("the key text is too long"));
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return Err(std::string("the key text is not a minisign public key"));
  }
  // 42 bytes: two for the algorithm, eight for the key id and 32 for the key itself.
  auto raw = decode_exact(lines[1], 42);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Err(std::string("the key line is not an Ed25519 public key"));
  }
  UpdateKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<UpdateKey, std::string> read_update_key(std::string_view setting) {
  if (!sodium_ready() || setting.size() > kMaxSignatureText) {
    return Err(std::string("the update key setting is not readable"));
  }
  // Base64 text is longer than what it decodes to, so the setting's own size is room enough; the
  // rest is cut off below.
  std::string text(setting.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), setting.data(),
                        setting.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != setting.data() + setting.size()) {
    return Err(std::string("the update key setting is not base64"));
  }
  text.resize(length);
  return read_public_key_file(text);
}

std::string update_key_setting(std::string_view key_file_text) {
  if (!sodium_ready()) return {};
  std::string out(sodium_base64_encoded_len(key_file_text.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(key_file_text.data()),
                    key_file_text.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing zero byte: three bytes of input ask for five, of which
  // four are text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<void, std::string> check_signature(const UpdateKey& key, std::string_view bytes,
                                          std::string_view signature_text) {
  const auto refused = [] { return Err(std::string(kSignatureRefused)); };
  if (!sodium_ready() || signature_text.size() > kMaxSignatureText) return refused();
  const auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return refused();
  }
  // 74 bytes: two for the algorithm, eight for the key id and 64 for the signature.
  auto sig = decode_exact(lines[1], 74);
  auto global = decode_exact(lines[3], crypto_sign_BYTES);
  if (!sig || !global) return refused();
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool pure = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !pure) return refused();
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return refused();
  const uint8_t* signature = sig->data() + 10;

  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const uint8_t* message = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t message_size = bytes.size();
  // With "ED" the signature covers the message's 64-byte BLAKE2b digest, with "Ed" the message
  // itself. `digest` lives outside this block because `message` points into it until the
  // verification.
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(signature, message, message_size, key.public_key.data()) != 0) {
    return refused();
  }
  // The trusted comment is bound to this signature by the global one.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment taken from another signature does not verify.
  std::vector<uint8_t> covered(signature, signature + crypto_sign_BYTES);
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(),
                                  key.public_key.data()) != 0) {
    return refused();
  }
  return {};
}

}  // namespace qm::updates
