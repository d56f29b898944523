// Signatures of update bundles in minisign's format, checked with libsodium's
// Ed25519: the public key that the build trusts, and the four-line signature
// file (untrusted comment, signature, trusted comment, global signature)
// that the release feed carries beside each bundle. Both the pure form
// ("Ed", over the bytes) and the prehashed one ("ED", over their BLAKE2b-512)
// are accepted; the key ids must agree, and the global signature must cover
// the signature and the trusted comment, so neither can be swapped.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::updates {

inline constexpr const char* kSignatureRefused =
    "The update's signature doesn't match Quenmoor's update key, so it was not installed.";

// The longest signature file and key text read.
inline constexpr size_t kMaxSignatureText = 8192;

struct UpdateKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// The key from a public key file's text: an "untrusted comment:" line, then
// the base64 of "Ed", the key id and the key. The failure says what is wrong.
Result<UpdateKey, std::string> read_public_key_file(std::string_view text);
// The key from its setting: the base64 of a key file's two lines.
Result<UpdateKey, std::string> read_update_key(std::string_view setting);
// The setting of a key file's text (its base64), as the build stores it.
std::string update_key_setting(std::string_view key_file_text);

// Nothing when `signature_text` is a signature of `bytes` by `key`;
// otherwise kSignatureRefused, whatever the flaw was.
Result<void, std::string> check_signature(const UpdateKey& key, std::string_view bytes,
                                          std::string_view signature_text);

}  // namespace qm::updates
