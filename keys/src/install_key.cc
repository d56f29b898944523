/*
 * Converts the install key between stored hex text and raw bytes, derives the working keys from
 * it, and encrypts and decrypts project memory. Text from the keychain comes in through
 * parse_key_text and goes out through key_hex. Creating and restoring go through an
 * InstallKeyStore and read the entry back after writing, so success means the store answered with
 * a key. The string forms of seal and open wrap the byte forms, which must agree on header layout
 * and associated data.
 */
#include "keys/install_key.h"

#include <sodium.h>

#include <cctype>

namespace qm::keys {
namespace {

// Fixed for ever: changing one makes existing databases or project memory
// unreadable.
constexpr std::string_view kDatabaseLabel = "Quenmoor database key 1";
constexpr std::string_view kMemoryLabel = "Quenmoor project memory key1";
constexpr std::string_view kMemoryIdLabel = "Quenmoor project memory key-id v001";
// Catches an accidental edit that changes a label's length; one that keeps the length still
// compiles and would derive different keys.
static_assert(kDatabaseLabel.size() == 23 && kMemoryLabel.size() == 28 &&
              kMemoryIdLabel.size() == 35);

// Sealed layout: format at byte 0, id at 1 to 16, nonce at 17 to 40, ciphertext from 41, tag last.
// Five bytes of plaintext become 17 + 24 + 5 + 16 = 62.
constexpr size_t kSealHeader = 17;
constexpr size_t kNonce = 24;
constexpr size_t kTag = 16;

std::string trim(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Errors name a position or length, not the digits themselves. Text that is all white space trims
// to nothing and reports "invalid length 0".
Result<InstallKey, KeyError> parse_key_text(std::string_view stored) {
  std::string text = trim(stored);
  // Each rejection goes through here so that the trimmed copy of the secret is wiped before
  // returning.
  auto bad = [&](std::string cause) {
    sqlcipher_crypto::wipe(text.data(), text.size());
    KeyError error("the keychain's Quenmoor key is not a 64-digit hex key");
    error.causes.push_back(std::move(cause));
    return Err(std::move(error));
  };
  if (text.size() % 2 != 0) return bad("odd number of digits");
  // The length is reported in bytes, which is exact because odd counts were refused above: 62
  // digits give "invalid length 31".
  if (text.size() != 64) return bad("invalid length " + std::to_string(text.size() / 2));
  InstallKey key;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return bad("invalid character at index " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    key.data()[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  sqlcipher_crypto::wipe(text.data(), text.size());
  return key;
}

}  // namespace

Result<std::optional<InstallKey>, KeyError> install_key_get(Keychain& keychain) {
  auto text = keychain.get(kInstallKeyService, kInstallKeyAccount);
  if (!text.ok())
    return Err(KeyError::wrap("Quenmoor couldn't read its key from the keychain", text.error()));
  if (!text->has_value()) return std::optional<InstallKey>();
  auto key = parse_key_text(**text);
  // Wiped before the result is checked, so a malformed entry is cleared from memory as well as a
  // good one.
  sqlcipher_crypto::wipe((*text)->data(), (*text)->size());
  if (!key.ok()) return Err(std::move(key).error());
  return std::optional<InstallKey>(*key);
}

Result<void, KeyError> install_key_save(Keychain& keychain, const InstallKey& key) {
  SecretText hex = key_hex(key.span());
  auto stored = keychain.set(kInstallKeyService, kInstallKeyAccount, hex.str());
  if (!stored.ok())
    return Err(KeyError::wrap("Quenmoor couldn't save its key in the keychain", stored.error()));
  return {};
}

Result<std::optional<InstallKey>, KeyError> KeychainInstallKeyStore::get() {
  return install_key_get(keychain_);
}
Result<void, KeyError> KeychainInstallKeyStore::set(const InstallKey& key) {
  return install_key_save(keychain_, key);
}

Result<InstallKey, KeyError> install_key_create(InstallKeyStore& store) {
  auto existing = store.get();
  // A failed read, including a stored text that doesn't parse, stops here, so an existing entry
  // that can't be read is not overwritten by a new key.
  if (!existing.ok()) return Err(std::move(existing).error());
  if (existing->has_value()) return Err(KeyError("this computer already has a Quenmoor key"));
  InstallKey key;
  if (!sqlcipher_crypto::random_bytes(key.span()))
    return Err(KeyError("the system's random number generator failed"));
  QM_TRY_VOID(store.set(key));
  auto read_back = store.get();
  if (!read_back.ok()) return Err(std::move(read_back).error());
  if (!read_back->has_value()) return Err(KeyError("the keychain didn't keep Quenmoor's new key"));
  return **read_back;
}

Result<void, KeyError> install_key_restore(InstallKeyStore& store, const InstallKey& key) {
  QM_TRY_VOID(store.set(key));
  auto read_back = store.get();
  if (!read_back.ok()) return Err(std::move(read_back).error());
  // Comparing the bytes also catches a store that reported success but still holds the earlier
  // key.
  if (!read_back->has_value() || !(**read_back == key)) {
    return Err(KeyError("the keychain didn't keep the restored Quenmoor key"));
  }
  return {};
}

SecretBytes<32> hkdf_sha256(const InstallKey& install_key, std::string_view label) {
  SecretBytes<32> out;
  sqlcipher_crypto::hkdf_sha256(install_key.span(), {},
                                {reinterpret_cast<const uint8_t*>(label.data()), label.size()},
                                out.span());
  return out;
}

DatabaseKey events_db_key(const InstallKey& install_key) {
  return hkdf_sha256(install_key, kDatabaseLabel);
}

SecretText key_hex(std::span<const uint8_t, 32> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Reserving the full length keeps push_back from reallocating, which would leave part of the key
  // in freed memory unwiped.
  text.reserve(64);
  for (uint8_t b : key) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return SecretText(std::move(text));
}

SecretText sqlcipher_key_literal(std::span<const uint8_t, 32> key) {
  std::string text;
  // 2 + 64 + 1 characters, reserved at once for the same reason as in key_hex.
  text.reserve(67);
  text += "x'";
  text += key_hex(key).str();
  text += "'";
  return SecretText(std::move(text));
}

MemoryKey MemoryKey::derive(const InstallKey& install_key) {
  MemoryKey out;
  out.key_ = hkdf_sha256(install_key, kMemoryLabel);
  // The id has its own label, so writing it in clear in each sealed header discloses no key bytes.
  // Only the first 16 of the 32 derived bytes are kept.
  SecretBytes<32> id_full = hkdf_sha256(install_key, kMemoryIdLabel);
  std::copy(id_full.data(), id_full.data() + 16, out.id_.data());
  return out;
}

// The pair is taken as given; open will accept only data whose header carries this same id.
MemoryKey::MemoryKey(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> id)
    : key_(key), id_(id) {}

namespace {

// Views the text without copying, so the result is valid only while the text's storage is.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::string, KeyError> MemoryKey::seal(std::string_view plaintext,
                                              std::string_view context) const {
  auto sealed = seal(bytes_of(plaintext), bytes_of(context));
  if (!sealed.ok()) return Err(std::move(sealed).error());
  return std::string(sealed->begin(), sealed->end());
}

Result<std::string, MemoryOpenError> MemoryKey::open(std::string_view sealed,
                                                     std::string_view context) const {
  auto plain = open(bytes_of(sealed), bytes_of(context));
  if (!plain.ok()) return Err(plain.error());
  std::string text(plain->begin(), plain->end());
  // The string now holds the plaintext, so the intermediate buffer is cleared before it is freed.
  sqlcipher_crypto::wipe(plain->data(), plain->size());
  return text;
}

std::string MemoryKey::id_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    text.push_back(kDigits[id_.data()[i] >> 4]);
    text.push_back(kDigits[id_.data()[i] & 15]);
  }
  return text;
}

Result<std::vector<uint8_t>, KeyError> MemoryKey::seal(std::span<const uint8_t> plaintext,
                                                       std::span<const uint8_t> context) const {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Err(KeyError("project memory couldn't be encrypted"));
  std::vector<uint8_t> out(kSealHeader + kNonce + plaintext.size() + kTag);
  out[0] = 1;
  std::copy(id_.data(), id_.data() + 16, out.begin() + 1);
  // Each call needs a fresh nonce: repeating one under the same key would reveal relations between
  // plaintexts and allow forged tags.
  if (!sqlcipher_crypto::random_bytes({out.data() + kSealHeader, kNonce})) {
    return Err(KeyError("the system's random number generator failed"));
  }
  // Authenticating the header and context ties the ciphertext to both; open must rebuild exactly
  // these bytes.
  std::vector<uint8_t> ad(out.begin(), out.begin() + kSealHeader);
  ad.insert(ad.end(), context.begin(), context.end());
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          out.data() + kSealHeader + kNonce, &written, plaintext.data(), plaintext.size(),
          ad.data(), ad.size(), nullptr, out.data() + kSealHeader, key_.data()) != 0) {
    return Err(KeyError("project memory couldn't be encrypted"));
  }
  return out;
}

Result<std::vector<uint8_t>, MemoryOpenError> MemoryKey::open(
    std::span<const uint8_t> sealed, std::span<const uint8_t> context) const {
  // The minimum is 57 bytes, a sealed empty plaintext. The size test comes first so that the
  // format byte and id are read only when present.
  if (sealed.size() <= kSealHeader + kNonce + kTag - 1 || sealed[0] != 1)
    return Err(MemoryOpenError::kUnreadable);
  // Checked before decrypting, to tell data sealed under another key from damaged data; a damaged
  // id is also reported as kOtherKey.
  if (!sqlcipher_crypto::equal_constant_time(sealed.data() + 1, id_.data(), 16))
    return Err(MemoryOpenError::kOtherKey);
  if (sodium_init() < 0) return Err(MemoryOpenError::kUnreadable);
  std::vector<uint8_t> ad(sealed.begin(), sealed.begin() + kSealHeader);
  ad.insert(ad.end(), context.begin(), context.end());
  // Includes the tag. The minimum size keeps both subtractions from wrapping: 62 sealed bytes give
  // 21 here and 5 of plaintext.
  const size_t cipher_size = sealed.size() - kSealHeader - kNonce;
  std::vector<uint8_t> plain(cipher_size - kTag);
  unsigned long long written = 0;
  // A different context fails the tag check just as altered ciphertext does, and both are reported
  // as kUnreadable.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &written, nullptr, sealed.data() + kSealHeader + kNonce, cipher_size,
          ad.data(), ad.size(), sealed.data() + kSealHeader, key_.data()) != 0) {
    return Err(MemoryOpenError::kUnreadable);
  }
  return plain;
}

}  // namespace qm::keys
