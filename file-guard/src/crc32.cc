#include <array>
#include <cstring>

#include "file-guard/inflate.h"

#if defined(__x86_64__) && !defined(__wasm__)
#include <immintrin.h>
#define FG_CRC_FOLDING 1
#endif
#if defined(__wasm__)
#include <wasm_simd128.h>
#define FG_CRC_LANES 1
#endif

namespace qm::fileguard {
namespace {

// Slicing-by-16 tables for the reflected polynomial 0xEDB88320: every
// entry of a package is checked against its CRC, so this runs over all of
// a document's expanded bytes.
struct CrcTables {
  std::array<std::array<uint32_t, 256>, 16> t{};
  constexpr CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};
constexpr CrcTables kCrc;

uint32_t load_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The CRC register, not inverted, after `n` bytes from `p`, from the tables.
uint32_t crc32_table_raw(const unsigned char* p, size_t n, uint32_t crc) {
  const auto& t = kCrc.t;
  while (n >= 16) {
    const uint32_t a = crc ^ load_le32(p);
    const uint32_t b = load_le32(p + 4);
    const uint32_t c = load_le32(p + 8);
    const uint32_t d = load_le32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef FG_CRC_FOLDING
// The native build on x86-64 folds 64 bytes at a time with carry-less
// multiplication when the processor has it (the method of Intel's paper on
// CRC computation with PCLMULQDQ, for the reflected polynomial): the same
// value as the tables give, at a small part of their cost. The constants
// are x^k mod P for the fold distances, P itself and its Barrett quotient.
// `n` is at least 64 and a multiple of 16; `crc` is the running value, not
// inverted.
#define FG_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

FG_FOLDING_TARGET __m128i load16(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `x` carried forward by the distance `k` stands for, added to `next`.
FG_FOLDING_TARGET __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

FG_FOLDING_TARGET uint32_t crc32_folded(const unsigned char* p, size_t n, uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k1k2, load16(p));
    x2 = fold(x2, k1k2, load16(p + 16));
    x3 = fold(x3, k1k2, load16(p + 32));
    x4 = fold(x4, k1k2, load16(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load16(p));
  // 128 bits to 64, to 32, then the Barrett reduction.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                     _mm_srli_si128(x1, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool can_fold() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

#ifdef FG_CRC_LANES
// The checker module has no carry-less multiplication, and the tables'
// sixteen look-ups per 16 bytes were a fifth of a large document's check.
// Here a large range is cut into 16 lanes of equal length whose CRCs run side
// by side in SIMD registers, one byte of every lane per step: each lane's
// value is held as four vectors of its bytes, and the table of a byte is
// looked up as the sum of the tables of its two halves, 16 entries each,
// which one swizzle reads for all lanes at once. Every 16 steps the next 16
// bytes of each lane are loaded and transposed, so that one vector holds
// the same byte of every lane. The lanes' CRCs are then joined as zlib's crc32_combine
// does, by multiplication with x^(8n) modulo the polynomial.
constexpr uint32_t kCrcPoly = 0xEDB88320u;

// a(x) b(x) modulo P, for the reflected polynomial.
constexpr uint32_t crc_times(uint32_t a, uint32_t b) {
  uint32_t p = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) p ^= b;
    b = (b & 1) ? (b >> 1) ^ kCrcPoly : b >> 1;
  }
  return p;
}

// x^(2^k) modulo P.
struct CrcPowers {
  uint32_t x2k[32]{};
  constexpr CrcPowers() {
    uint32_t p = 1u << 30;  // x^1
    for (auto& v : x2k) {
      v = p;
      p = crc_times(p, p);
    }
  }
};
constexpr CrcPowers kCrcPowers;

// x^(8n) modulo P: what the CRC of A is multiplied by when n bytes follow it
// (the CRC of A then B is that product plus the CRC of B).
uint32_t crc_shift(size_t n) {
  uint32_t shift = 1u << 31;  // x^0
  for (unsigned k = 3; n != 0; n >>= 1, ++k)
    if (n & 1) shift = crc_times(kCrcPowers.x2k[k & 31], shift);
  return shift;
}

// Byte j of the table entries of the 16 low halves and of the 16 high halves.
struct CrcHalfTables {
  alignas(16) unsigned char low[4][16]{};
  alignas(16) unsigned char high[4][16]{};
  constexpr CrcHalfTables() {
    for (int n = 0; n < 16; ++n) {
      for (int j = 0; j < 4; ++j) {
        low[j][n] = static_cast<unsigned char>(kCrc.t[0][n] >> (8 * j));
        high[j][n] = static_cast<unsigned char>(kCrc.t[0][n << 4] >> (8 * j));
      }
    }
  }
};
constexpr CrcHalfTables kCrcHalves;

#define FG_LANES_TARGET __attribute__((target("simd128")))

// Interleaves of the low and of the high halves of two vectors, in units of
// kUnit bytes.
template <int kUnit>
FG_LANES_TARGET __attribute__((always_inline)) inline v128_t lanes_low(v128_t a, v128_t b) {
  if constexpr (kUnit == 1)
    return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  else if constexpr (kUnit == 2)
    return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
  else if constexpr (kUnit == 4)
    return wasm_i32x4_shuffle(a, b, 0, 4, 1, 5);
  else
    return wasm_i64x2_shuffle(a, b, 0, 2);
}
template <int kUnit>
FG_LANES_TARGET __attribute__((always_inline)) inline v128_t lanes_high(v128_t a, v128_t b) {
  if constexpr (kUnit == 1)
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
  else if constexpr (kUnit == 2)
    return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
  else if constexpr (kUnit == 4)
    return wasm_i32x4_shuffle(a, b, 2, 6, 3, 7);
  else
    return wasm_i64x2_shuffle(a, b, 1, 3);
}

// One round of the transposition: vectors kUnit apart are interleaved in
// units of kUnit bytes, the low halves' interleave taking the first one's
// place and the high halves' the second's.
template <int kUnit>
FG_LANES_TARGET __attribute__((always_inline)) inline void lanes_round(v128_t (&v)[16]) {
  v128_t out[16];
#pragma clang loop unroll(full)
  for (int i = 0; i < 16; ++i) {
    if (i & kUnit) continue;
    out[i] = lanes_low<kUnit>(v[i], v[i + kUnit]);
    out[i + kUnit] = lanes_high<kUnit>(v[i], v[i + kUnit]);
  }
#pragma clang loop unroll(full)
  for (int i = 0; i < 16; ++i) v[i] = out[i];
}

// v[i] holds 16 bytes of lane i; after the four rounds byte i of v[r]
// holds byte k of lane i, where r is k with its four bits reversed.
FG_LANES_TARGET __attribute__((always_inline)) inline void transpose_lanes(v128_t (&v)[16]) {
  lanes_round<1>(v);
  lanes_round<2>(v);
  lanes_round<4>(v);
  lanes_round<8>(v);
}
constexpr int kLaneStep[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The raw CRC registers of 16 lanes of `lane_bytes` each (a multiple of 16)
// from `p`, lane 0 starting from `first` and the others from ~0.
FG_LANES_TARGET void crc32_lanes(const unsigned char* p, size_t lane_bytes, uint32_t first,
                                 uint32_t (&lanes)[16]) {
  v128_t r[4];
  for (int j = 0; j < 4; ++j) {
    r[j] = wasm_i8x16_splat(static_cast<char>(0xFF));
    r[j] = wasm_i8x16_replace_lane(r[j], 0, static_cast<char>(first >> (8 * j)));
  }
  v128_t low[4], high[4];
  for (int j = 0; j < 4; ++j) {
    low[j] = wasm_v128_load(kCrcHalves.low[j]);
    high[j] = wasm_v128_load(kCrcHalves.high[j]);
  }
  const v128_t nibble = wasm_i8x16_splat(0x0F);
  for (size_t at = 0; at < lane_bytes; at += 16) {
    // Every loop here runs in full at compile time, so the vectors stay in
    // the engine's registers rather than in an array in memory.
    v128_t w[16];
#pragma clang loop unroll(full)
    for (int i = 0; i < 16; ++i) w[i] = wasm_v128_load(p + i * lane_bytes + at);
    transpose_lanes(w);
#pragma clang loop unroll(full)
    for (int k = 0; k < 16; ++k) {
      const v128_t x = wasm_v128_xor(r[0], w[kLaneStep[k]]);
      const v128_t lo = wasm_v128_and(x, nibble);
      // A shift of 16-bit units is one instruction; the mask drops what
      // crossed over from the neighbouring byte.
      const v128_t hi = wasm_v128_and(wasm_u16x8_shr(x, 4), nibble);
      r[0] = wasm_v128_xor(
          r[1], wasm_v128_xor(wasm_i8x16_swizzle(low[0], lo), wasm_i8x16_swizzle(high[0], hi)));
      r[1] = wasm_v128_xor(
          r[2], wasm_v128_xor(wasm_i8x16_swizzle(low[1], lo), wasm_i8x16_swizzle(high[1], hi)));
      r[2] = wasm_v128_xor(
          r[3], wasm_v128_xor(wasm_i8x16_swizzle(low[2], lo), wasm_i8x16_swizzle(high[2], hi)));
      r[3] = wasm_v128_xor(wasm_i8x16_swizzle(low[3], lo), wasm_i8x16_swizzle(high[3], hi));
    }
  }
  alignas(16) unsigned char bytes[4][16];
  for (int j = 0; j < 4; ++j) wasm_v128_store(bytes[j], r[j]);
  for (int i = 0; i < 16; ++i)
    lanes[i] = uint32_t(bytes[0][i]) | uint32_t(bytes[1][i]) << 8 | uint32_t(bytes[2][i]) << 16 |
               uint32_t(bytes[3][i]) << 24;
}

// Below this the lanes' set-up and joins cost more than they save.
constexpr size_t kCrcLanesFrom = 65536;

// Larger ranges are first reduced modulo a multiple of the polynomial that
// has four terms, y^3006 + y^2866 + y^2215 + 1 in y = x^128, which keeps the
// remainder modulo the polynomial itself (the CRC of a range is the
// remainder of the range times x^32). With the range in 16-byte blocks, the
// first block standing for the highest powers, that reduction is a running
// sum of blocks alone: each block that is reduced away is added to the
// blocks 140, 791 and 3006 after it. Pulled the other way, every block to
// reduce is its own bytes plus the reduced blocks 140, 791 and 3006 before
// it, kept in a ring; the last 3006 blocks and the bytes past them are what
// remains, whose CRC the tables give. Four loads, three additions (XOR) and
// a store per 16 bytes, against the lanes' eight swizzles, each of which
// the engine makes three instructions: a large document's check spent a
// sixth of its time in the lanes.
constexpr size_t kSparseLow = 140, kSparseMid = 791, kSparseTop = 3006;  // in blocks
constexpr size_t kSparseRing = 4096;  // a power of two above kSparseTop
constexpr size_t kCrcSparseFrom = 4 * 16 * kSparseTop;

// The raw CRC register after `n` (at least kCrcSparseFrom) bytes from `p`,
// starting from `crc`.
FG_LANES_TARGET uint32_t crc32_sparse(const unsigned char* p, size_t n, uint32_t crc) {
  // The guest runs one check at a time, on one thread.
  alignas(16) static v128_t ring[kSparseRing];
  alignas(16) static unsigned char rest[16 * kSparseTop + 16];
  std::memset(ring, 0, sizeof ring);
  constexpr size_t mask = kSparseRing - 1;
  const size_t blocks = n / 16, reduced = blocks - kSparseTop;
  // The register's start is added to the first four bytes, as a CRC that
  // starts from zero over them would see it.
  v128_t head = wasm_v128_xor(wasm_v128_load(p), wasm_u32x4_make(crc, 0, 0, 0));
  ring[0] = head;
  for (size_t j = 1; j < reduced; ++j) {
    const v128_t v =
        wasm_v128_xor(wasm_v128_xor(wasm_v128_load(p + 16 * j), ring[(j - kSparseLow) & mask]),
                      wasm_v128_xor(ring[(j - kSparseMid) & mask], ring[(j - kSparseTop) & mask]));
    ring[j & mask] = v;
  }
  // The blocks that remain take the sums of the reduced ones before them;
  // their own places in the ring are cleared, since none of them is reduced.
  for (size_t j = reduced; j < blocks; ++j) {
    const v128_t v =
        wasm_v128_xor(wasm_v128_xor(wasm_v128_load(p + 16 * j), ring[(j - kSparseLow) & mask]),
                      wasm_v128_xor(ring[(j - kSparseMid) & mask], ring[(j - kSparseTop) & mask]));
    ring[j & mask] = wasm_i64x2_const(0, 0);
    wasm_v128_store(rest + 16 * (j - reduced), v);
  }
  const size_t tail = n - 16 * blocks;
  std::memcpy(rest + 16 * kSparseTop, p + 16 * blocks, tail);
  return crc32_table_raw(rest, 16 * kSparseTop + tail, 0);
}
#endif

}  // namespace

uint32_t crc32(std::string_view bytes, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  crc = ~crc;
#ifdef FG_CRC_LANES
  if (n >= kCrcSparseFrom) return ~crc32_sparse(p, n, crc);
#endif
#ifdef FG_CRC_FOLDING
  if (n >= 64 && can_fold()) {
    const size_t folded = n & ~size_t{15};
    crc = crc32_folded(p, folded, crc);
    p += folded;
    n -= folded;
  }
#endif
#ifdef FG_CRC_LANES
  if (n >= kCrcLanesFrom) {
    const size_t lane_bytes = n / 256 * 16;
    uint32_t lanes[16];
    crc32_lanes(p, lane_bytes, crc, lanes);
    const uint32_t shift = crc_shift(lane_bytes);
    uint32_t joined = ~lanes[0];
    for (int i = 1; i < 16; ++i) joined = crc_times(shift, joined) ^ ~lanes[i];
    crc = ~joined;
    p += 16 * lane_bytes;
    n -= 16 * lane_bytes;
  }
#endif
  return ~crc32_table_raw(p, n, crc);
}

}  // namespace qm::fileguard
