// The loop filters of the lossy codec, run over the whole reconstructed
// frame in macroblock order: each macroblock filters its left edge, the
// vertical edges between its subblocks, its top edge, then the horizontal
// ones. The simple filter touches luma only.
#include <cstddef>
#include <cstdlib>

#include "file-guard/webp_vp8.h"

namespace qm::fileguard::vp8 {
namespace {

int clamp_s8(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }
int u2s(uint8_t v) { return v - 128; }
uint8_t s2u(int v) { return static_cast<uint8_t>(clamp_s8(v) + 128); }

// The pixels across one point of an edge: p[-k] before it, p[(k-1)]
// after, `step` apart.
struct Segment {
  uint8_t* at;
  ptrdiff_t step;
  uint8_t& operator[](int k) const { return at[k * step]; }
};

int common_adjust(bool use_outer_taps, const Segment& s) {
  int p1 = u2s(s[-2]), p0 = u2s(s[-1]), q0 = u2s(s[0]), q1 = u2s(s[1]);
  int a = clamp_s8((use_outer_taps ? clamp_s8(p1 - q1) : 0) + 3 * (q0 - p0));
  int b = clamp_s8(a + 3) >> 3;
  a = clamp_s8(a + 4) >> 3;
  s[0] = s2u(q0 - a);
  s[-1] = s2u(p0 + b);
  return a;
}

bool edge_within(const Segment& s, int edge_limit) {
  return std::abs(s[-1] - s[0]) * 2 + std::abs(s[-2] - s[1]) / 2 <= edge_limit;
}

bool filter_yes(const Segment& s, int interior, int edge_limit) {
  return edge_within(s, edge_limit) && std::abs(s[-4] - s[-3]) <= interior &&
         std::abs(s[-3] - s[-2]) <= interior && std::abs(s[-2] - s[-1]) <= interior &&
         std::abs(s[3] - s[2]) <= interior && std::abs(s[2] - s[1]) <= interior &&
         std::abs(s[1] - s[0]) <= interior;
}

bool high_edge_variance(const Segment& s, int threshold) {
  return std::abs(s[-2] - s[-1]) > threshold || std::abs(s[1] - s[0]) > threshold;
}

void simple_segment(const Segment& s, int edge_limit) {
  if (edge_within(s, edge_limit)) common_adjust(true, s);
}

void subblock_segment(const Segment& s, const FilterParams& f, int edge_limit) {
  if (!filter_yes(s, f.interior_limit, edge_limit)) return;
  const bool hev = high_edge_variance(s, f.hev_threshold);
  const int p1 = u2s(s[-2]), q1 = u2s(s[1]);
  int a = (common_adjust(hev, s) + 1) >> 1;
  if (!hev) {
    s[1] = s2u(q1 - a);
    s[-2] = s2u(p1 + a);
  }
}

void macroblock_segment(const Segment& s, const FilterParams& f, int edge_limit) {
  if (!filter_yes(s, f.interior_limit, edge_limit)) return;
  if (high_edge_variance(s, f.hev_threshold)) {
    common_adjust(true, s);
    return;
  }
  int p2 = u2s(s[-3]), p1 = u2s(s[-2]), p0 = u2s(s[-1]);
  int q0 = u2s(s[0]), q1 = u2s(s[1]), q2 = u2s(s[2]);
  int w = clamp_s8(clamp_s8(p1 - q1) + 3 * (q0 - p0));
  int a = clamp_s8((27 * w + 63) >> 7);
  s[0] = s2u(q0 - a);
  s[-1] = s2u(p0 + a);
  a = clamp_s8((18 * w + 63) >> 7);
  s[1] = s2u(q1 - a);
  s[-2] = s2u(p1 + a);
  a = clamp_s8((9 * w + 63) >> 7);
  s[2] = s2u(q2 - a);
  s[-3] = s2u(p2 + a);
}

enum class Kind { simple, subblock, macroblock };

// Filters `length` points of the edge that starts at (x, y): a vertical
// edge (pixels to its left and right) or a horizontal one.
void filter_edge(Plane& plane, uint32_t x, uint32_t y, bool vertical, uint32_t length, Kind kind,
                 const FilterParams& f, int edge_limit) {
  const ptrdiff_t across = vertical ? 1 : static_cast<ptrdiff_t>(plane.width);
  const ptrdiff_t along = vertical ? static_cast<ptrdiff_t>(plane.width) : 1;
  uint8_t* start = plane.at(x, y);
  for (uint32_t i = 0; i < length; ++i) {
    Segment s{start + along * static_cast<ptrdiff_t>(i), across};
    switch (kind) {
      case Kind::simple:
        simple_segment(s, edge_limit);
        break;
      case Kind::subblock:
        subblock_segment(s, f, edge_limit);
        break;
      case Kind::macroblock:
        macroblock_segment(s, f, edge_limit);
        break;
    }
  }
}

// Filters the edge `offset` pixels into the macroblock, across the rows
// (`vertical`) or the columns, in luma and, with `chroma`, at the same
// offset in both chroma planes.
void filter_edges(Frame& frame, uint32_t mx, uint32_t my, bool vertical, uint32_t offset,
                  bool chroma, Kind kind, const FilterParams& f, int edge_limit) {
  const uint32_t dx = vertical ? offset : 0, dy = vertical ? 0 : offset;
  filter_edge(frame.y, mx * 16 + dx, my * 16 + dy, vertical, 16, kind, f, edge_limit);
  if (!chroma) return;
  for (Plane* plane : {&frame.u, &frame.v})
    filter_edge(*plane, mx * 8 + dx, my * 8 + dy, vertical, 8, kind, f, edge_limit);
}

void filter_macroblock(Frame& frame, uint32_t mx, uint32_t my, const FilterParams& f, bool simple) {
  const int mb_limit = (f.level + 2) * 2 + f.interior_limit;
  const int sub_limit = f.level * 2 + f.interior_limit;
  const Kind outer = simple ? Kind::simple : Kind::macroblock;
  const Kind inner = simple ? Kind::simple : Kind::subblock;
  for (bool vertical : {true, false}) {
    if (vertical ? mx > 0 : my > 0)
      filter_edges(frame, mx, my, vertical, 0, !simple, outer, f, mb_limit);
    if (!f.inner) continue;
    for (uint32_t offset = 4; offset < 16; offset += 4)
      filter_edges(frame, mx, my, vertical, offset, !simple && offset == 4, inner, f, sub_limit);
  }
}

}  // namespace

void loop_filter(Frame& frame, const std::vector<FilterParams>& params, bool simple) {
  for (uint32_t my = 0; my < frame.mb_rows; ++my) {
    for (uint32_t mx = 0; mx < frame.mb_cols; ++mx) {
      const FilterParams& f = params[size_t{my} * frame.mb_cols + mx];
      if (f.level != 0) filter_macroblock(frame, mx, my, f, simple);
    }
  }
}

}  // namespace qm::fileguard::vp8
