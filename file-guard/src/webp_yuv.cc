// From the lossy codec's Y'CbCr planes (BT.601, studio range, chroma at
// half resolution) to RGBA. Each chroma sample stands between four luma
// pixels, so a pixel's chroma is interpolated from the four nearest samples
// with weights 9, 3, 3 and 1, the samples at the picture's edges repeated.
#include "file-guard/webp_vp8.h"

namespace qm::fileguard::vp8 {
namespace {

uint8_t clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The chroma of one row of pixels: rows `near` and `far` of a chroma plane
// weighted 3 to 1 (`mixed` holds that), then across, 3 to 1 again.
void chroma_row(const uint8_t* near, const uint8_t* far, uint32_t width, uint32_t chroma_width,
                std::vector<int>& mixed, uint8_t* out) {
  for (uint32_t c = 0; c < chroma_width; ++c) mixed[c] = 3 * near[c] + far[c];
  for (uint32_t c = 0; c < chroma_width; ++c) {
    const int centre = 3 * mixed[c] + 8;
    const int left = mixed[c > 0 ? c - 1 : c];
    const int right = mixed[c + 1 < chroma_width ? c + 1 : c];
    out[2 * c] = static_cast<uint8_t>((centre + left) >> 4);
    if (2 * c + 1 < width) out[2 * c + 1] = static_cast<uint8_t>((centre + right) >> 4);
  }
}

}  // namespace

void yuv_to_rgba(const Frame& frame, std::vector<uint8_t>& rgba) {
  const uint32_t w = frame.width, h = frame.height;
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  rgba.resize(size_t{w} * h * 4);
  std::vector<uint8_t> u_row(w), v_row(w);
  std::vector<int> mixed(cw);
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t c = y / 2;
    uint32_t side = (y & 1) ? (c + 1 < ch ? c + 1 : c) : (c > 0 ? c - 1 : c);
    const auto& u = frame.u.px;
    const auto& v = frame.v.px;
    const size_t stride = frame.u.width;
    chroma_row(u.data() + c * stride, u.data() + side * stride, w, cw, mixed, u_row.data());
    chroma_row(v.data() + c * stride, v.data() + side * stride, w, cw, mixed, v_row.data());
    const uint8_t* luma = frame.y.px.data() + size_t{y} * frame.y.width;
    uint8_t* out = rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, out += 4) {
      // 1.164, 1.596, 0.391, 0.813 and 2.018, scaled by 2^14.
      int yy = 19077 * (luma[x] - 16);
      int cb = u_row[x] - 128, cr = v_row[x] - 128;
      constexpr int kHalf = 1 << 13;
      out[0] = clip8((yy + 26149 * cr + kHalf) >> 14);
      out[1] = clip8((yy - 6419 * cb - 13320 * cr + kHalf) >> 14);
      out[2] = clip8((yy + 33050 * cb + kHalf) >> 14);
      out[3] = 255;
    }
  }
}

}  // namespace qm::fileguard::vp8
