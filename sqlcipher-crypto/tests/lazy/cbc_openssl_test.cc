// The store's page cipher leaves OpenSSL unstarted: its first EVP cipher
// would load OpenSSL's configuration and providers, about two megabytes of
// pages in a program that opens its store at start. Every start of
// OpenSSL, from our code or from inside libcrypto, goes through
// OPENSSL_init_crypto, which this executable interposes and counts.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "sqlcipher-crypto/crypto.h"

namespace {
std::atomic<int> openssl_starts{0};
}  // namespace

extern "C" int OPENSSL_init_crypto(uint64_t options, const OPENSSL_INIT_SETTINGS* settings) {
  using Start = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
  static const auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "OPENSSL_init_crypto"));
  openssl_starts.fetch_add(1);
  return real ? real(options, settings) : 0;
}

namespace cbc_openssl_test {
namespace {

using qm::sqlcipher_crypto::cbc_start;
using qm::sqlcipher_crypto::Direction;

TEST(CbcWithoutOpenSsl, APageEncryptedAndDecryptedNeverStartsOpenSsl) {
  std::vector<uint8_t> key(32, 5), iv(16, 6), page(4096, 7);
  const std::vector<uint8_t> plain = page;
  auto enc = cbc_start(key.data(), iv.data(), Direction::kEncrypt);
  ASSERT_TRUE(enc.run(page));
  EXPECT_NE(page, plain);
  auto dec = cbc_start(key.data(), iv.data(), Direction::kDecrypt);
  ASSERT_TRUE(dec.run(page));
  EXPECT_EQ(page, plain);
  EXPECT_EQ(openssl_starts.load(), 0);
}

}  // namespace
}  // namespace cbc_openssl_test
