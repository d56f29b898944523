// HMAC-SHA-512 over several messages of one length at once. SHA-512 is a
// chain of dependent 64-bit steps that one message cannot spread over a
// vector unit, but eight independent messages can each take one lane of a
// 512-bit register: on a processor with AVX-512 a page codec that reads
// ahead authenticates eight pages for little more than the cost of one.
// With AVX2 only, four messages go side by side in 256-bit registers
// (hmac_batch_avx2.cc); the rest of a batch, and every message on other
// processors, goes through the plain HMAC, so the result never depends on
// the processor.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "hmac_lanes.h"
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

using lanes::kBlock;
using lanes::kRound;
using lanes::outer_block;
using lanes::padded_tails;
using lanes::put_tags;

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

__attribute__((target("avx512f,avx512bw"))) void load_lanes(__m512i state[8], const void* ctx) {
  const auto* c = static_cast<const SHA512_CTX*>(ctx);
  for (int i = 0; i < 8; ++i) state[i] = _mm512_set1_epi64(static_cast<long long>(c->h[i]));
}

__attribute__((target("avx512f,avx512bw"))) void eight_at_once(const void* inner, const void* outer,
                                                               size_t data_size, size_t suffix_size,
                                                               const HmacJob* jobs) {
  const size_t full = data_size / kBlock;
  alignas(64) uint8_t tails[kLanes][3 * kBlock];
  const size_t tail_blocks = padded_tails(jobs, kLanes, data_size, suffix_size, tails);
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
    outer_block(words, i, tails[i]);
    blocks[i] = tails[i];
  }
  load_lanes(state, outer);
  compress8(state, blocks);
  for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], state[j]);
  put_tags(words, jobs);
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
                       std::span<const HmacJob> jobs, BatchLanes width) {
  size_t done = 0;
#if defined(__x86_64__)
  const void* inner = keyed.inner_state();
  const void* outer = keyed.outer_state();
  if (width != BatchLanes::kOne && one_block_keyed(keyed, inner, outer)) {
    if (width == BatchLanes::kWidest && has_avx512()) {
      for (; done + kLanes <= jobs.size(); done += kLanes) {
        eight_at_once(inner, outer, data_size, suffix_size, jobs.data() + done);
      }
    }
    if (lanes::has_avx2()) {
      for (; done + 4 <= jobs.size(); done += 4) {
        lanes::four_at_once(inner, outer, data_size, suffix_size, jobs.data() + done);
      }
    }
  }
#else
  (void)width;
#endif
  one_by_one(keyed, data_size, suffix_size, jobs.subspan(done));
}

bool batch_has_four_lanes() {
#if defined(__x86_64__)
  return lanes::has_avx2();
#else
  return false;
#endif
}

}  // namespace qm::sqlcipher_crypto
