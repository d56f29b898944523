// PBKDF2 and HKDF over the HMAC states: the password is keyed once and each
// iteration starts from a copy of the keyed state.
#include <algorithm>
#include <cstring>

#include "sqlcipher-crypto/crypto.h"

namespace qm::sqlcipher_crypto {

// Each output block is the XOR of the HMACs along its own chain, which starts from the salt and
// the block's number. Asking for 33 bytes with SHA-256 therefore runs two full chains and keeps
// one byte of the second.
void pbkdf2_hmac(Digest digest, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                 uint32_t iterations, std::span<uint8_t> out) {
  const size_t size = digest_size(digest);
  const HmacState keyed = hmac_start(digest, password);
  uint8_t u[64];
  uint8_t t[64];
  size_t done = 0;
  for (uint32_t block = 1; done < out.size(); ++block) {
    // The number goes in as four big-endian bytes, counted from 1: block 1 is 00 00 00 01.
    const uint8_t index[4] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                              static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    HmacState state = keyed;
    hmac_feed(state, salt);
    hmac_feed(state, index);
    hmac_finish(state, u);
    std::memcpy(t, u, size);
    // Starts at 1 because the HMAC over salt and index, already in t, is the first iteration.
    for (uint32_t i = 1; i < iterations; ++i) {
      state = keyed;
      hmac_feed(state, std::span<const uint8_t>(u, size));
      hmac_finish(state, u);
      for (size_t j = 0; j < size; ++j) t[j] ^= u[j];
    }
    const size_t take = std::min(size, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  wipe(u, sizeof u);
  wipe(t, sizeof t);
}

// The extract step turns ikm into prk under the salt; the expand step, keyed with prk, chains
// 32-byte blocks over the previous block, info and a counter.
void hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, std::span<uint8_t> out) {
  static constexpr uint8_t kZeroSalt[32] = {};
  uint8_t prk[32];
  HmacState extract =
      hmac_start(Digest::kSha256, salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt);
  hmac_feed(extract, ikm);
  hmac_finish(extract, prk);

  const HmacState keyed = hmac_start(Digest::kSha256, prk);
  uint8_t t[32];
  // Zero keeps the unset t out of the first block's input.
  size_t t_size = 0;
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    HmacState state = keyed;
    hmac_feed(state, std::span<const uint8_t>(t, t_size));
    hmac_feed(state, info);
    hmac_feed(state, std::span<const uint8_t>(&counter, 1));
    hmac_finish(state, t);
    t_size = 32;
    const size_t take = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  wipe(prk, sizeof prk);
  wipe(t, sizeof t);
}

}  // namespace qm::sqlcipher_crypto
