// AES-256-CBC through OpenSSL's EVP layer, which picks the processor's AES
// instructions when it has them. The key schedule stays in the context so a
// page codec can restart the chain per page with a new IV only.
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "sqlcipher-crypto/crypto.h"

namespace qm::sqlcipher_crypto {
namespace {

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace

CbcState::CbcState(CbcState&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

CbcState& CbcState::operator=(CbcState&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(as_ctx(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

CbcState::~CbcState() { EVP_CIPHER_CTX_free(as_ctx(ctx_)); }  // cleanses the key schedule

CbcState cbc_start(const uint8_t key[32], const uint8_t iv[16], Direction direction) {
  CbcState state;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("out of memory for an AES context");
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv,
                        direction == Direction::kEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    fatal("AES-256-CBC could not be set up");
  }
  state.ctx_ = ctx;
  return state;
}

bool CbcState::run(std::span<uint8_t> buffer) {
  if (buffer.size() % 16 != 0 || ctx_ == nullptr) return false;
  if (buffer.empty()) return true;
  if (buffer.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  int out_len = 0;
  if (EVP_CipherUpdate(as_ctx(ctx_), buffer.data(), &out_len, buffer.data(),
                       static_cast<int>(buffer.size())) != 1)
    return false;
  return static_cast<size_t>(out_len) == buffer.size();
}

void CbcState::restart(const uint8_t iv[16]) {
  if (ctx_ == nullptr) return;
  if (EVP_CipherInit_ex(as_ctx(ctx_), nullptr, nullptr, nullptr, iv, -1) != 1)
    fatal("AES-256-CBC IV reset failed");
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
