// The pieces of the lossy WebP codec (a VP8 key frame) beneath decode_vp8:
// its constant tables, the inverse transforms, intra prediction, the loop
// filters and the conversion to RGB. The frame is held as three planes
// whose sides are whole macroblocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "file-guard/refusal.h"

namespace qm::fileguard::vp8 {

extern const uint8_t kCoeffUpdateProbs[4][8][3][11];
extern const uint8_t kDefaultCoeffProbs[4][8][3][11];
extern const uint8_t kKeyFrameSubblockModeProbs[10][10][9];
extern const uint16_t kDcSteps[128];
extern const uint16_t kAcSteps[128];

struct Plane {
  uint32_t width = 0, height = 0;  // whole macroblocks
  std::vector<uint8_t> px;
  uint8_t* at(uint32_t x, uint32_t y) { return px.data() + size_t{y} * width + x; }
};

struct Frame {
  uint32_t width = 0, height = 0;  // the picture's own sides
  uint32_t mb_cols = 0, mb_rows = 0;
  Plane y, u, v;
};

// The key frame in `chunk` (a VP8 chunk's payload) as its planes; the
// sides are checked against the image limits first.
Checked<Frame> decode_vp8_frame(std::string_view chunk);

// Whole-block prediction modes, and the ten subblock modes, in the
// bitstream's numbering.
enum BlockMode : uint8_t { kDcPred, kVPred, kHPred, kTmPred, kBPred };
enum SubblockMode : uint8_t { kBDc, kBTm, kBVe, kBHe, kBLd, kBRd, kBVr, kBVl, kBHd, kBHu };

// Predicts a `size`×`size` block (16 for luma, 8 for chroma) at (x, y) of
// `plane` in place, from the pixels above and to the left, which outside
// the picture count as 127 above and 129 to the left.
void predict_block(Plane& plane, uint32_t x, uint32_t y, uint32_t size, BlockMode mode);
// Predicts the 4×4 luma subblock at (x, y); `above_right` are the four
// pixels after the row above it.
void predict_subblock(Plane& plane, uint32_t x, uint32_t y, const uint8_t above_right[4],
                      SubblockMode mode);

// The inverse Walsh-Hadamard transform of the second-order block: the DC
// of each of the 16 luma blocks, in raster order.
void inverse_wht(const int16_t in[16], int16_t out[16]);
// Adds the inverse DCT of `coeffs` (raster order) to the 4×4 pixels at `dst`.
void add_inverse_dct(const int16_t coeffs[16], uint8_t* dst, uint32_t stride);

// Loop filter settings of one macroblock.
struct FilterParams {
  uint8_t level = 0;  // 0: not filtered
  uint8_t interior_limit = 0;
  uint8_t hev_threshold = 0;
  bool inner = false;  // also the edges between its subblocks
};
void loop_filter(Frame& frame, const std::vector<FilterParams>& params, bool simple);

// The frame as RGBA (opaque), the chroma upsampled by interpolating
// between the nearest samples.
void yuv_to_rgba(const Frame& frame, std::vector<uint8_t>& rgba);

}  // namespace qm::fileguard::vp8
