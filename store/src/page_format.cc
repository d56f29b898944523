/*
 * Seals and opens single database pages, and keeps the cipher and HMAC states that this needs. A
 * key and a salt may arrive in either order; once both are known, hmac_ is derived from them and
 * copied for each page. Writing encrypts first and then authenticates the ciphertext, while
 * reading authenticates before it decrypts. Reading page 1 can replace the salt, so it affects how
 * later pages verify. The run functions do the same work with HMACs computed in batches.
 */
#include "page_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/codec.h"

namespace qm::store::codec {

using sqlcipher_crypto::Digest;
using sqlcipher_crypto::Direction;
using sqlcipher_crypto::HmacState;

namespace {

// A stored page is content, then the 16-byte IV, then the 64-byte HMAC, so the reserve has to hold
// at least 80 bytes.
constexpr int kContentEnd = kPageSize - kReserveBytes;  // where the IV starts
constexpr int kHmacAt = kContentEnd + kIvSize;

// Where encryption and the HMAC begin: 16 on page 1, whose salt must stay readable before any key
// is derived, and 0 on other pages.
int content_start(uint32_t pgno) { return pgno == 1 ? kSaltSize : 0; }

}  // namespace

PageKeys::~PageKeys() {
  sqlcipher_crypto::wipe(key_, sizeof key_);
  sqlcipher_crypto::wipe(salt_, sizeof salt_);
}

void PageKeys::set_key(const uint8_t key[32]) {
  std::memcpy(key_, key, 32);
  has_key_ = true;
  // Only a placeholder to start the ciphers with; each page calls restart with its own IV before
  // any data runs through.
  static constexpr uint8_t kNoIv[16] = {};
  enc_ = sqlcipher_crypto::cbc_start(key_, kNoIv, Direction::kEncrypt);
  dec_ = sqlcipher_crypto::cbc_start(key_, kNoIv, Direction::kDecrypt);
  if (has_salt_) hmac_ = hmac_key_for(key_, salt_);
}

HmacState PageKeys::hmac_key_for(const uint8_t key[32], const uint8_t salt[16]) {
  uint8_t hmac_salt[16];
  // Each salt byte is flipped by the same mask, so 0x00 becomes 0x3a and 0xff becomes 0xc5; the
  // HMAC key is thus derived under a different salt from the stored one.
  for (int i = 0; i < 16; ++i) hmac_salt[i] = salt[i] ^ 0x3a;
  uint8_t hmac_key[32];
  sqlcipher_crypto::pbkdf2_hmac(Digest::kSha512, {key, 32}, hmac_salt, 2, hmac_key);
  HmacState state = sqlcipher_crypto::hmac_start(Digest::kSha512, hmac_key);
  sqlcipher_crypto::wipe(hmac_key, sizeof hmac_key);
  return state;
}

void PageKeys::set_salt(const uint8_t salt[16]) {
  // An unchanged salt needs no work: hmac_ already matches it if a key is set, and otherwise
  // set_key will derive it.
  if (has_salt_ && std::memcmp(salt, salt_, 16) == 0) return;
  std::memcpy(salt_, salt, 16);
  has_salt_ = true;
  if (has_key_) hmac_ = hmac_key_for(key_, salt_);
}

void PageKeys::new_salt() {
  uint8_t salt[16];
  if (!sqlcipher_crypto::random_bytes(salt)) {
    // Going on without random bytes would write a predictable salt into the file, so the process
    // stops.
    std::fputs("fatal: the system's random number generator failed\n", stderr);
    std::abort();
  }
  // Cleared so that set_salt can't return early and always takes in the new salt.
  has_salt_ = false;
  set_salt(salt);
}

void PageKeys::encrypt(uint32_t pgno, const uint8_t* plain, uint8_t* out) {
  const int start = content_start(pgno);
  // The first 16 plaintext bytes of page 1 are not stored; decrypt_verified puts SQLite's fixed
  // header back in their place.
  if (pgno == 1) std::memcpy(out, salt_, kSaltSize);
  uint8_t* iv = out + kContentEnd;
  if (!sqlcipher_crypto::random_bytes({iv, kIvSize})) {
    std::fputs("fatal: the system's random number generator failed\n", stderr);
    std::abort();
  }
  std::memcpy(out + start, plain + start, kContentEnd - start);
  enc_.restart(iv);
  enc_.run({out + start, static_cast<size_t>(kContentEnd - start)});
  // Feeding changes the state, so each page works on a copy and hmac_ stays ready for the next.
  HmacState state = hmac_;
  sqlcipher_crypto::hmac_feed(state, {out + start, static_cast<size_t>(kHmacAt - start)});
  // Page 258 is 0x0102 and gives the bytes 02 01 00 00. With the number in the HMAC, a page copied
  // to another position no longer verifies.
  const uint8_t le[4] = {static_cast<uint8_t>(pgno), static_cast<uint8_t>(pgno >> 8),
                         static_cast<uint8_t>(pgno >> 16), static_cast<uint8_t>(pgno >> 24)};
  sqlcipher_crypto::hmac_feed(state, le);
  sqlcipher_crypto::hmac_finish(state, out + kHmacAt);
}

void PageKeys::encrypt_in_place(const uint32_t* pgnos, uint8_t* const* pages, size_t count) {
  constexpr size_t kMaxRun = 64;
  uint8_t ivs[kMaxRun][kIvSize];
  uint8_t numbers[kMaxRun][4];
  sqlcipher_crypto::HmacJob jobs[kMaxRun];
  // Works in runs of at most 64 to keep the stack arrays fixed in size: 150 pages go as 64, 64 and
  // 22.
  for (size_t done = 0; done < count; done += kMaxRun) {
    const size_t n = std::min(kMaxRun, count - done);
    if (!sqlcipher_crypto::random_bytes({&ivs[0][0], n * kIvSize})) {
      std::fputs("fatal: the system's random number generator failed\n", stderr);
      std::abort();
    }
    size_t batched = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t pgno = pgnos[done + i];
      uint8_t* page = pages[done + i];
      const int start = content_start(pgno);
      if (pgno == 1) std::memcpy(page, salt_, kSaltSize);
      std::memcpy(page + kContentEnd, ivs[i], kIvSize);
      enc_.restart(ivs[i]);
      enc_.run({page + start, static_cast<size_t>(kContentEnd - start)});
      numbers[i][0] = static_cast<uint8_t>(pgno);
      numbers[i][1] = static_cast<uint8_t>(pgno >> 8);
      numbers[i][2] = static_cast<uint8_t>(pgno >> 16);
      numbers[i][3] = static_cast<uint8_t>(pgno >> 24);
      if (pgno == 1) {
        // The salt is not authenticated, so page 1's message is shorter.
        HmacState state = hmac_;
        sqlcipher_crypto::hmac_feed(state, {page + start, static_cast<size_t>(kHmacAt - start)});
        sqlcipher_crypto::hmac_feed(state, numbers[i]);
        sqlcipher_crypto::hmac_finish(state, page + kHmacAt);
      } else {
        // The job refers to the page and to numbers[i], so neither may change before the batch
        // call below. Batched messages share one length, which is why page 1 is finished
        // separately.
        jobs[batched++] = {page, numbers[i], page + kHmacAt};
      }
    }
    sqlcipher_crypto::hmac_sha512_batch(hmac_, kHmacAt, 4, {jobs, batched});
  }
}

bool PageKeys::verify_with(const HmacState& keyed, uint32_t pgno, const uint8_t* in) const {
  const int start = content_start(pgno);
  HmacState state = keyed;
  sqlcipher_crypto::hmac_feed(state, {in + start, static_cast<size_t>(kHmacAt - start)});
  const uint8_t le[4] = {static_cast<uint8_t>(pgno), static_cast<uint8_t>(pgno >> 8),
                         static_cast<uint8_t>(pgno >> 16), static_cast<uint8_t>(pgno >> 24)};
  sqlcipher_crypto::hmac_feed(state, le);
  uint8_t tag[kHmacSize];
  sqlcipher_crypto::hmac_finish(state, tag);
  // Compares in constant time, so the time taken doesn't show how many leading bytes of the tag
  // matched.
  return sqlcipher_crypto::equal_constant_time(tag, in + kHmacAt, kHmacSize);
}

bool PageKeys::verify(uint32_t pgno, const uint8_t* in) {
  if (!has_key_) return false;
  // Page 1 under another salt is checked with the salt it carries, but nothing is adopted; only
  // decrypt changes salt_ and hmac_.
  if (pgno == 1 && (!has_salt_ || std::memcmp(in, salt_, kSaltSize) != 0)) {
    return verify_with(hmac_key_for(key_, in), pgno, in);
  }
  return has_salt_ && verify_with(hmac_, pgno, in);
}

bool PageKeys::decrypt(uint32_t pgno, const uint8_t* in, uint8_t* out) {
  if (!has_key_) return false;
  if (pgno == 1 && (!has_salt_ || std::memcmp(in, salt_, kSaltSize) != 0)) {
    // A page 1 under another salt: the file was created (or replaced) since
    // the key was given. It wins only if it authenticates.
    HmacState candidate = hmac_key_for(key_, in);
    // Returns before salt_ and hmac_ change, so a damaged page 1 can't spoil the checks of the
    // other pages.
    if (!verify_with(candidate, pgno, in)) return false;
    // Taken before the decryption, which overwrites these bytes with SQLite's header when in and
    // out are the same buffer.
    std::memcpy(salt_, in, kSaltSize);
    has_salt_ = true;
    hmac_ = candidate;
  } else if (!has_salt_ || !verify_with(hmac_, pgno, in)) {
    return false;
  }
  decrypt_verified(pgno, in, out);
  return true;
}

void PageKeys::verify_run(uint32_t first, const uint8_t* pages, size_t count, bool* ok) const {
  constexpr size_t kMaxRun = 64;
  uint8_t numbers[kMaxRun][4];
  uint8_t tags[kMaxRun][kHmacSize];
  sqlcipher_crypto::HmacJob jobs[kMaxRun];
  for (size_t done = 0; done < count; done += kMaxRun) {
    const size_t n = std::min(kMaxRun, count - done);
    for (size_t i = 0; i < n; ++i) {
      // With first 2, done 64 and i 3 this is page 69, read from 67 page sizes into the buffer and
      // answered in ok[67].
      const uint32_t pgno = first + static_cast<uint32_t>(done + i);
      numbers[i][0] = static_cast<uint8_t>(pgno);
      numbers[i][1] = static_cast<uint8_t>(pgno >> 8);
      numbers[i][2] = static_cast<uint8_t>(pgno >> 16);
      numbers[i][3] = static_cast<uint8_t>(pgno >> 24);
      jobs[i] = {pages + (done + i) * kPageSize, numbers[i], tags[i]};
    }
    sqlcipher_crypto::hmac_sha512_batch(hmac_, kHmacAt, 4, {jobs, n});
    for (size_t i = 0; i < n; ++i) {
      ok[done + i] = sqlcipher_crypto::equal_constant_time(
          tags[i], pages + (done + i) * kPageSize + kHmacAt, kHmacSize);
    }
  }
}

void PageKeys::decrypt_verified(uint32_t pgno, const uint8_t* in, uint8_t* out) {
  const int start = content_start(pgno);
  uint8_t iv[kIvSize];
  std::memcpy(iv, in + kContentEnd, kIvSize);
  dec_.restart(iv);
  const auto content = static_cast<size_t>(kContentEnd - start);
  if (out == in) {
    dec_.run({out + start, content});
  } else {
    dec_.run({in + start, content}, {out + start, content});
  }
  // On disk these 16 bytes are the salt, but SQLite expects its own header at the start of page 1.
  if (pgno == 1) std::memcpy(out, kSqliteHeader, kSaltSize);
  // SQLite never uses the reserved bytes, but the WAL's frame checksums cover
  // them: they must read back as the zeros SQLite had when it wrote the page.
  std::memset(out + kContentEnd, 0, kReserveBytes);
}

}  // namespace qm::store::codec
