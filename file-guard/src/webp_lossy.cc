// The lossy WebP codec: one VP8 key frame. The first partition holds the
// frame header (segmentation, loop filter settings, quantiser indices,
// probability updates) and each macroblock's modes; the token partitions
// hold the coefficients, row by row. Both are read by the format's boolean
// entropy decoder. Every partition size is checked against the data, and a
// partition read well past its end refuses the picture, so the work is
// bounded by the number of macroblocks the checked header allows.
#include <algorithm>
#include <array>
#include <string>

#include "file-guard/webp.h"
#include "file-guard/webp_vp8.h"

namespace qm::fileguard {
namespace {

using namespace vp8;

Err<Refusal> invalid(std::string cause) { return refuse("Invalid WebP", std::move(cause)); }

// The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended where char
// is signed; 0x9D would otherwise become 0xFFFFFF9D.
uint32_t byte_at(std::string_view b, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[i]));
}

// The boolean entropy decoder. Past the end of its data it reads zeros and
// counts them; a partition that needed more than a couple of them was cut
// short.
class BoolDecoder {
 public:
  BoolDecoder() = default;
  explicit BoolDecoder(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()) {
    // Two bytes are loaded up front: the high byte is compared with the split and the low byte is
    // a reserve for shifting.
    value_ = next_byte() << 8;
    value_ |= next_byte();
  }

  // Between calls range_ stays within 128..255, so the split always leaves at least 1 on both
  // sides. With range_ 255 and prob 128 the split is 1 + (254 * 128 >> 8) = 128, and values below
  // 128 << 8 decode as 0.
  bool read(uint32_t prob) {
    uint32_t split = 1 + (((range_ - 1) * prob) >> 8);
    uint32_t big_split = split << 8;
    bool bit = value_ >= big_split;
    if (bit) {
      range_ -= split;
      value_ -= big_split;
    } else {
      range_ = split;
    }
    // Shifts the range back to 128 or more. A range of 50 has 26 leading zeros in 32 bits, so it
    // shifts by 2 to 200.
    if (range_ < 128) {
      int shift = __builtin_clz(range_) - 24;
      range_ <<= shift;
      value_ <<= shift;
      bit_count_ += shift;
      // Eight shifts empty the low byte. A shift is at most 7, so one new byte is enough, placed
      // above the shifts already owed to it: a count of 6 plus a shift of 5 leaves 3, and the byte
      // goes in 3 bits up.
      if (bit_count_ >= 8) {
        bit_count_ -= 8;
        value_ |= next_byte() << bit_count_;
      }
    }
    return bit;
  }
  uint32_t literal(int bits) {
    uint32_t v = 0;
    while (bits-- > 0) v = v << 1 | read(128);
    return v;
  }
  // A magnitude of `bits` bits, then its sign.
  int signed_value(int bits) {
    int v = static_cast<int>(literal(bits));
    return read(128) ? -v : v;
  }
  // A flag, and if set, a signed value; 0 otherwise.
  int optional_signed(int bits) { return read(128) ? signed_value(bits) : 0; }
  // The decoder loads bytes ahead of the bits it returns, so one byte past the end is tolerated
  // and the second is not.
  bool exhausted() const { return past_end_ > 1; }

 private:
  uint32_t next_byte() {
    if (p_ < end_) return *p_++;
    ++past_end_;
    return 0;
  }

  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  uint32_t value_ = 0;
  uint32_t range_ = 255;
  int bit_count_ = 0;
  uint32_t past_end_ = 0;
};

// Reads a value coded by a tree whose leaves are stored as minus their
// value (so leaf 0 is 0) and whose node i takes probability probs[i / 2].
template <size_t N>
int read_tree(BoolDecoder& d, const std::array<int8_t, N>& tree, const uint8_t* probs) {
  // A positive entry is the index of the next pair and anything else is a leaf. No entry needs to
  // point back to the root at 0, which leaves 0 free as a leaf. In kUvModeTree, bit 1 leads to
  // index 2, and bit 0 there, read with probs[1], gives kVPred.
  int i = 0;
  while ((i = tree[static_cast<size_t>(i) + d.read(probs[i >> 1])]) > 0) {
  }
  return -i;
}

constexpr std::array<int8_t, 8> kKeyFrameYModeTree = {-kBPred,  2,       4,       6,
                                                      -kDcPred, -kVPred, -kHPred, -kTmPred};
constexpr uint8_t kKeyFrameYModeProbs[4] = {145, 156, 163, 128};
constexpr std::array<int8_t, 6> kUvModeTree = {-kDcPred, 2, -kVPred, 4, -kHPred, -kTmPred};
constexpr uint8_t kKeyFrameUvModeProbs[3] = {142, 114, 183};
constexpr std::array<int8_t, 18> kSubblockModeTree = {-kBDc, 2,  -kBTm, 4,  -kBVe, 6,
                                                      8,     12, -kBHe, 10, -kBRd, -kBVr,
                                                      -kBLd, 14, -kBVl, 16, -kBHd, -kBHu};
// The first bit picks the pair 0/1 or 2/3 with map_probs[0]; the second picks within it, with
// map_probs[1] or map_probs[2].
constexpr std::array<int8_t, 6> kSegmentTree = {2, 4, -0, -1, -2, -3};

// Maps coding order to raster position: the third coefficient, index 2, lands at 4, the start of
// the second row.
constexpr uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// The 17th entry is a spare: a zero token at position 15 moves the index to 16 and looks up the
// band before the loop ends.
constexpr uint8_t kBands[17] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 0};

// The extra bits of the six token categories: their probabilities, most
// significant bit first, ending in 0, and the smallest value of each.
constexpr uint8_t kCategoryProbs[6][12] = {
    {159, 0},
    {165, 145, 0},
    {173, 148, 140, 0},
    {176, 155, 140, 135, 0},
    {180, 157, 141, 134, 130, 0},
    {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129, 0}};
// Category 2 starts at 11 and has three extra bits, so it covers 11 to 18; the bits 101 give 11 +
// 5 = 16.
constexpr int kCategoryBase[6] = {5, 7, 11, 19, 35, 67};

// These are the first index of coeff_probs, so their values must match the order of the
// probability tables.
enum BlockType { kYAfterY2 = 0, kY2 = 1, kChroma = 2, kYWithDc = 3 };

// The defaults count: a header that sends no segment values leaves them at 0, and one that sends
// no map leaves every macroblock in segment 0.
struct Segmentation {
  bool enabled = false;
  bool update_map = false;
  // When set, a segment's values replace the frame's; when clear, they are added to them.
  bool absolute = true;
  int quantizer[4] = {};
  int filter_level[4] = {};
  uint8_t map_probs[3] = {255, 255, 255};
};

struct FrameHeader {
  Segmentation segments;
  bool simple_filter = false;
  int filter_level = 0;
  int sharpness = 0;
  bool filter_deltas = false;
  int ref_delta = 0;    // for intra macroblocks, the first reference's delta
  int bpred_delta = 0;  // for macroblocks predicted by subblocks
  int partitions = 1;
  int base_q = 0;
  int q_delta[5] = {};  // y dc, y2 dc, y2 ac, uv dc, uv ac
  // Indexed by block type, coefficient band, context and token tree node. It has no initial value;
  // read_frame_header fills it before anything reads it.
  uint8_t coeff_probs[4][8][3][11];
  bool skip_enabled = false;
  uint8_t skip_prob = 0;
};

void read_segmentation(BoolDecoder& d, Segmentation& s) {
  s.update_map = d.read(128);
  if (d.read(128)) {  // the segments' values follow
    s.absolute = d.read(128);
    for (int& q : s.quantizer) q = d.optional_signed(7);
    for (int& l : s.filter_level) l = d.optional_signed(6);
  }
  if (s.update_map) {
    for (uint8_t& p : s.map_probs) p = d.read(128) ? static_cast<uint8_t>(d.literal(8)) : 255;
  }
}

void read_filter_deltas(BoolDecoder& d, FrameHeader& h) {
  h.filter_deltas = d.read(128);
  if (!h.filter_deltas || !d.read(128)) return;
  // Four reference deltas and then four mode deltas are coded. Only the first of each applies to a
  // key frame, but all must be read to keep the decoder in step.
  for (int i = 0; i < 4; ++i) {
    int delta = d.optional_signed(6);
    if (i == 0) h.ref_delta = delta;
  }
  for (int i = 0; i < 4; ++i) {
    int delta = d.optional_signed(6);
    if (i == 0) h.bpred_delta = delta;
  }
}

// The fields must be read in exactly this order, including those whose values are dropped, because
// each read moves the decoder on and a missed one would garble everything after it.
FrameHeader read_frame_header(BoolDecoder& d) {
  FrameHeader h;
  d.literal(2);  // colour space and clamping: nothing to do for either
  h.segments.enabled = d.read(128);
  if (h.segments.enabled) read_segmentation(d, h.segments);
  h.simple_filter = d.read(128);
  h.filter_level = static_cast<int>(d.literal(6));
  h.sharpness = static_cast<int>(d.literal(3));
  read_filter_deltas(d, h);
  // Two bits give 1, 2, 4 or 8 token partitions.
  h.partitions = 1 << d.literal(2);
  h.base_q = static_cast<int>(d.literal(7));
  for (int& q : h.q_delta) q = d.optional_signed(4);
  d.read(128);  // whether to keep the probabilities for a next frame
  // The defaults go in first because the loop below overwrites only the entries whose update flag
  // is set, and each flag is read with a probability of its own.
  std::copy(&kDefaultCoeffProbs[0][0][0][0], &kDefaultCoeffProbs[0][0][0][0] + 4 * 8 * 3 * 11,
            &h.coeff_probs[0][0][0][0]);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 11; ++t)
          if (d.read(kCoeffUpdateProbs[i][j][k][t]))
            h.coeff_probs[i][j][k][t] = static_cast<uint8_t>(d.literal(8));
  h.skip_enabled = d.read(128);
  if (h.skip_enabled) h.skip_prob = static_cast<uint8_t>(d.literal(8));
  return h;
}

struct Dequant {
  int y1[2], y2[2], uv[2];  // dc, ac
};

// Base, segment and delta values can add up to an index outside the 128-entry step tables: 127 +
// 15 = 142 is held at 127.
int step_index(int q) { return std::clamp(q, 0, 127); }

Dequant dequant_for(const FrameHeader& h, int segment) {
  int q = h.base_q;
  if (h.segments.enabled) {
    // With a base of 40 and a segment value of -10, relative mode gives 30; in absolute mode the
    // segment value stands alone.
    q = h.segments.quantizer[segment] + (h.segments.absolute ? 0 : h.base_q);
  }
  Dequant dq;
  dq.y1[0] = kDcSteps[step_index(q + h.q_delta[0])];
  dq.y1[1] = kAcSteps[step_index(q)];
  dq.y2[0] = kDcSteps[step_index(q + h.q_delta[1])] * 2;
  // The product is taken before the division to keep precision, and the result is at least 8: a
  // table step of 4 gives 620 / 100 = 6, raised to 8.
  dq.y2[1] = std::max(kAcSteps[step_index(q + h.q_delta[2])] * 155 / 100, 8);
  dq.uv[0] = std::min<int>(kDcSteps[step_index(q + h.q_delta[3])], 132);
  dq.uv[1] = kAcSteps[step_index(q + h.q_delta[4])];
  return dq;
}

FilterParams filter_for(const FrameHeader& h, int segment, bool bpred) {
  FilterParams f;
  // A frame level of 0 turns filtering off for the whole picture, before any segment level or
  // delta is looked at.
  if (h.filter_level == 0) return f;
  int level = h.filter_level;
  if (h.segments.enabled) {
    level = h.segments.filter_level[segment] + (h.segments.absolute ? 0 : h.filter_level);
  }
  if (h.filter_deltas) {
    // Every macroblock of a key frame is intra coded, so this delta applies to all of them.
    level += h.ref_delta;
    if (bpred) level += h.bpred_delta;
  }
  level = std::clamp(level, 0, 63);
  if (level == 0) return f;
  int interior = level;
  // Sharpness lowers the interior limit. Level 40 with sharpness 5 gives 40 >> 2 = 10, then
  // min(10, 9 - 5) = 4. The floor of 1 below matters for small levels, such as level 1 with
  // sharpness 1, which shifts to 0.
  if (h.sharpness > 0) {
    interior >>= h.sharpness > 4 ? 2 : 1;
    interior = std::min(interior, 9 - h.sharpness);
  }
  f.level = static_cast<uint8_t>(level);
  f.interior_limit = static_cast<uint8_t>(std::max(interior, 1));
  f.hev_threshold = level >= 40 ? 2 : level >= 15 ? 1 : 0;
  return f;
}

// Reads one block's tokens into `out` (dequantised, raster order), from
// coefficient `first`; returns whether any token but an immediate end of
// block was read, which is the context of the blocks after it.
bool read_coefficients(BoolDecoder& d, const uint8_t (*probs)[3][11], int context, int first,
                       const int dq[2], int16_t out[16]) {
  // `first` is 1 when the DC came from the Y2 block, so slot 0 of `out` is left as the caller set
  // it. `context` is the sum of the above and left flags, 0 to 2.
  int i = first;
  const uint8_t* p = probs[kBands[i]][context];
  if (!d.read(p[0])) return false;
  while (i < 16) {
    if (!d.read(p[1])) {  // a zero; no end of block can follow it
      // The next token's context is 0 after a zero, 1 after a one and 2 after anything larger.
      // Going straight back to the loop skips the end-of-block read.
      p = probs[kBands[++i]][0];
      continue;
    }
    int v;
    int next_context = 2;
    if (!d.read(p[2])) {
      v = 1;
      next_context = 1;
    } else if (!d.read(p[3])) {
      // Values 2, 3 and 4 have tokens of their own; larger ones go through the categories below.
      v = !d.read(p[4]) ? 2 : 3 + d.read(p[5]);
    } else {
      int category;
      if (!d.read(p[6])) {
        category = d.read(p[7]);
      } else {
        int high = d.read(p[8]);
        // `high` picks between categories 2/3 and 4/5 and also which probability, p[9] or p[10],
        // decides within the pair.
        category = 2 + 2 * high + d.read(p[9 + high]);
      }
      int extra = 0;
      for (const uint8_t* cp = kCategoryProbs[category]; *cp; ++cp) extra = extra * 2 + d.read(*cp);
      v = kCategoryBase[category] + extra;
    }
    if (d.read(128)) v = -v;
    // Only position 0 uses the DC step. Zeros are never written, so `out` must arrive cleared.
    out[kZigzag[i]] = static_cast<int16_t>(v * dq[i > 0 ? 1 : 0]);
    if (++i == 16) break;
    p = probs[kBands[i]][next_context];
    if (!d.read(p[0])) break;  // end of block
  }
  return true;
}

// Decodes macroblocks left to right, top to bottom, each using the modes, coefficient flags and
// pixels of its above and left neighbours. The header and frame are held by reference and must
// outlive the decoder. The above contexts are set up only in the constructor, so decode() is meant
// to run once per object.
class Vp8Decoder {
 public:
  Vp8Decoder(const FrameHeader& h, Frame& frame) : h_(h), f_(frame) {
    for (int s = 0; s < 4; ++s) dequant_[s] = dequant_for(h, s);
    // Neighbours outside the picture count as kBDc with no coefficients. Each macroblock column
    // has four luma entries and two for each chroma plane, one per 4x4 block.
    above_modes_.assign(size_t{f_.mb_cols} * 4, kBDc);
    above_nz_y_.assign(size_t{f_.mb_cols} * 4, 0);
    above_nz_u_.assign(size_t{f_.mb_cols} * 2, 0);
    above_nz_v_.assign(size_t{f_.mb_cols} * 2, 0);
    above_nz_y2_.assign(f_.mb_cols, 0);
    filters_.resize(size_t{f_.mb_cols} * f_.mb_rows);
  }

  CheckStatus decode(BoolDecoder& modes, std::vector<BoolDecoder>& tokens) {
    for (uint32_t my = 0; my < f_.mb_rows; ++my) {
      // Rows take the partitions in turn: with four, row 5 reads from partition 1. It must be a
      // reference, since each decoder resumes where its previous row stopped.
      BoolDecoder& t = tokens[my % tokens.size()];
      std::fill(std::begin(left_modes_), std::end(left_modes_), kBDc);
      std::fill(std::begin(left_nz_y_), std::end(left_nz_y_), 0);
      std::fill(std::begin(left_nz_u_), std::end(left_nz_u_), 0);
      std::fill(std::begin(left_nz_v_), std::end(left_nz_v_), 0);
      left_nz_y2_ = 0;
      for (uint32_t mx = 0; mx < f_.mb_cols; ++mx) {
        macroblock(modes, t, mx, my);
        // Checking after each macroblock stops the work soon after the data runs out, instead of
        // decoding the rest of the picture from zeros.
        if (modes.exhausted()) return invalid("the lossy frame's mode data ends early");
        if (t.exhausted()) return invalid("the lossy frame's coefficient data ends early");
      }
    }
    // Filtering waits until the whole frame is rebuilt because prediction must read unfiltered
    // neighbour pixels.
    loop_filter(f_, filters_, h_.simple_filter);
    return {};
  }

 private:
  struct Modes {
    uint8_t segment = 0;
    bool skip = false;
    BlockMode y = kDcPred;
    BlockMode uv = kDcPred;
    SubblockMode sub[16] = {};
  };

  Modes read_modes(BoolDecoder& d, uint32_t mx) {
    Modes m;
    // update_map can be set only when segmentation is enabled; otherwise no segment is read and it
    // stays 0.
    if (h_.segments.update_map)
      m.segment = static_cast<uint8_t>(read_tree(d, kSegmentTree, h_.segments.map_probs));
    if (h_.skip_enabled) m.skip = d.read(h_.skip_prob);
    m.y = static_cast<BlockMode>(read_tree(d, kKeyFrameYModeTree, kKeyFrameYModeProbs));
    uint8_t* above = above_modes_.data() + size_t{mx} * 4;
    if (m.y == kBPred) {
      for (int b = 0; b < 16; ++b) {
        int r = b / 4, c = b % 4;
        const uint8_t* probs = kKeyFrameSubblockModeProbs[above[c]][left_modes_[r]];
        m.sub[b] = static_cast<SubblockMode>(read_tree(d, kSubblockModeTree, probs));
        // Stored at once because the next subblocks to the right and below choose their
        // probabilities by this mode.
        above[c] = left_modes_[r] = m.sub[b];
      }
    } else {
      // A macroblock predicted whole still gives its neighbours subblock modes for context. The
      // table is indexed by m.y, so it relies on the four whole-block modes being numbered 0 to 3
      // in this order.
      static constexpr SubblockMode kImplied[4] = {kBDc, kBVe, kBHe, kBTm};
      std::fill(above, above + 4, kImplied[m.y]);
      std::fill(std::begin(left_modes_), std::end(left_modes_), kImplied[m.y]);
    }
    m.uv = static_cast<BlockMode>(read_tree(d, kUvModeTree, kKeyFrameUvModeProbs));
    return m;
  }

  // The residue of one macroblock: 16 luma, 4 + 4 chroma blocks, and the
  // luma DCs first when the whole block is predicted at once. Returns
  // whether any coefficient was coded.
  bool read_residue(BoolDecoder& d, uint32_t mx, const Modes& m, int16_t (*coeffs)[16]) {
    const Dequant& dq = dequant_[m.segment];
    bool any = false;
    int first = 0;
    const uint8_t(*y_probs)[3][11] = h_.coeff_probs[kYWithDc];
    if (m.y != kBPred) {
      int16_t dc[16] = {};
      int ctx = above_nz_y2_[mx] + left_nz_y2_;
      bool nz = read_coefficients(d, h_.coeff_probs[kY2], ctx, 0, dq.y2, dc);
      // Only macroblocks with a Y2 block update these flags. A kBPred macroblock leaves them
      // alone, so the context comes from the last one above or to the left that had such a block.
      above_nz_y2_[mx] = left_nz_y2_ = nz;
      any |= nz;
      int16_t dcs[16];
      inverse_wht(dc, dcs);
      // The transform yields one already scaled DC per luma block, so the luma blocks below start
      // reading at coefficient 1.
      for (int b = 0; b < 16; ++b) coeffs[b][0] = dcs[b];
      first = 1;
      y_probs = h_.coeff_probs[kYAfterY2];
    }
    uint8_t* above_y = above_nz_y_.data() + size_t{mx} * 4;
    for (int b = 0; b < 16; ++b) {
      int r = b / 4, c = b % 4;
      bool nz = read_coefficients(d, y_probs, above_y[c] + left_nz_y_[r], first, dq.y1, coeffs[b]);
      above_y[c] = left_nz_y_[r] = nz;
      any |= nz;
    }
    // U fills blocks 16 to 19 and V blocks 20 to 23, the layout reconstruct() expects.
    for (int plane = 0; plane < 2; ++plane) {
      uint8_t* above = (plane == 0 ? above_nz_u_ : above_nz_v_).data() + size_t{mx} * 2;
      uint8_t* left = plane == 0 ? left_nz_u_ : left_nz_v_;
      for (int b = 0; b < 4; ++b) {
        int r = b / 2, c = b % 2;
        bool nz = read_coefficients(d, h_.coeff_probs[kChroma], above[c] + left[r], 0, dq.uv,
                                    coeffs[16 + plane * 4 + b]);
        above[c] = left[r] = nz;
        any |= nz;
      }
    }
    return any;
  }

  // A skipped macroblock has no tokens, so its neighbours must see it as empty; flags left from an
  // earlier macroblock would select the wrong probabilities.
  void clear_contexts(uint32_t mx, const Modes& m) {
    std::fill_n(above_nz_y_.begin() + mx * 4, 4, 0);
    std::fill_n(above_nz_u_.begin() + mx * 2, 2, 0);
    std::fill_n(above_nz_v_.begin() + mx * 2, 2, 0);
    std::fill(std::begin(left_nz_y_), std::end(left_nz_y_), 0);
    std::fill(std::begin(left_nz_u_), std::end(left_nz_u_), 0);
    std::fill(std::begin(left_nz_v_), std::end(left_nz_v_), 0);
    if (m.y != kBPred) above_nz_y2_[mx] = left_nz_y2_ = 0;
  }

  void macroblock(BoolDecoder& mode_data, BoolDecoder& token_data, uint32_t mx, uint32_t my) {
    Modes m = read_modes(mode_data, mx);
    // Must start as zeros: a skipped macroblock fills in nothing, and reconstruct() still
    // transforms all 24 blocks.
    int16_t coeffs[24][16] = {};
    bool coded = false;
    if (m.skip) {
      clear_contexts(mx, m);
    } else {
      coded = read_residue(token_data, mx, m, coeffs);
    }
    // Done before the next macroblock is read, since that one predicts from these pixels.
    reconstruct(mx, my, m, coeffs);
    FilterParams f = filter_for(h_, m.segment, m.y == kBPred);
    // Inner edges are left unfiltered only when the macroblock was predicted whole and had no
    // coded coefficients.
    f.inner = m.y == kBPred || coded;
    filters_[size_t{my} * f_.mb_cols + mx] = f;
  }

  void reconstruct(uint32_t mx, uint32_t my, const Modes& m, int16_t (*coeffs)[16]) {
    const uint32_t x = mx * 16, y = my * 16;
    if (m.y == kBPred) {
      uint8_t top_right[4];
      for (int i = 0; i < 4; ++i) {
        // The four pixels above and to the right come from the macroblock row above. The top row
        // uses 127, and the last column, which has no right neighbour, repeats the pixel above its
        // own right edge.
        top_right[i] = my == 0                ? 127
                       : mx + 1 == f_.mb_cols ? *f_.y.at(x + 15, y - 1)
                                              : *f_.y.at(x + 16 + i, y - 1);
      }
      for (int b = 0; b < 16; ++b) {
        uint32_t bx = x + (b % 4) * 4, by = y + (b / 4) * 4;
        uint8_t above_right[4];
        for (int i = 0; i < 4; ++i) {
          // All four blocks of the right column use top_right, even in the lower rows, because the
          // macroblock to the right is not decoded yet. Block 7, for example, takes the row above
          // the macroblock, while block 5 takes the bottom row of block 2.
          above_right[i] = b % 4 == 3 ? top_right[i] : by == 0 ? 127 : *f_.y.at(bx + 4 + i, by - 1);
        }
        predict_subblock(f_.y, bx, by, above_right, m.sub[b]);
        // The residue must be added before the next subblock is predicted, since that prediction
        // reads the finished pixels.
        add_inverse_dct(coeffs[b], f_.y.at(bx, by), f_.y.width);
      }
    } else {
      predict_block(f_.y, x, y, 16, m.y);
      for (int b = 0; b < 16; ++b)
        add_inverse_dct(coeffs[b], f_.y.at(x + (b % 4) * 4, y + (b / 4) * 4), f_.y.width);
    }
    const uint32_t cx = mx * 8, cy = my * 8;
    Plane* planes[2] = {&f_.u, &f_.v};
    for (int p = 0; p < 2; ++p) {
      predict_block(*planes[p], cx, cy, 8, m.uv);
      for (int b = 0; b < 4; ++b)
        add_inverse_dct(coeffs[16 + p * 4 + b], planes[p]->at(cx + (b % 2) * 4, cy + (b / 2) * 4),
                        planes[p]->width);
    }
  }

  const FrameHeader& h_;
  Frame& f_;
  Dequant dequant_[4];
  std::vector<uint8_t> above_modes_, above_nz_y_, above_nz_u_, above_nz_v_, above_nz_y2_;
  uint8_t left_modes_[4] = {}, left_nz_y_[4] = {}, left_nz_u_[2] = {}, left_nz_v_[2] = {};
  uint8_t left_nz_y2_ = 0;
  // One entry per macroblock in raster order, kept until the loop filter runs at the end.
  std::vector<FilterParams> filters_;
};

uint32_t le24(std::string_view b, size_t at) {
  return byte_at(b, at) | byte_at(b, at + 1) << 8 | byte_at(b, at + 2) << 16;
}

}  // namespace

// Reads the ten header bytes: a three-byte frame tag, the start code, then width and height. A
// clear lowest bit in the tag marks a key frame.
Checked<ImageSize> vp8_size(std::string_view chunk) {
  if (chunk.size() < 10) return invalid("the lossy frame header is cut short");
  if (byte_at(chunk, 0) & 1) return invalid("the lossy picture is not a key frame");
  if (byte_at(chunk, 3) != 0x9D || byte_at(chunk, 4) != 0x01 || byte_at(chunk, 5) != 0x2A)
    return invalid("the lossy frame has no start code");
  // Each side is 14 bits, at most 16383; the top two bits hold a scaling hint and are dropped.
  // Bytes 0x20 0x43 make 0x4320, masked to 0x320, or 800.
  return ImageSize{(byte_at(chunk, 6) | byte_at(chunk, 7) << 8) & 0x3FFF,
                   (byte_at(chunk, 8) | byte_at(chunk, 9) << 8) & 0x3FFF};
}

Checked<Frame> vp8::decode_vp8_frame(std::string_view chunk) {
  auto size = vp8_size(chunk);
  if (!size.ok()) return Err(std::move(size).error());
  // The size is checked before the planes, whose memory depends on it, are allocated.
  FG_TRY(check_image_size(size->width, size->height));
  // The low five bits of the tag are flags and the upper 19 the partition's length: 0x150 >> 5 =
  // 10 bytes, counted from after the ten header bytes.
  const uint32_t first_size = le24(chunk, 0) >> 5;
  std::string_view rest = chunk.substr(10);
  if (first_size > rest.size()) return invalid("the lossy frame's first partition is cut short");
  BoolDecoder modes(rest.substr(0, first_size));
  FrameHeader header = read_frame_header(modes);
  // Checked before the partition count is used, as a header read from padding zeros would give a
  // meaningless one.
  if (modes.exhausted()) return invalid("the lossy frame header is cut short");
  rest = rest.substr(first_size);
  // Each partition but the last has a three-byte size, so four partitions take nine bytes; the
  // last gets whatever data is left.
  const size_t sizes_length = 3 * static_cast<size_t>(header.partitions - 1);
  if (rest.size() < sizes_length) return invalid("the lossy frame's partition sizes are cut short");
  std::string_view sizes = rest.substr(0, sizes_length);
  rest = rest.substr(sizes_length);
  std::vector<BoolDecoder> tokens;
  for (int p = 0; p < header.partitions; ++p) {
    size_t length =
        p + 1 < header.partitions ? le24(sizes, 3 * static_cast<size_t>(p)) : rest.size();
    if (length > rest.size()) return invalid("a lossy partition is longer than the data left");
    // The decoders point into `chunk` without copying it, so its bytes must stay in place until
    // decoding is done.
    tokens.emplace_back(rest.substr(0, length));
    rest = rest.substr(length);
  }

  Frame frame;
  frame.width = size->width;
  frame.height = size->height;
  // Rounds up to whole macroblocks: 17 pixels need two. The planes are that padded size, while
  // frame.width and frame.height keep the real one.
  frame.mb_cols = (size->width + 15) / 16;
  frame.mb_rows = (size->height + 15) / 16;
  for (auto [plane, side] : {std::pair{&frame.y, 16u}, {&frame.u, 8u}, {&frame.v, 8u}}) {
    plane->width = frame.mb_cols * side;
    plane->height = frame.mb_rows * side;
    plane->px.assign(size_t{plane->width} * plane->height, 0);
  }
  FG_TRY(Vp8Decoder(header, frame).decode(modes, tokens));
  return frame;
}

Checked<DecodedImage> decode_vp8(std::string_view chunk) {
  auto frame = vp8::decode_vp8_frame(chunk);
  if (!frame.ok()) return Err(std::move(frame).error());
  DecodedImage image;
  // The image takes the picture's real size, not that of the padded planes.
  image.width = frame->width;
  image.height = frame->height;
  yuv_to_rgba(*frame, image.rgba);
  return image;
}

}  // namespace qm::fileguard
