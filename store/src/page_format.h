// One page of the encrypted file format: AES-256-CBC over the page's content
// with a random IV, then HMAC-SHA512 over ciphertext, IV and the page number
// (4 bytes, little-endian). Page 1 keeps its first 16 bytes for the file's
// salt; the HMAC key is PBKDF2-HMAC-SHA512(key, salt XOR 0x3a, 2, 32).
#pragma once

#include <cstdint>

#include "sqlcipher-crypto/crypto.h"

namespace qm::store::codec {

inline constexpr int kSaltSize = 16;
inline constexpr int kIvSize = 16;
inline constexpr int kHmacSize = 64;
inline constexpr const char kSqliteHeader[16] = "SQLite format 3";  // with its zero byte

// The key material of one database: the raw key, the file's salt and the
// HMAC state keyed from both. Not thread-safe; one per open file.
class PageKeys {
 public:
  PageKeys() = default;
  ~PageKeys();
  PageKeys(const PageKeys&) = delete;
  PageKeys& operator=(const PageKeys&) = delete;

  void set_key(const uint8_t key[32]);
  bool has_key() const { return has_key_; }
  const uint8_t* key() const { return key_; }

  // Adopts `salt` and derives the HMAC key from it (nothing when unchanged).
  void set_salt(const uint8_t salt[16]);
  bool has_salt() const { return has_salt_; }
  const uint8_t* salt() const { return salt_; }
  // A fresh random salt, for a database that has no page yet.
  void new_salt();

  // Encrypts one plaintext page into `out` (the two must not overlap).
  // Precondition: has_key() and has_salt().
  void encrypt(uint32_t pgno, const uint8_t* plain, uint8_t* out);
  // Encrypts `count` plaintext pages where they lie, exactly as encrypt()
  // would one after another (each with its own random IV), authenticating
  // them many at once. Precondition: has_key() and has_salt().
  void encrypt_in_place(const uint32_t* pgnos, uint8_t* const* pages, size_t count);
  // Authenticates and decrypts one stored page; `in` and `out` may be the
  // same buffer. Page 1 brings its own salt, which is adopted when the page
  // authenticates. False (out unspecified) when the page does not verify.
  bool decrypt(uint32_t pgno, const uint8_t* in, uint8_t* out);
  // Whether a stored page authenticates, without decrypting it.
  bool verify(uint32_t pgno, const uint8_t* in);
  // Authenticates `count` consecutive stored pages from `first` (not page 1)
  // lying one after another at `pages`, many at once; ok[i] tells whether
  // page first + i verified. Precondition: has_key() and has_salt().
  void verify_run(uint32_t first, const uint8_t* pages, size_t count, bool* ok) const;
  // Decrypts a stored page that verify_run accepted; `in` and `out` are the
  // same buffer or do not overlap (then `in` is left as it was).
  void decrypt_verified(uint32_t pgno, const uint8_t* in, uint8_t* out);

 private:
  bool verify_with(const sqlcipher_crypto::HmacState& keyed, uint32_t pgno,
                   const uint8_t* in) const;
  static sqlcipher_crypto::HmacState hmac_key_for(const uint8_t key[32], const uint8_t salt[16]);

  bool has_key_ = false;
  bool has_salt_ = false;
  uint8_t key_[32] = {};
  uint8_t salt_[16] = {};
  sqlcipher_crypto::HmacState hmac_;
  sqlcipher_crypto::CbcState enc_;
  sqlcipher_crypto::CbcState dec_;
};

}  // namespace qm::store::codec
