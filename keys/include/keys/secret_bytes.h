// Fixed-size key material that wipes itself when dropped. Copying is allowed
// (every copy wipes itself too) so keys can be returned by value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sqlcipher-crypto/crypto.h"

namespace qm::keys {

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { sqlcipher_crypto::wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }

  bool operator==(const SecretBytes& other) const {
    return sqlcipher_crypto::equal_constant_time(bytes_.data(), other.bytes_.data(), N);
  }

 private:
  std::array<uint8_t, N> bytes_{};
};

// A text that wipes itself when dropped (key literals, decrypted secrets).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&) = default;
  SecretText(SecretText&&) = default;
  SecretText& operator=(SecretText&&) = default;
  ~SecretText() { sqlcipher_crypto::wipe(text_.data(), text_.size()); }

  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

using InstallKey = SecretBytes<32>;
using DatabaseKey = SecretBytes<32>;

}  // namespace qm::keys
