// Intra prediction and the inverse transforms of the lossy codec, as the
// VP8 format defines them to the bit: the picture is predicted from pixels
// that are reconstructed but not yet loop-filtered.
#include <cstdlib>

#include "file-guard/webp_vp8.h"

namespace qm::fileguard::vp8 {
namespace {

// These stand in for pixels outside the picture, and they keep kTmPred neutral there. On the top
// row above and corner are both 127, so left + above - corner gives back left. Down the left side,
// below that row, left and corner are both 129 and the row above comes through unchanged.
constexpr uint8_t kAboveEdge = 127;
constexpr uint8_t kLeftEdge = 129;

uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
// Both averages round halves up: avg2(1, 2) is 2, and avg3(10, 20, 31) is 83 >> 2 = 20.
uint8_t avg2(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }
uint8_t avg3(int a, int b, int c) { return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2); }

// The pixels around a block: the row above (with what follows it), the
// column to the left and the corner, with the picture's edge values.
struct Edges {
  // The four extra places are for the pixels above and to the right of a 4x4 block, which
  // predict_subblock writes at indices 4 to 7. edges_of sets only the first `size` entries of each
  // array and leaves the rest uninitialised.
  uint8_t above[16 + 4];
  uint8_t left[16];
  uint8_t corner;
};

// Copies the neighbours, so the pixels above and to the left must already be reconstructed. `size`
// may be at most 16, the length of `left`.
Edges edges_of(Plane& plane, uint32_t x, uint32_t y, uint32_t size) {
  Edges e;
  for (uint32_t i = 0; i < size; ++i) {
    e.above[i] = y > 0 ? *plane.at(x + i, y - 1) : kAboveEdge;
    e.left[i] = x > 0 ? *plane.at(x - 1, y + i) : kLeftEdge;
  }
  // The top row is tested first, so the block at (0, 0) gets 127 and not 129.
  e.corner = y == 0 ? kAboveEdge : x == 0 ? kLeftEdge : *plane.at(x - 1, y - 1);
  return e;
}

void fill(Plane& plane, uint32_t x, uint32_t y, uint32_t size, uint8_t value) {
  for (uint32_t r = 0; r < size; ++r) {
    uint8_t* row = plane.at(x, y + r);
    for (uint32_t c = 0; c < size; ++c) row[c] = value;
  }
}

}  // namespace

// Writes the prediction straight into the plane, where add_inverse_dct can then add the residue.
// `x` and `y` are in pixels, and `size` must be 16 or 8, since `shift` is its base-2 logarithm.
void predict_block(Plane& plane, uint32_t x, uint32_t y, uint32_t size, BlockMode mode) {
  const Edges e = edges_of(plane, x, y, size);
  const int shift = size == 16 ? 4 : 3;
  switch (mode) {
    case kVPred:
      for (uint32_t r = 0; r < size; ++r) {
        uint8_t* row = plane.at(x, y + r);
        for (uint32_t c = 0; c < size; ++c) row[c] = e.above[c];
      }
      return;
    case kHPred:
      for (uint32_t r = 0; r < size; ++r) {
        uint8_t* row = plane.at(x, y + r);
        for (uint32_t c = 0; c < size; ++c) row[c] = e.left[r];
      }
      return;
    case kTmPred:
      for (uint32_t r = 0; r < size; ++r) {
        uint8_t* row = plane.at(x, y + r);
        // The sum runs from -255 to 510, hence the clamp: left 200, above 180 and corner 100 give
        // 280, stored as 255.
        for (uint32_t c = 0; c < size; ++c) row[c] = clamp255(e.left[r] + e.above[c] - e.corner);
      }
      return;
    default: {  // DC, from the edges that lie inside the picture
      int sum = 0;
      int count_shift = -1;
      if (y > 0) {
        for (uint32_t i = 0; i < size; ++i) sum += e.above[i];
        count_shift = shift;
      }
      if (x > 0) {
        for (uint32_t i = 0; i < size; ++i) sum += e.left[i];
        // With both edges there are twice as many samples, so one more shift: at size 8, sixteen
        // samples of 100 sum to 1600, and (1600 + 8) >> 4 is 100.
        count_shift = count_shift < 0 ? shift : shift + 1;
      }
      uint8_t dc = count_shift < 0
                       ? 128
                       : static_cast<uint8_t>((sum + (1 << (count_shift - 1))) >> count_shift);
      fill(plane, x, y, size, dc);
      return;
    }
  }
}

// The caller supplies the four pixels above and to the right, because edges_of reads only those
// directly above. The block is built in B and copied to the plane at the end.
void predict_subblock(Plane& plane, uint32_t x, uint32_t y, const uint8_t above_right[4],
                      SubblockMode mode) {
  Edges e = edges_of(plane, x, y, 4);
  for (int i = 0; i < 4; ++i) e.above[4 + i] = above_right[i];
  const uint8_t* A = e.above;
  const uint8_t* L = e.left;
  const uint8_t P = e.corner;
  // The edge from the bottom of the left column, through the corner, to
  // the end of the row above.
  const uint8_t E[9] = {L[3], L[2], L[1], L[0], P, A[0], A[1], A[2], A[3]};
  uint8_t B[4][4];
  switch (mode) {
    case kBDc: {
      int v = 4;
      for (int i = 0; i < 4; ++i) v += A[i] + L[i];
      for (auto& row : B)
        for (uint8_t& b : row) b = static_cast<uint8_t>(v >> 3);
      break;
    }
    case kBTm:
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) B[r][c] = clamp255(L[r] + A[c] - P);
      break;
    case kBVe:
      for (int c = 0; c < 4; ++c) {
        // Each column takes a smoothed pixel from above. The last one reads A[4], so this mode
        // depends on `above_right` too.
        uint8_t v = avg3(c == 0 ? P : A[c - 1], A[c], A[c + 1]);
        for (int r = 0; r < 4; ++r) B[r][c] = v;
      }
      break;
    case kBHe:
      for (int r = 0; r < 4; ++r) {
        // The top row borrows the corner, and the bottom row repeats L[3], as there is no sample
        // below it.
        uint8_t v = avg3(r == 0 ? P : L[r - 1], L[r], r == 3 ? L[3] : L[r + 1]);
        for (int c = 0; c < 4; ++c) B[r][c] = v;
      }
      break;
    case kBLd:
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          int i = r + c;
          // Pixels on one down-left diagonal share r + c. The last, i = 6, would reach A[8], which
          // was not set, so A[7] is repeated.
          B[r][c] = i == 6 ? avg3(A[6], A[7], A[7]) : avg3(A[i], A[i + 1], A[i + 2]);
        }
      break;
    case kBRd:
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          // E[4] is the corner, with the left column before it and the row above after it. Here i
          // runs from 1 (r = 3, c = 0) to 7 (r = 0, c = 3), so i - 1 and i + 1 stay within E.
          int i = 4 - r + c;
          B[r][c] = avg3(E[i - 1], E[i], E[i + 1]);
        }
      break;
    // Two rows down, the pattern moves one pixel right, as in B[2][1] = B[0][0]. Only B[2][0] and
    // B[3][0] have no source in the block and come from further down the left edge.
    case kBVr:
      B[3][0] = avg3(E[1], E[2], E[3]);
      B[2][0] = avg3(E[2], E[3], E[4]);
      B[3][1] = B[1][0] = avg3(E[3], E[4], E[5]);
      B[2][1] = B[0][0] = avg2(E[4], E[5]);
      B[3][2] = B[1][1] = avg3(E[4], E[5], E[6]);
      B[2][2] = B[0][1] = avg2(E[5], E[6]);
      B[3][3] = B[1][2] = avg3(E[5], E[6], E[7]);
      B[2][3] = B[0][2] = avg2(E[6], E[7]);
      B[1][3] = avg3(E[6], E[7], E[8]);
      B[0][3] = avg2(E[7], E[8]);
      break;
    case kBVl:
      B[0][0] = avg2(A[0], A[1]);
      B[1][0] = avg3(A[0], A[1], A[2]);
      B[2][0] = B[0][1] = avg2(A[1], A[2]);
      B[1][1] = B[3][0] = avg3(A[1], A[2], A[3]);
      B[2][1] = B[0][2] = avg2(A[2], A[3]);
      B[3][1] = B[1][2] = avg3(A[2], A[3], A[4]);
      B[2][2] = B[0][3] = avg2(A[3], A[4]);
      B[3][2] = B[1][3] = avg3(A[3], A[4], A[5]);
      // The last two pixels break the pattern of their rows: continuing row 2 would give
      // avg2(A[4], A[5]) here. The format defines them this way, so they must not be made regular.
      B[2][3] = avg3(A[4], A[5], A[6]);
      B[3][3] = avg3(A[5], A[6], A[7]);
      break;
    // Each row repeats the one below it two pixels further on: B[2][0] = B[3][2], B[1][0] =
    // B[2][2].
    case kBHd:
      B[3][0] = avg2(E[0], E[1]);
      B[3][1] = avg3(E[0], E[1], E[2]);
      B[2][0] = B[3][2] = avg2(E[1], E[2]);
      B[2][1] = B[3][3] = avg3(E[1], E[2], E[3]);
      B[2][2] = B[1][0] = avg2(E[2], E[3]);
      B[2][3] = B[1][1] = avg3(E[2], E[3], E[4]);
      B[1][2] = B[0][0] = avg2(E[3], E[4]);
      B[1][3] = B[0][1] = avg3(E[3], E[4], E[5]);
      B[0][2] = avg3(E[4], E[5], E[6]);
      B[0][3] = avg3(E[5], E[6], E[7]);
      break;
    default:  // kBHu
      B[0][0] = avg2(L[0], L[1]);
      B[0][1] = avg3(L[0], L[1], L[2]);
      B[0][2] = B[1][0] = avg2(L[1], L[2]);
      B[0][3] = B[1][1] = avg3(L[1], L[2], L[3]);
      B[1][2] = B[2][0] = avg2(L[2], L[3]);
      B[1][3] = B[2][1] = avg3(L[2], L[3], L[3]);
      // The direction runs off the bottom of the left column, so the remaining six pixels take its
      // last sample.
      B[2][2] = B[2][3] = B[3][0] = B[3][1] = B[3][2] = B[3][3] = L[3];
      break;
  }
  for (uint32_t r = 0; r < 4; ++r) {
    uint8_t* row = plane.at(x, y + r);
    for (int c = 0; c < 4; ++c) row[c] = B[r][c];
  }
}

// Columns first, then rows, rounding only in the second pass. In VP8 the results are the DC
// coefficients of a macroblock's sixteen luma subblocks. A lone in[0] of 80 spreads evenly: each
// output is (80 + 3) >> 3 = 10.
void inverse_wht(const int16_t in[16], int16_t out[16]) {
  int tmp[16];
  for (int i = 0; i < 4; ++i) {
    int a1 = in[i] + in[12 + i], b1 = in[4 + i] + in[8 + i];
    int c1 = in[4 + i] - in[8 + i], d1 = in[i] - in[12 + i];
    tmp[i] = a1 + b1;
    tmp[4 + i] = c1 + d1;
    tmp[8 + i] = a1 - b1;
    tmp[12 + i] = d1 - c1;
  }
  for (int i = 0; i < 4; ++i) {
    const int* row = tmp + 4 * i;
    int a1 = row[0] + row[3], b1 = row[1] + row[2];
    int c1 = row[1] - row[2], d1 = row[0] - row[3];
    out[4 * i] = static_cast<int16_t>((a1 + b1 + 3) >> 3);
    out[4 * i + 1] = static_cast<int16_t>((c1 + d1 + 3) >> 3);
    out[4 * i + 2] = static_cast<int16_t>((a1 - b1 + 3) >> 3);
    out[4 * i + 3] = static_cast<int16_t>((d1 - c1 + 3) >> 3);
  }
}

namespace {

// x·√2·cos(π/8) and x·√2·sin(π/8) in the format's 16-bit fixed point.
int64_t mul_cos(int64_t x) { return x + ((x * 20091) >> 16); }
// The shift rounds down, so mul_sin(100) is 54 but mul_sin(-100) is -55. The type is 64-bit
// because values in the second pass can exceed 16 bits, and their product with 35468 would then
// overflow an int.
int64_t mul_sin(int64_t x) { return (x * 35468) >> 16; }

}  // namespace

// Adds to what `dst` already holds, so the prediction must be in place first; `stride` is the
// distance between rows in bytes.
void add_inverse_dct(const int16_t coeffs[16], uint8_t* dst, uint32_t stride) {
  bool ac = false;
  for (int i = 1; i < 16; ++i) ac = ac || coeffs[i] != 0;
  if (!ac) {  // the full transform of a lone DC, which most blocks are
    // Matches the general path, where a lone DC reaches every pixel as (DC + 4) >> 3: 20 gives 3,
    // while -4 to 3 give 0 and leave the prediction as it is.
    const int residue = (coeffs[0] + 4) >> 3;
    if (residue == 0) return;
    for (uint32_t r = 0; r < 4; ++r) {
      uint8_t* out = dst + size_t{stride} * r;
      for (int c = 0; c < 4; ++c) {
        int v = out[c] + residue;
        out[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    return;
  }
  int64_t tmp[16];
  // The vertical pass comes first and keeps full precision. The multiplications drop fractions, so
  // swapping the passes could change the result.
  for (int i = 0; i < 4; ++i) {
    int64_t a1 = coeffs[i] + coeffs[8 + i];
    int64_t b1 = coeffs[i] - coeffs[8 + i];
    int64_t c1 = mul_sin(coeffs[4 + i]) - mul_cos(coeffs[12 + i]);
    int64_t d1 = mul_cos(coeffs[4 + i]) + mul_sin(coeffs[12 + i]);
    tmp[i] = a1 + d1;
    tmp[12 + i] = a1 - d1;
    tmp[4 + i] = b1 + c1;
    tmp[8 + i] = b1 - c1;
  }
  for (int i = 0; i < 4; ++i) {
    const int64_t* row = tmp + 4 * i;
    int64_t a1 = row[0] + row[2];
    int64_t b1 = row[0] - row[2];
    int64_t c1 = mul_sin(row[1]) - mul_cos(row[3]);
    int64_t d1 = mul_cos(row[1]) + mul_sin(row[3]);
    const int64_t residue[4] = {(a1 + d1 + 4) >> 3, (b1 + c1 + 4) >> 3, (b1 - c1 + 4) >> 3,
                                (a1 - d1 + 4) >> 3};
    uint8_t* out = dst + size_t{stride} * i;
    for (int c = 0; c < 4; ++c) {
      // Clamping waits until the residue is added, since the residue alone may be negative or
      // above 255.
      int64_t v = out[c] + residue[c];
      out[c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

}  // namespace qm::fileguard::vp8
