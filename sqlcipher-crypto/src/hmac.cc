// HMAC over OpenSSL's plain hash states, keyed once and then copied: the page
// codec authenticates every page, so keying must not cost a hash of the key
// block each time, and a copyable fixed-size state needs no allocation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "sqlcipher-crypto/crypto.h"

namespace qm::sqlcipher_crypto {
namespace {

// OpenSSL's contexts are built directly inside the 224-byte arrays of HmacState and the scratch
// buffer in hmac_start, reached through void pointers. A context larger than that would be written
// past the end, so the build stops here instead.
static_assert(sizeof(SHA512_CTX) <= 224 && sizeof(SHA256_CTX) <= 224 && sizeof(SHA_CTX) <= 224);

// The key is padded to the hash's input block, which is not its digest size: SHA-256 gives 32
// bytes but reads 64 at a time.
size_t block_size(Digest digest) { return digest == Digest::kSha512 ? 128 : 64; }

void hash_init(Digest digest, void* ctx) {
  switch (digest) {
    case Digest::kSha1:
      SHA1_Init(static_cast<SHA_CTX*>(ctx));
      break;
    case Digest::kSha256:
      SHA256_Init(static_cast<SHA256_CTX*>(ctx));
      break;
    case Digest::kSha512:
      SHA512_Init(static_cast<SHA512_CTX*>(ctx));
      break;
  }
}

void hash_update(Digest digest, void* ctx, const void* data, size_t size) {
  // An empty span may carry a null pointer, which this keeps away from OpenSSL.
  if (size == 0) return;
  switch (digest) {
    case Digest::kSha1:
      SHA1_Update(static_cast<SHA_CTX*>(ctx), data, size);
      break;
    case Digest::kSha256:
      SHA256_Update(static_cast<SHA256_CTX*>(ctx), data, size);
      break;
    case Digest::kSha512:
      SHA512_Update(static_cast<SHA512_CTX*>(ctx), data, size);
      break;
  }
}

void hash_final(Digest digest, void* ctx, uint8_t* out) {
  switch (digest) {
    case Digest::kSha1:
      SHA1_Final(out, static_cast<SHA_CTX*>(ctx));
      break;
    case Digest::kSha256:
      SHA256_Final(out, static_cast<SHA256_CTX*>(ctx));
      break;
    case Digest::kSha512:
      SHA512_Final(out, static_cast<SHA512_CTX*>(ctx));
      break;
  }
}

}  // namespace

size_t digest_size(Digest digest) {
  switch (digest) {
    case Digest::kSha1:
      return 20;
    case Digest::kSha256:
      return 32;
    case Digest::kSha512:
      return 64;
  }
  // Reached only when `digest` holds a value outside the enumerators.
  return 64;
}

HmacState::~HmacState() {
  wipe(inner_, sizeof inner_);
  wipe(outer_, sizeof outer_);
}

HmacState hmac_start(Digest digest, std::span<const uint8_t> key) {
  HmacState state;
  state.digest_ = digest;
  const size_t block = block_size(digest);
  uint8_t key_block[128] = {};
  // A key longer than one block is replaced by its digest, and the zeros already in key_block pad
  // whatever is shorter. With SHA-256, a 100-byte key becomes 32 digest bytes and 32 zeros, while
  // a 64-byte key is used as it is.
  if (key.size() > block) {
    alignas(16) unsigned char ctx[224];
    hash_init(digest, ctx);
    hash_update(digest, ctx, key.data(), key.size());
    hash_final(digest, ctx, key_block);
    wipe(ctx, sizeof ctx);
  } else if (!key.empty()) {
    std::memcpy(key_block, key.data(), key.size());
  }
  uint8_t pad[128];
  for (size_t i = 0; i < block; ++i) pad[i] = key_block[i] ^ 0x36;
  hash_init(digest, state.inner_);
  // Each state takes exactly one whole block, so nothing stays buffered in it. The batched HMAC
  // checks for this (1024 bits hashed, none pending) before it copies the chaining words into its
  // lanes.
  hash_update(digest, state.inner_, pad, block);
  for (size_t i = 0; i < block; ++i) pad[i] = key_block[i] ^ 0x5c;
  hash_init(digest, state.outer_);
  hash_update(digest, state.outer_, pad, block);
  wipe(pad, sizeof pad);
  wipe(key_block, sizeof key_block);
  return state;
}

void hmac_feed(HmacState& state, std::span<const uint8_t> bytes) {
  hash_update(state.digest_, state.inner_, bytes.data(), bytes.size());
}

// The state is all zeros afterwards, so it cannot be fed or finished again; a caller that wants to
// reuse the keying finishes a copy.
size_t hmac_finish(HmacState& state, uint8_t* out) {
  uint8_t inner_digest[64];
  const size_t size = digest_size(state.digest_);
  hash_final(state.digest_, state.inner_, inner_digest);
  // Only the first `size` bytes of inner_digest were written, 20 of the 64 for SHA-1.
  hash_update(state.digest_, state.outer_, inner_digest, size);
  hash_final(state.digest_, state.outer_, out);
  wipe(inner_digest, sizeof inner_digest);
  wipe(state.inner_, sizeof state.inner_);
  wipe(state.outer_, sizeof state.outer_);
  return size;
}

void sha256(std::span<const uint8_t> data, uint8_t out[32]) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  if (!data.empty()) SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out, &ctx);
  wipe(&ctx, sizeof ctx);
}

void wipe(void* data, size_t size) {
  // A plain memset of a buffer that is about to go out of scope may be dropped by the compiler;
  // OPENSSL_cleanse is not.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool equal_constant_time(const uint8_t* a, const uint8_t* b, size_t size) {
  // The time still depends on `size`, and two empty inputs compare equal.
  return CRYPTO_memcmp(a, b, size) == 0;
}

}  // namespace qm::sqlcipher_crypto
