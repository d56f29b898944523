// HMAC-SHA-512 of four messages side by side, one in each 64-bit lane of
// AVX2's 256-bit registers, for processors without AVX-512. AVX2 has no
// 64-bit rotate, so each rotation is two shifts and an OR; even so the four
// lanes together cost less than four of OpenSSL's one-message compressions
// (bench/store_codec's page_hmac_bench measures the two).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "hmac_lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::sqlcipher_crypto::lanes {

#if defined(__x86_64__)

namespace {

constexpr int kFour = 4;

#define QM_AVX2 __attribute__((target("avx2")))

QM_AVX2 inline __m256i ror(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

QM_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// One SHA-512 compression of one block in each of the four lanes; block[i]
// is lane i's 128 bytes.
QM_AVX2 void compress4(__m256i state[8], const uint8_t* const block[kFour]) {
  // Each 128-bit half reverses the bytes of its two 64-bit words.
  const __m256i swap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                       10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  __m256i w[16];
  for (int t = 0; t < 16; t += 4) {
    // Four words of each lane, then a 4x4 transpose: w[t + j] holds word
    // t + j of every lane.
    __m256i r[kFour];
    for (int i = 0; i < kFour; ++i) {
      r[i] = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[i] + 8 * t)), swap);
    }
    const __m256i lo01 = _mm256_unpacklo_epi64(r[0], r[1]);  // 0.0 1.0 0.2 1.2
    const __m256i hi01 = _mm256_unpackhi_epi64(r[0], r[1]);  // 0.1 1.1 0.3 1.3
    const __m256i lo23 = _mm256_unpacklo_epi64(r[2], r[3]);
    const __m256i hi23 = _mm256_unpackhi_epi64(r[2], r[3]);
    w[t + 0] = _mm256_permute2x128_si256(lo01, lo23, 0x20);
    w[t + 1] = _mm256_permute2x128_si256(hi01, hi23, 0x20);
    w[t + 2] = _mm256_permute2x128_si256(lo01, lo23, 0x31);
    w[t + 3] = _mm256_permute2x128_si256(hi01, hi23, 0x31);
  }
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];
  __m256i e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 80; ++t) {
    __m256i wt;
    if (t < 16) {
      wt = w[t];
    } else {
      const __m256i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const __m256i s0 =
          _mm256_xor_si256(_mm256_xor_si256(ror(w15, 1), ror(w15, 8)), _mm256_srli_epi64(w15, 7));
      const __m256i s1 =
          _mm256_xor_si256(_mm256_xor_si256(ror(w2, 19), ror(w2, 61)), _mm256_srli_epi64(w2, 6));
      wt = add(add(w[t & 15], s0), add(w[(t - 7) & 15], s1));
      w[t & 15] = wt;
    }
    const __m256i sigma1 = _mm256_xor_si256(_mm256_xor_si256(ror(e, 14), ror(e, 18)), ror(e, 41));
    // (e & f) ^ (~e & g)
    const __m256i choose = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
    const __m256i t1 =
        add(add(h, sigma1),
            add(add(choose, _mm256_set1_epi64x(static_cast<long long>(kRound[t]))), wt));
    const __m256i sigma0 = _mm256_xor_si256(_mm256_xor_si256(ror(a, 28), ror(a, 34)), ror(a, 39));
    // (a & b) | (c & (a | b))
    const __m256i majority =
        _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    const __m256i t2 = add(sigma0, majority);
    h = g;
    g = f;
    f = e;
    e = add(d, t1);
    d = c;
    c = b;
    b = a;
    a = add(t1, t2);
  }
  state[0] = add(state[0], a);
  state[1] = add(state[1], b);
  state[2] = add(state[2], c);
  state[3] = add(state[3], d);
  state[4] = add(state[4], e);
  state[5] = add(state[5], f);
  state[6] = add(state[6], g);
  state[7] = add(state[7], h);
}

QM_AVX2 void load_lanes(__m256i state[8], const void* ctx) {
  const auto* c = static_cast<const SHA512_CTX*>(ctx);
  for (int i = 0; i < 8; ++i) state[i] = _mm256_set1_epi64x(static_cast<long long>(c->h[i]));
}

}  // namespace

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

QM_AVX2 void four_at_once(const void* inner, const void* outer, size_t data_size,
                          size_t suffix_size, const HmacJob* jobs) {
  const size_t full = data_size / kBlock;
  alignas(32) uint8_t tails[kFour][3 * kBlock];
  const size_t tail_blocks = padded_tails(jobs, kFour, data_size, suffix_size, tails);
  __m256i state[8];
  load_lanes(state, inner);
  const uint8_t* blocks[kFour];
  for (size_t n = 0; n < full; ++n) {
    for (int i = 0; i < kFour; ++i) blocks[i] = jobs[i].data + n * kBlock;
    compress4(state, blocks);
  }
  for (size_t n = 0; n < tail_blocks; ++n) {
    for (int i = 0; i < kFour; ++i) blocks[i] = tails[i] + n * kBlock;
    compress4(state, blocks);
  }
  // The outer hash: the inner digest and its padding, one block per lane.
  alignas(32) uint64_t words[8][kFour];
  for (int j = 0; j < 8; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(words[j]), state[j]);
  for (int i = 0; i < kFour; ++i) {
    outer_block(words, i, tails[i]);
    blocks[i] = tails[i];
  }
  load_lanes(state, outer);
  compress4(state, blocks);
  for (int j = 0; j < 8; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(words[j]), state[j]);
  put_tags(words, jobs);
  wipe(tails, sizeof tails);
  wipe(words, sizeof words);
}

#undef QM_AVX2

#else

bool has_avx2() { return false; }
void four_at_once(const void*, const void*, size_t, size_t, const HmacJob*) {}

#endif

}  // namespace qm::sqlcipher_crypto::lanes
