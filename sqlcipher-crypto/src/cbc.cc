// AES-256-CBC through nettle, which picks the processor's AES instructions
// when it has them. OpenSSL's EVP layer would do the same, but its first
// cipher loads OpenSSL's configuration and providers and registers every
// algorithm it knows: about two megabytes of its pages touched in a program
// that opens its store at start and needs nothing else of OpenSSL until
// much later, if at all. The key schedule stays in the state so a page codec
// can restart the chain per page with a new IV only.
//
// Decryption does its own chaining around nettle's block function: nettle's
// cbc_decrypt, run in place, goes through a 512-byte buffer and XORs three
// ways, about a third slower per page than the block function over the whole
// buffer followed by one pass of XORs, and every page the store reads comes
// through here.
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sqlcipher-crypto/crypto.h"

namespace qm::sqlcipher_crypto {

// The key schedule of one direction and the chaining value.
struct CbcContext {
  aes256_ctx schedule;
  uint8_t chain[AES_BLOCK_SIZE];
  Direction direction;
};

namespace {

CbcContext* as_ctx(void* p) { return static_cast<CbcContext*>(p); }

void xor_block(uint8_t* out, const uint8_t* a, const uint8_t* b) {
  uint64_t x[2], y[2];
  std::memcpy(x, a, AES_BLOCK_SIZE);
  std::memcpy(y, b, AES_BLOCK_SIZE);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(out, x, AES_BLOCK_SIZE);
}

// CBC decryption in place, a store page's worth of blocks at a time: the
// blocks are decrypted into `plain` and each is then XORed with the
// ciphertext block before it, back to front, so that block is still
// ciphertext when it is needed.
void decrypt_in_place(CbcContext* ctx, uint8_t* data, size_t size) {
  constexpr size_t kStretch = 4096;
  uint8_t plain[kStretch];
  for (size_t done = 0; done < size; done += kStretch) {
    const size_t length = std::min(kStretch, size - done);
    uint8_t* cipher = data + done;
    aes256_decrypt(&ctx->schedule, length, plain, cipher);
    uint8_t next_chain[AES_BLOCK_SIZE];
    std::memcpy(next_chain, cipher + length - AES_BLOCK_SIZE, AES_BLOCK_SIZE);
    for (size_t at = length - AES_BLOCK_SIZE; at > 0; at -= AES_BLOCK_SIZE)
      xor_block(cipher + at, plain + at, cipher + at - AES_BLOCK_SIZE);
    xor_block(cipher, plain, ctx->chain);
    std::memcpy(ctx->chain, next_chain, AES_BLOCK_SIZE);
  }
  wipe(plain, sizeof plain);
}

// CBC decryption from `in` into `out` (apart): each block's plaintext is its
// decryption XORed with the ciphertext block before it, which `in` still
// holds.
void decrypt_apart(CbcContext* ctx, const uint8_t* in, uint8_t* out, size_t size) {
  aes256_decrypt(&ctx->schedule, size, out, in);
  for (size_t at = size - AES_BLOCK_SIZE; at > 0; at -= AES_BLOCK_SIZE)
    xor_block(out + at, out + at, in + at - AES_BLOCK_SIZE);
  xor_block(out, out, ctx->chain);
  std::memcpy(ctx->chain, in + size - AES_BLOCK_SIZE, AES_BLOCK_SIZE);
}

void destroy(void* p) {
  if (p == nullptr) return;
  wipe(p, sizeof(CbcContext));
  delete as_ctx(p);
}

}  // namespace

CbcState::CbcState(CbcState&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

CbcState& CbcState::operator=(CbcState&& other) noexcept {
  if (this != &other) {
    destroy(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

CbcState::~CbcState() { destroy(ctx_); }  // wipes the key schedule

CbcState cbc_start(const uint8_t key[32], const uint8_t iv[16], Direction direction) {
  CbcState state;
  auto* ctx = new (std::nothrow) CbcContext;
  if (ctx == nullptr) {
    std::fprintf(stderr, "fatal: out of memory for an AES context\n");
    std::abort();
  }
  if (direction == Direction::kEncrypt)
    aes256_set_encrypt_key(&ctx->schedule, key);
  else
    aes256_set_decrypt_key(&ctx->schedule, key);
  std::memcpy(ctx->chain, iv, AES_BLOCK_SIZE);
  ctx->direction = direction;
  state.ctx_ = ctx;
  return state;
}

bool CbcState::run(std::span<uint8_t> buffer) {
  if (buffer.size() % AES_BLOCK_SIZE != 0 || ctx_ == nullptr) return false;
  if (buffer.empty()) return true;
  CbcContext* ctx = as_ctx(ctx_);
  // Both run in place and leave the chaining value for the next call.
  // (nettle's AES-256 encryption chain runs as one loop of AES instructions.)
  if (ctx->direction == Direction::kEncrypt)
    cbc_aes256_encrypt(&ctx->schedule, ctx->chain, buffer.size(), buffer.data(), buffer.data());
  else
    decrypt_in_place(ctx, buffer.data(), buffer.size());
  return true;
}

bool CbcState::run(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() % AES_BLOCK_SIZE != 0 || in.size() != out.size() || ctx_ == nullptr) return false;
  if (in.empty()) return true;
  const auto from = reinterpret_cast<uintptr_t>(in.data());
  const auto to = reinterpret_cast<uintptr_t>(out.data());
  if (from < to + out.size() && to < from + in.size()) return false;  // they overlap
  CbcContext* ctx = as_ctx(ctx_);
  if (ctx->direction == Direction::kEncrypt)
    cbc_aes256_encrypt(&ctx->schedule, ctx->chain, in.size(), out.data(), in.data());
  else
    decrypt_apart(ctx, in.data(), out.data(), in.size());
  return true;
}

void CbcState::restart(const uint8_t iv[16]) {
  if (ctx_ == nullptr) return;
  std::memcpy(as_ctx(ctx_)->chain, iv, AES_BLOCK_SIZE);
}

bool random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace qm::sqlcipher_crypto
