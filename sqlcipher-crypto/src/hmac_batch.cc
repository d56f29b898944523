// HMAC-SHA-512 over several messages of one length at once. SHA-512 is a
// chain of dependent 64-bit steps that one message cannot spread over a
// vector unit, but eight independent messages can each take one lane of a
// 512-bit register: on a processor with AVX-512 a page codec that reads
// ahead authenticates eight pages for little more than the cost of one.
// Without AVX-512 every message goes through the plain HMAC, so the result
// never depends on the processor.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "sqlcipher-crypto/crypto.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from an undefined register that its own
// warnings then call uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace qm::sqlcipher_crypto {
namespace {

constexpr size_t kBlock = 128;

bool one_block_keyed(const HmacState& state, const void* inner, const void* outer) {
  const auto* in = static_cast<const SHA512_CTX*>(inner);
  const auto* out = static_cast<const SHA512_CTX*>(outer);
  return state.digest() == Digest::kSha512 && in->num == 0 && out->num == 0 && in->Nh == 0 &&
         in->Nl == kBlock * 8 && out->Nh == 0 && out->Nl == kBlock * 8;
}

void one_by_one(const HmacState& keyed, size_t data_size, size_t suffix_size,
                std::span<const HmacJob> jobs) {
  for (const HmacJob& job : jobs) {
    HmacState state = keyed;
    hmac_feed(state, {job.data, data_size});
    hmac_feed(state, {job.suffix, suffix_size});
    hmac_finish(state, job.tag);
  }
}

#if defined(__x86_64__)

alignas(64) constexpr uint64_t kRound[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

constexpr int kLanes = 8;

// One SHA-512 compression of one block in each of the eight lanes; block[i]
// is lane i's 128 bytes.
__attribute__((target("avx512f,avx512bw"))) void compress8(__m512i state[8],
                                                           const uint8_t* const block[kLanes]) {
  const __m512i swap =
      _mm512_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                      14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4,
                      5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i addresses = _mm512_set_epi64(
      reinterpret_cast<long long>(block[7]), reinterpret_cast<long long>(block[6]),
      reinterpret_cast<long long>(block[5]), reinterpret_cast<long long>(block[4]),
      reinterpret_cast<long long>(block[3]), reinterpret_cast<long long>(block[2]),
      reinterpret_cast<long long>(block[1]), reinterpret_cast<long long>(block[0]));
  __m512i w[16];
  for (int t = 0; t < 16; ++t) {
    const __m512i at = _mm512_add_epi64(addresses, _mm512_set1_epi64(8 * t));
    w[t] = _mm512_shuffle_epi8(_mm512_i64gather_epi64(at, nullptr, 1), swap);
  }
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 80; ++t) {
    __m512i wt;
    if (t < 16) {
      wt = w[t];
    } else {
      const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const __m512i s0 = _mm512_ternarylogic_epi64(
          _mm512_ror_epi64(w15, 1), _mm512_ror_epi64(w15, 8), _mm512_srli_epi64(w15, 7), 0x96);
      const __m512i s1 = _mm512_ternarylogic_epi64(
          _mm512_ror_epi64(w2, 19), _mm512_ror_epi64(w2, 61), _mm512_srli_epi64(w2, 6), 0x96);
      wt = _mm512_add_epi64(_mm512_add_epi64(w[t & 15], s0), _mm512_add_epi64(w[(t - 7) & 15], s1));
      w[t & 15] = wt;
    }
    const __m512i sigma1 = _mm512_ternarylogic_epi64(
        _mm512_ror_epi64(e, 14), _mm512_ror_epi64(e, 18), _mm512_ror_epi64(e, 41), 0x96);
    const __m512i choose = _mm512_ternarylogic_epi64(e, f, g, 0xCA);
    const __m512i t1 = _mm512_add_epi64(
        _mm512_add_epi64(h, sigma1),
        _mm512_add_epi64(
            _mm512_add_epi64(choose, _mm512_set1_epi64(static_cast<long long>(kRound[t]))), wt));
    const __m512i sigma0 = _mm512_ternarylogic_epi64(
        _mm512_ror_epi64(a, 28), _mm512_ror_epi64(a, 34), _mm512_ror_epi64(a, 39), 0x96);
    const __m512i majority = _mm512_ternarylogic_epi64(a, b, c, 0xE8);
    const __m512i t2 = _mm512_add_epi64(sigma0, majority);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi64(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi64(t1, t2);
  }
  state[0] = _mm512_add_epi64(state[0], a);
  state[1] = _mm512_add_epi64(state[1], b);
  state[2] = _mm512_add_epi64(state[2], c);
  state[3] = _mm512_add_epi64(state[3], d);
  state[4] = _mm512_add_epi64(state[4], e);
  state[5] = _mm512_add_epi64(state[5], f);
  state[6] = _mm512_add_epi64(state[6], g);
  state[7] = _mm512_add_epi64(state[7], h);
}

void put_be64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The last blocks of a message whose first `before` bytes (keyed block
// included) are already hashed: `rest` bytes, then SHA-512's padding.
size_t padded_tail(const uint8_t* rest, size_t rest_size, const uint8_t* suffix, size_t suffix_size,
                   uint64_t total, uint8_t out[3 * kBlock]) {
  std::memset(out, 0, 3 * kBlock);
  std::memcpy(out, rest, rest_size);
  if (suffix_size) std::memcpy(out + rest_size, suffix, suffix_size);
  const size_t used = rest_size + suffix_size;
  out[used] = 0x80;
  const size_t blocks = (used + 1 + 16 + kBlock - 1) / kBlock;
  put_be64(out + blocks * kBlock - 8, total * 8);
  return blocks;
}

__attribute__((target("avx512f,avx512bw"))) void load_lanes(__m512i state[8], const void* ctx) {
  const auto* c = static_cast<const SHA512_CTX*>(ctx);
  for (int i = 0; i < 8; ++i) state[i] = _mm512_set1_epi64(static_cast<long long>(c->h[i]));
}

__attribute__((target("avx512f,avx512bw"))) void eight_at_once(const void* inner, const void* outer,
                                                               size_t data_size, size_t suffix_size,
                                                               const HmacJob* jobs) {
  const size_t full = data_size / kBlock;
  const size_t rest = data_size % kBlock;
  alignas(64) uint8_t tails[kLanes][3 * kBlock];
  size_t tail_blocks = 0;
  for (int i = 0; i < kLanes; ++i) {
    tail_blocks = padded_tail(jobs[i].data + full * kBlock, rest, jobs[i].suffix, suffix_size,
                              kBlock + data_size + suffix_size, tails[i]);
  }
  __m512i state[8];
  load_lanes(state, inner);
  const uint8_t* blocks[kLanes];
  for (size_t n = 0; n < full; ++n) {
    for (int i = 0; i < kLanes; ++i) blocks[i] = jobs[i].data + n * kBlock;
    compress8(state, blocks);
  }
  for (size_t n = 0; n < tail_blocks; ++n) {
    for (int i = 0; i < kLanes; ++i) blocks[i] = tails[i] + n * kBlock;
    compress8(state, blocks);
  }
  // The outer hash: the inner digest and its padding, one block per lane.
  alignas(64) uint64_t words[8][kLanes];
  for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], state[j]);
  for (int i = 0; i < kLanes; ++i) {
    uint8_t* block = tails[i];
    std::memset(block, 0, kBlock);
    for (int j = 0; j < 8; ++j) put_be64(block + 8 * j, words[j][i]);
    block[64] = 0x80;
    put_be64(block + kBlock - 8, (kBlock + 64) * 8);
    blocks[i] = block;
  }
  load_lanes(state, outer);
  compress8(state, blocks);
  for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], state[j]);
  for (int i = 0; i < kLanes; ++i) {
    for (int j = 0; j < 8; ++j) put_be64(jobs[i].tag + 8 * j, words[j][i]);
  }
  wipe(tails, sizeof tails);
  wipe(words, sizeof words);
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

#endif

}  // namespace

void hmac_sha512_batch(const HmacState& keyed, size_t data_size, size_t suffix_size,
                       std::span<const HmacJob> jobs, bool allow_vector) {
  size_t done = 0;
#if defined(__x86_64__)
  const void* inner = keyed.inner_state();
  const void* outer = keyed.outer_state();
  if (allow_vector && has_avx512() && one_block_keyed(keyed, inner, outer)) {
    for (; done + kLanes <= jobs.size(); done += kLanes) {
      eight_at_once(inner, outer, data_size, suffix_size, jobs.data() + done);
    }
  }
#else
  (void)allow_vector;
#endif
  one_by_one(keyed, data_size, suffix_size, jobs.subspan(done));
}

}  // namespace qm::sqlcipher_crypto
