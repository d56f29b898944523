// The install key: 32 random bytes made on a computer's first run and kept in
// the credential store (service "tolvane-app.store", account "install-key") as
// 64 hexadecimal digits. The database key and the project-memory key are
// derived from it with HKDF-SHA-256 whenever they are needed; nothing else is
// stored. All functions are safe to call from any thread; serialising the
// creation and restore of the key across processes is the caller's job (the
// store does it under its "install-key.lock").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "keys/keychain.h"
#include "keys/secret_bytes.h"

namespace qm::keys {

inline constexpr const char* kInstallKeyService = "tolvane-app.store";
inline constexpr const char* kInstallKeyAccount = "install-key";

// Where the open, restore and start-fresh operations reach the install key.
class InstallKeyStore {
 public:
  virtual ~InstallKeyStore() = default;
  virtual Result<std::optional<InstallKey>, KeyError> get() = 0;
  virtual Result<void, KeyError> set(const InstallKey& key) = 0;
};

// The production store: the install-key entry of a keychain.
class KeychainInstallKeyStore final : public InstallKeyStore {
 public:
  explicit KeychainInstallKeyStore(Keychain& keychain) : keychain_(keychain) {}
  Result<std::optional<InstallKey>, KeyError> get() override;  // install_key_get
  Result<void, KeyError> set(const InstallKey& key) override;  // install_key_save

 private:
  Keychain& keychain_;
};

// Reads the install key: nothing when the entry is missing; the stored text is
// trimmed and may use upper-case digits.
Result<std::optional<InstallKey>, KeyError> install_key_get(Keychain& keychain);
// Writes the key as 64 lowercase hex digits.
Result<void, KeyError> install_key_save(Keychain& keychain, const InstallKey& key);
// Makes a new key, stores it and returns it as read back. Fails when a key
// exists already or the store does not keep the new one.
Result<InstallKey, KeyError> install_key_create(InstallKeyStore& store);
// Stores `key` in place of whatever is there and checks it was kept.
Result<void, KeyError> install_key_restore(InstallKeyStore& store, const InstallKey& key);

// HKDF-SHA-256 of the install key with no salt and `label` as info, 32 bytes.
SecretBytes<32> hkdf_sha256(const InstallKey& install_key, std::string_view label);
// The database key.
DatabaseKey events_db_key(const InstallKey& install_key);
// x' followed by the key's 64 lowercase hex digits and ' (67 characters).
SecretText sqlcipher_key_literal(std::span<const uint8_t, 32> key);
// 64 lowercase hex digits of the key (wiped when dropped).
SecretText key_hex(std::span<const uint8_t, 32> key);

enum class MemoryOpenError { kOtherKey, kUnreadable };

// The key that seals project memory, and its public 16-byte id. Immutable.
class MemoryKey {
 public:
  static MemoryKey derive(const InstallKey& install_key);
  // A key from its bytes (a key derived earlier, or a test's own).
  MemoryKey(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> id);

  // format byte 1, the id, a random 24-byte nonce, then XChaCha20-Poly1305
  // ciphertext and tag; the associated data is the 17-byte header followed by
  // `context`.
  Result<std::vector<uint8_t>, KeyError> seal(std::span<const uint8_t> plaintext,
                                              std::span<const uint8_t> context) const;
  Result<std::vector<uint8_t>, MemoryOpenError> open(std::span<const uint8_t> sealed,
                                                     std::span<const uint8_t> context) const;
  // The same on bytes held as text (project memory files); what `open` gives
  // is the caller's to wipe.
  Result<std::string, KeyError> seal(std::string_view plaintext, std::string_view context) const;
  Result<std::string, MemoryOpenError> open(std::string_view sealed,
                                            std::string_view context) const;
  std::string id_hex() const;
  const SecretBytes<16>& id() const { return id_; }
  // The key bytes, for the memory readers and writers that take them as is.
  const SecretBytes<32>& key() const { return key_; }

 private:
  MemoryKey() = default;

  SecretBytes<32> key_;
  SecretBytes<16> id_;
};

}  // namespace qm::keys
