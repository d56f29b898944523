// The lossless WebP codec (VP8L): prefix codes (the simple form and code
// lengths coded by a code-length code), meta prefix codes chosen per block
// by an entropy image, the colour cache, LZ77 backward references with the
// distance map, and the four transforms, undone in reverse order. Every
// read past the end of the data, every incomplete code and every reference
// outside the decoded pixels refuses the picture; the prefix tables of one
// picture share a fixed budget.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "file-guard/webp.h"

namespace qm::fileguard {
namespace {

Err<Refusal> invalid(std::string cause) { return refuse("Invalid WebP", std::move(cause)); }

// The number of blocks of 1 << bits pixels that cover `n`, counting a partial last one: 100 pixels
// with 3 bits give 107 >> 3 = 13.
constexpr uint32_t div_round_up(uint32_t n, uint32_t bits) {
  return (n + (1u << bits) - 1) >> bits;
}

// Bits are taken from the least significant end of each byte first. Reading
// past the end yields zero bits and marks the reader overrun, which the
// decoder checks at least once per pixel.
class LsbBitReader {
 public:
  explicit LsbBitReader(std::string_view data)
      : p_(reinterpret_cast<const unsigned char*>(data.data())),
        end_(p_ + data.size()),
        limit_(static_cast<uint64_t>(data.size()) * 8) {}

  uint32_t read(int n) {
    uint32_t v = peek(n);
    skip(n);
    return v;
  }
  // At most 24 bits.
  uint32_t peek(int n) {
    // One fill leaves at least 57 bits in the buffer, more than any permitted `n`, so a single
    // call is enough.
    if (count_ < n) fill();
    return static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1));
  }
  // Does not refill, so the `n` bits must already be in the buffer from a peek of at least that
  // many.
  void skip(int n) {
    buf_ >>= n;
    count_ -= n;
    consumed_ += static_cast<uint64_t>(n);
  }
  // Compares bits consumed, not bytes loaded, because the buffer reads ahead: reaching `end_`
  // alone does not mean that the decoder has used up the data.
  bool overrun() const { return consumed_ > limit_; }

 private:
  // Adds whole bytes above the bits still waiting until fewer than eight places are free. Past the
  // end it adds zeros, which keeps peeks defined until the overrun is noticed.
  void fill() {
    while (count_ <= 56) {
      uint64_t byte = p_ < end_ ? *p_++ : 0;
      buf_ |= byte << count_;
      count_ += 8;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  uint64_t limit_;
  // The next bit to read is bit 0; `count_` says how many of the low bits are loaded.
  uint64_t buf_ = 0;
  int count_ = 0;
  uint64_t consumed_ = 0;
};

// One table entry: a symbol and its code's length, or, in the root table,
// a link to a second-level table of `bits` index bits at `value`.
struct Entry {
  uint16_t value = 0;
  uint8_t bits = 0;
  uint8_t link = 0;
};

constexpr int kMaxCodeLength = 15;
constexpr int kRootBits = 8;
// The tables of one picture together: 64 MiB of entries. A picture whose
// codes need more is refused rather than allowed to take the guest's memory.
constexpr size_t kMaxTableEntries = size_t{1} << 24;

// Holds an offset and not a pointer, because building a later code can reallocate the shared
// entries.
struct PrefixCode {
  uint32_t offset = 0;  // of its root table in the shared entries
  uint8_t root_bits = 0;
};

class PrefixTables {
 public:
  // Builds the canonical code of `lengths` (0 = unused symbol). A code must
  // be complete, except that a single used symbol takes no bits at all.
  bool build(const uint8_t* lengths, int n, PrefixCode& code);
  bool over_budget() const { return over_budget_; }

  // Peeks the longest possible code, looks up its first bits in the root table and follows at most
  // one link. Then only the bits of the actual code are skipped. The code must have been built by
  // these same tables.
  uint32_t read_symbol(const PrefixCode& code, LsbBitReader& br) const {
    uint32_t bits = br.peek(kMaxCodeLength);
    const Entry* root = entries_.data() + code.offset;
    Entry e = root[bits & ((1u << code.root_bits) - 1)];
    if (e.link) {
      br.skip(code.root_bits);
      bits >>= code.root_bits;
      e = root[e.value + (bits & ((1u << e.bits) - 1))];
    }
    // After a link, `bits` counts only the part of the code beyond the root bits, which were
    // skipped above.
    br.skip(e.bits);
    return e.value;
  }

 private:
  // The tables of successive codes lie end to end here, each one a root table followed by its
  // second-level tables.
  std::vector<Entry> entries_;
  bool over_budget_ = false;
};

// Canonical codes are numbered with their first bit highest, but the reader delivers the first bit
// as bit 0. Reversing turns a code into a table index: 011 becomes 110.
uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}

// Counts the lengths, checks that they make a complete code, numbers the codes, sizes both table
// levels and fills them. A failed build adds no entries.
bool PrefixTables::build(const uint8_t* lengths, int n, PrefixCode& code) {
  int count[kMaxCodeLength + 1] = {};
  int used = 0, only = 0, longest = 0;
  for (int s = 0; s < n; ++s) {
    if (lengths[s] == 0) continue;
    ++count[lengths[s]];
    ++used;
    only = s;
    longest = std::max<int>(longest, lengths[s]);
  }
  if (used == 0) return false;
  code.offset = static_cast<uint32_t>(entries_.size());
  // The stated length does not matter here. With zero root bits the index is always 0, so the
  // symbol is returned without using any data.
  if (used == 1) {
    code.root_bits = 0;
    entries_.push_back(Entry{static_cast<uint16_t>(only), 0, 0});
    return true;
  }
  // `left` is the number of codes still free at each length. Lengths 1, 2, 2 give 2 - 1 = 1, then
  // 2 - 2 = 0, which is complete. Below zero there are too many codes; above zero at the end, some
  // bit patterns would have no symbol and their table slots would stay unset.
  int64_t left = 1;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - count[len];
    if (left < 0) return false;
  }
  if (left != 0) return false;

  const int root = std::min(kRootBits, longest);
  const size_t root_size = size_t{1} << root;
  uint32_t next[kMaxCodeLength + 2] = {};
  // The first code of each length follows on from the codes of the shorter ones. Lengths 1, 2, 2
  // start at 0 and at 2, giving the codes 0, 10 and 11.
  for (int len = 1, c = 0; len <= kMaxCodeLength; ++len) {
    c = (c + count[len - 1]) << 1;
    next[len] = static_cast<uint32_t>(c);
  }
  // The reversed code of every used symbol, and the longest code under
  // each root prefix that needs a second-level table.
  std::vector<uint32_t> reversed(static_cast<size_t>(n), 0);
  uint8_t sub_longest[1u << kRootBits] = {};
  for (int s = 0; s < n; ++s) {
    int len = lengths[s];
    if (len == 0) continue;
    reversed[s] = reverse_bits(next[len]++, len);
    if (len > root) {
      // The low bits of a reversed code are the ones read first, so they select the root slot.
      uint32_t prefix = reversed[s] & (root_size - 1);
      sub_longest[prefix] = std::max<uint8_t>(sub_longest[prefix], static_cast<uint8_t>(len));
    }
  }
  // Each second-level table is sized for the longest code under its prefix: with 8 root bits and a
  // longest code of 11, it has 8 entries.
  size_t total = root_size;
  for (size_t p = 0; p < root_size; ++p) {
    if (sub_longest[p]) total += size_t{1} << (sub_longest[p] - root);
  }
  // Tested before the resize, so a refused code allocates no table. The flag lets the caller tell
  // this case from an incomplete code.
  if (entries_.size() + total > kMaxTableEntries) {
    over_budget_ = true;
    return false;
  }
  const size_t base = entries_.size();
  entries_.resize(base + total);
  Entry* table = entries_.data() + base;
  uint32_t sub_offset[1u << kRootBits] = {};
  for (size_t p = 0, at = root_size; p < root_size; ++p) {
    if (!sub_longest[p]) continue;
    sub_offset[p] = static_cast<uint32_t>(at);
    // The link is relative to the root table. It fits in 16 bits, since one code needs at most 256
    // + 256 * 128 = 33024 entries.
    table[p] = Entry{static_cast<uint16_t>(at), static_cast<uint8_t>(sub_longest[p] - root), 1};
    at += size_t{1} << (sub_longest[p] - root);
  }
  for (int s = 0; s < n; ++s) {
    int len = lengths[s];
    if (len == 0) continue;
    if (len <= root) {
      // A short code fills every slot whose low `len` bits match it, whatever bits come after. A
      // 2-bit code in a 256-entry table takes every fourth slot, 64 in all.
      for (size_t i = reversed[s]; i < root_size; i += size_t{1} << len)
        table[i] = Entry{static_cast<uint16_t>(s), static_cast<uint8_t>(len), 0};
    } else {
      uint32_t prefix = reversed[s] & (root_size - 1);
      size_t sub_size = size_t{1} << (sub_longest[prefix] - root);
      // The same filling, on the bits that remain once the root bits are used.
      for (size_t i = reversed[s] >> root; i < sub_size; i += size_t{1} << (len - root))
        table[sub_offset[prefix] + i] =
            Entry{static_cast<uint16_t>(s), static_cast<uint8_t>(len - root), 0};
    }
  }
  code.root_bits = static_cast<uint8_t>(root);
  return true;
}

constexpr int kCodeLengthCodes = 19;
// The lengths of the code-length code are stored in this order, so a short list leaves the symbols
// at the end of the order unused.
constexpr uint8_t kCodeLengthOrder[kCodeLengthCodes] = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                        7,  8,  9, 10, 11, 12, 13, 14, 15};

CheckStatus read_prefix_code(LsbBitReader& br, int alphabet, PrefixTables& tables,
                             PrefixCode& code) {
  std::vector<uint8_t> lengths(static_cast<size_t>(alphabet), 0);
  // The simple form names one or two symbols and gives each the length 1. If both are the same,
  // the result is a code with a single symbol.
  if (br.read(1)) {
    int symbols = static_cast<int>(br.read(1)) + 1;
    int first_bits = br.read(1) ? 8 : 1;
    uint32_t s0 = br.read(first_bits);
    if (s0 >= static_cast<uint32_t>(alphabet))
      return invalid("a prefix code's symbol is out of range");
    lengths[s0] = 1;
    if (symbols == 2) {
      uint32_t s1 = br.read(8);
      if (s1 >= static_cast<uint32_t>(alphabet))
        return invalid("a prefix code's symbol is out of range");
      lengths[s1] = 1;
    }
  } else {
    uint8_t cl_lengths[kCodeLengthCodes] = {};
    // Between 4 and 19, so the order table is never overrun.
    int count = static_cast<int>(br.read(4)) + 4;
    for (int i = 0; i < count; ++i)
      cl_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(br.read(3));
    if (br.overrun()) return invalid("the lossless data ends early");
    // Kept apart from the picture's tables, since this code is needed only while the lengths are
    // read.
    PrefixTables cl_tables;
    PrefixCode cl_code;
    if (!cl_tables.build(cl_lengths, kCodeLengthCodes, cl_code))
      return invalid("a code-length code is not a complete prefix code");
    int max_symbol = alphabet;
    // An optional limit on how many code-length symbols are read. A repeat counts once, however
    // many lengths it writes, and lengths not reached stay 0.
    if (br.read(1)) {
      int length_bits = 2 + 2 * static_cast<int>(br.read(3));
      max_symbol = 2 + static_cast<int>(br.read(length_bits));
      if (max_symbol > alphabet) return invalid("a prefix code has more lengths than symbols");
    }
    int symbol = 0;
    // The value repeated by symbol 16 if no nonzero length has come before. Zero lengths do not
    // change it.
    uint8_t previous = 8;
    while (symbol < alphabet) {
      if (max_symbol-- == 0) break;
      if (br.overrun()) return invalid("the lossless data ends early");
      uint32_t c = cl_tables.read_symbol(cl_code, br);
      if (c < 16) {
        lengths[symbol++] = static_cast<uint8_t>(c);
        if (c != 0) previous = static_cast<uint8_t>(c);
        continue;
      }
      int repeat = 0;
      uint8_t value = 0;
      // Symbol 16 repeats the last nonzero length 3 to 6 times; 17 writes 3 to 10 zeros and 18
      // writes 11 to 138.
      if (c == 16) {
        repeat = 3 + static_cast<int>(br.read(2));
        value = previous;
      } else if (c == 17) {
        repeat = 3 + static_cast<int>(br.read(3));
      } else {
        repeat = 11 + static_cast<int>(br.read(7));
      }
      // Must come before the fill, which would otherwise write past the end of `lengths`.
      if (symbol + repeat > alphabet) return invalid("a code length repeats past the last symbol");
      std::fill_n(lengths.begin() + symbol, repeat, value);
      symbol += repeat;
    }
  }
  // Tested before the build, so that lengths made of padding zeros are reported as missing data
  // and not as a bad code.
  if (br.overrun()) return invalid("the lossless data ends early");
  if (!tables.build(lengths.data(), alphabet, code)) {
    if (tables.over_budget()) return invalid("the prefix codes need too much memory");
    return invalid("a prefix code is not complete");
  }
  return {};
}

// The order in which a group's five codes are stored; `entropy_image` reads them by counting up to
// `kRoles`.
enum CodeRole { kGreen, kRed, kBlue, kAlpha, kDistance, kRoles };
constexpr int kLiterals = 256;
constexpr int kLengthCodes = 24;
constexpr int kDistanceCodes = 40;

struct CodeGroup {
  PrefixCode codes[kRoles];
};

// Offsets (dx, dy) of the 120 nearest distance codes.
constexpr int8_t kDistanceMap[120][2] = {
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1},
    {2, 2},  {-2, 2}, {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3},
    {3, 2},  {-3, 2}, {0, 4},  {4, 0},  {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3},
    {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},  {-3, 4}, {4, 3},  {-4, 3}, {5, 0},
    {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2}, {4, 4},  {-4, 4},
    {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6},
    {6, 3},  {-6, 3}, {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1},
    {4, 6},  {-4, 6}, {6, 4},  {-6, 4}, {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7},
    {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5}, {8, 0},  {4, 7},  {-4, 7}, {7, 4},
    {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7}, {7, 5},  {-7, 5},
    {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7}};

// A length or distance from its prefix symbol and extra bits.
uint32_t prefix_value(uint32_t symbol, LsbBitReader& br) {
  // Symbols 0 to 3 stand for 1 to 4 directly. Above that, each pair of symbols has one more extra
  // bit than the pair before: symbol 5 has one, with offset 3 << 1 = 6, and gives 7 or 8. The
  // largest distance symbol, 39, needs 18 extra bits, within what the reader can peek.
  if (symbol < 4) return symbol + 1;
  int extra = static_cast<int>((symbol - 2) >> 1);
  uint32_t offset = (2 + (symbol & 1)) << extra;
  return offset + br.read(extra) + 1;
}

// Turns a distance code, which starts at 1, into a count of pixels back in raster order. Codes
// above 120 are plain distances plus 120; the others name a nearby pixel. At width 100, code 4 is
// (-1, 1), which gives 99: one row up and one pixel to the right.
uint64_t plane_distance(uint32_t code, uint32_t xsize) {
  if (code > 120) return code - 120;
  int64_t d = kDistanceMap[code - 1][0] + int64_t{kDistanceMap[code - 1][1]} * xsize;
  // In a very narrow image the sum can be zero or negative: code 4 at width 1 gives 0. The lowest
  // result is 1, so a copy never refers to the pixel being written or to later ones.
  return d < 1 ? 1 : static_cast<uint64_t>(d);
}

class ColourCache {
 public:
  explicit ColourCache(int bits) : bits_(bits), slots_(bits ? size_t{1} << bits : 0, 0) {}
  int size() const { return static_cast<int>(slots_.size()); }
  void insert(uint32_t argb) {
    // The top `bits_` bits of the product choose the slot, and a new colour replaces the one
    // there. Without a cache there are no slots and the shift would be by 32, which is undefined,
    // hence the test.
    if (bits_) slots_[(0x1e35a7bdu * argb) >> (32 - bits_)] = argb;
  }
  // Not bounds checked: the green alphabet is made exactly large enough for the cache's slots, so
  // a decoded symbol cannot exceed them.
  uint32_t at(uint32_t i) const { return slots_[i]; }

 private:
  int bits_;
  std::vector<uint32_t> slots_;
};

// Decodes one stream from start to end. Its parts share a single bit reader, so they must be read
// in the order in which they are stored.
class Vp8lDecoder {
 public:
  explicit Vp8lDecoder(std::string_view data) : br_(data) {}

  Checked<std::vector<uint32_t>> image_stream(uint32_t width, uint32_t height);

 private:
  struct Transform {
    int type = 0;
    uint32_t bits = 0;
    uint32_t xsize = 0;  // the width it is undone at (before any packing)
    // Predictor modes, colour multipliers or the colour table, depending on `type`; empty for
    // subtract green.
    std::vector<uint32_t> data;
  };

  // Decodes one entropy-coded image; only the main image (`is_main`) may
  // choose its prefix codes per block, so this nests at most one level.
  CheckStatus entropy_image(uint32_t xsize, uint32_t ysize, bool is_main,
                            std::vector<uint32_t>& out);
  // Colour indexing may reduce `xsize`. Transforms read afterwards, and the main image, then use
  // the packed width.
  CheckStatus read_transform(uint32_t& xsize, uint32_t ysize, Transform& t);

  LsbBitReader br_;
};

// Reads the cache size, the optional block map, the prefix codes and then the pixels, in raster
// order. `out` receives `xsize * ysize` ARGB values.
CheckStatus Vp8lDecoder::entropy_image(uint32_t xsize, uint32_t ysize, bool is_main,
                                       std::vector<uint32_t>& out) {
  int cache_bits = 0;
  if (br_.read(1)) {
    cache_bits = static_cast<int>(br_.read(4));
    if (cache_bits < 1 || cache_bits > 11) return invalid("the colour cache size is out of range");
  }
  uint32_t meta_bits = 0, meta_xsize = 0;
  std::vector<uint32_t> meta;
  size_t groups = 1;
  if (is_main && br_.read(1)) {
    meta_bits = br_.read(3) + 2;
    meta_xsize = div_round_up(xsize, meta_bits);
    FG_TRY(entropy_image(meta_xsize, div_round_up(ysize, meta_bits), false, meta));
    for (uint32_t& m : meta) {
      // The group number is in the red and green bytes of the map's pixel. The highest number
      // found fixes how many groups follow in the data, so every lookup into `group` stays in
      // range.
      m = (m >> 8) & 0xFFFF;
      groups = std::max<size_t>(groups, size_t{m} + 1);
    }
  }
  if (br_.overrun()) return invalid("the lossless data ends early");

  ColourCache cache(cache_bits);
  // Green shares its alphabet with the length symbols and the cache slots. The range a symbol
  // falls in decides below whether it is a literal, a copy or a cached colour.
  const int alphabets[kRoles] = {kLiterals + kLengthCodes + cache.size(), kLiterals, kLiterals,
                                 kLiterals, kDistanceCodes};
  PrefixTables tables;
  std::vector<CodeGroup> group(groups);
  for (CodeGroup& g : group) {
    for (int role = 0; role < kRoles; ++role)
      FG_TRY(read_prefix_code(br_, alphabets[role], tables, g.codes[role]));
  }

  const size_t total = size_t{xsize} * ysize;
  out.assign(total, 0);
  size_t pos = 0;
  uint32_t x = 0, y = 0;
  while (pos < total) {
    // With 3 block bits, pixel (20, 9) belongs to block (2, 1). The group is chosen where a symbol
    // starts, and a copy that runs on into other blocks keeps it for its distance.
    const CodeGroup& g =
        meta.empty() ? group[0] : group[meta[(y >> meta_bits) * meta_xsize + (x >> meta_bits)]];
    uint32_t s = tables.read_symbol(g.codes[kGreen], br_);
    if (s < kLiterals) {
      // The order of these reads is the order in the data: green has already been read, then come
      // red, blue and alpha.
      uint32_t red = tables.read_symbol(g.codes[kRed], br_);
      uint32_t blue = tables.read_symbol(g.codes[kBlue], br_);
      uint32_t alpha = tables.read_symbol(g.codes[kAlpha], br_);
      uint32_t argb = alpha << 24 | red << 16 | s << 8 | blue;
      out[pos++] = argb;
      cache.insert(argb);
      if (++x == xsize) x = 0, ++y;
    } else if (s < kLiterals + kLengthCodes) {
      uint32_t length = prefix_value(s - kLiterals, br_);
      uint32_t dcode = prefix_value(tables.read_symbol(g.codes[kDistance], br_), br_);
      uint64_t dist = plane_distance(dcode, xsize);
      // Both limits are checked before copying. The second compares with the space left, which
      // cannot wrap because `pos` is below `total`.
      if (dist > pos) return invalid("a backward reference points before the start of the image");
      if (length > total - pos)
        return invalid("a backward reference runs past the end of the image");
      // Copies one pixel at a time because source and target may overlap: a distance of 1 repeats
      // the last pixel. A block copy would read pixels not yet written. Copied pixels also enter
      // the cache, which must match the order of decoding.
      for (uint32_t i = 0; i < length; ++i, ++pos) {
        out[pos] = out[pos - dist];
        cache.insert(out[pos]);
      }
      // A copy may cover several rows: at width 10, a length of 25 from x = 8 gives 33, which is
      // three rows down at x = 3.
      x += length;
      y += x / xsize;
      x %= xsize;
    } else {
      uint32_t argb = cache.at(s - kLiterals - kLengthCodes);
      out[pos++] = argb;
      if (++x == xsize) x = 0, ++y;
    }
    if (br_.overrun()) return invalid("the lossless data ends early");
  }
  return {};
}

CheckStatus Vp8lDecoder::read_transform(uint32_t& xsize, uint32_t ysize, Transform& t) {
  // Kept before colour indexing can reduce it, because undoing the transform needs the full width.
  t.xsize = xsize;
  switch (t.type) {
    case 0:  // predictor
    case 1:  // colour
      t.bits = br_.read(3) + 2;
      return entropy_image(div_round_up(xsize, t.bits), div_round_up(ysize, t.bits), false, t.data);
    case 2:  // subtract green
      return {};
    default: {  // colour indexing
      uint32_t colours = br_.read(8) + 1;
      FG_TRY(entropy_image(colours, 1, false, t.data));
      // Each table entry is stored as the difference from the one before, per channel and modulo
      // 256: 250 followed by a difference of 10 gives 4.
      for (size_t i = 1; i < t.data.size(); ++i) {
        uint32_t a = t.data[i - 1], b = t.data[i], sum = 0;
        for (int shift = 0; shift < 32; shift += 8)
          sum |= (((a >> shift) + (b >> shift)) & 0xFF) << shift;
        t.data[i] = sum;
      }
      t.data.resize(256, 0);  // an index past the table is transparent black
      // Small tables pack 1 << bits indices into one pixel: 8 for up to 2 colours, 4 for up to 4
      // and 2 for up to 16. A 100-pixel row with 4 colours is therefore stored as 25 pixels.
      t.bits = colours <= 2 ? 3 : colours <= 4 ? 2 : colours <= 16 ? 1 : 0;
      xsize = div_round_up(xsize, t.bits);
      return {};
    }
  }
}

// Adds the four channels modulo 256, two at a time, so that a carry lands in a gap that the mask
// clears and not in the next channel.
uint32_t channel_add(uint32_t a, uint32_t b) {
  return (((a & 0xFF00FF00u) + (b & 0xFF00FF00u)) & 0xFF00FF00u) |
         (((a & 0x00FF00FFu) + (b & 0x00FF00FFu)) & 0x00FF00FFu);
}

// Averages per channel, rounded down, without overflow: the shared bits plus half of the differing
// ones. The mask drops each channel's lowest bit so that the shift cannot move it into the channel
// below. For 5 and 8 this is 12 / 2 + 0 = 6.
uint32_t average2(uint32_t a, uint32_t b) { return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b); }

int channel(uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); }

uint32_t clamp255(int v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Picks the neighbour nearer to left + top - top_left, summed over the channels. The distance from
// that estimate to `left` is |top - top_left|, which is why `to_left` uses the top pixel. A tie
// goes to `top`.
uint32_t select(uint32_t left, uint32_t top, uint32_t top_left) {
  int to_left = 0, to_top = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    to_left += std::abs(channel(top, shift) - channel(top_left, shift));
    to_top += std::abs(channel(left, shift) - channel(top_left, shift));
  }
  return to_left < to_top ? left : top;
}

// Computes a + b - c per channel and clamps it: 200 + 100 - 20 becomes 255.
uint32_t clamp_add_subtract_full(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8)
    out |= clamp255(channel(a, shift) + channel(b, shift) - channel(c, shift)) << shift;
  return out;
}

uint32_t clamp_add_subtract_half(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    int ca = channel(a, shift);
    // The division rounds toward zero, which a shift would not do for negative differences: 10
    // against 13 gives -3 / 2 = -1 and so 9, where a shift would give 8.
    out |= clamp255(ca + (ca - channel(b, shift)) / 2) << shift;
  }
  return out;
}

// `px` points into the whole picture, not at a copy of a row, and must be neither in the first row
// nor in the first column.
uint32_t predict(uint32_t mode, const uint32_t* px, uint32_t width) {
  const uint32_t left = px[-1], top = px[-static_cast<ptrdiff_t>(width)];
  const uint32_t top_left = px[-static_cast<ptrdiff_t>(width) - 1];
  // In the last column this is the first pixel of the current row, which has already been
  // restored.
  const uint32_t top_right = px[-static_cast<ptrdiff_t>(width) + 1];
  switch (mode) {
    case 1:
      return left;
    case 2:
      return top;
    case 3:
      return top_right;
    case 4:
      return top_left;
    case 5:
      return average2(average2(left, top_right), top);
    case 6:
      return average2(left, top_left);
    case 7:
      return average2(left, top);
    case 8:
      return average2(top_left, top);
    case 9:
      return average2(top, top_right);
    case 10:
      return average2(average2(left, top_left), average2(top, top_right));
    case 11:
      return select(left, top, top_left);
    case 12:
      return clamp_add_subtract_full(left, top, top_left);
    case 13:
      return clamp_add_subtract_half(average2(left, top), top_left);
    default:  // 0, and the two unassigned modes
      return 0xFF000000u;
  }
}

void undo_predictor(const std::vector<uint32_t>& modes, uint32_t bits, uint32_t width,
                    uint32_t height, std::vector<uint32_t>& px) {
  // The edges have fixed predictions: opaque black for the first pixel, the left pixel along the
  // first row and the pixel above down the first column. Rows are restored from top to bottom and
  // left to right, because each prediction reads finished pixels.
  px[0] = channel_add(px[0], 0xFF000000u);
  for (uint32_t x = 1; x < width; ++x) px[x] = channel_add(px[x], px[x - 1]);
  const uint32_t blocks = div_round_up(width, bits);
  for (uint32_t y = 1; y < height; ++y) {
    uint32_t* row = px.data() + size_t{y} * width;
    row[0] = channel_add(row[0], row[-static_cast<ptrdiff_t>(width)]);
    const uint32_t* mode_row = modes.data() + size_t{y >> bits} * blocks;
    for (uint32_t x = 1; x < width; ++x) {
      // The mode is in the low four bits of the green byte of the block's pixel.
      uint32_t mode = (mode_row[x >> bits] >> 8) & 0xF;
      row[x] = channel_add(row[x], predict(mode, row + x, width));
    }
  }
}

// Both factors are signed bytes and the product is scaled down by 32: a multiplier of 0xF0 is -16,
// and with 64 it gives -1024 >> 5 = -32.
int colour_delta(uint32_t multiplier, uint32_t value) {
  return (static_cast<int8_t>(multiplier & 0xFF) * static_cast<int8_t>(value & 0xFF)) >> 5;
}

void undo_colour(const std::vector<uint32_t>& elements, uint32_t bits, uint32_t width,
                 uint32_t height, std::vector<uint32_t>& px) {
  const uint32_t blocks = div_round_up(width, bits);
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t* row = px.data() + size_t{y} * width;
    const uint32_t* element_row = elements.data() + size_t{y >> bits} * blocks;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t e = element_row[x >> bits];
      uint32_t green_to_red = e & 0xFF, green_to_blue = (e >> 8) & 0xFF,
               red_to_blue = (e >> 16) & 0xFF;
      uint32_t argb = row[x];
      uint32_t green = (argb >> 8) & 0xFF;
      // A negative delta wraps when made unsigned, and the mask then leaves the right value modulo
      // 256.
      uint32_t red =
          ((argb >> 16) + static_cast<uint32_t>(colour_delta(green_to_red, green))) & 0xFF;
      uint32_t blue = (argb + static_cast<uint32_t>(colour_delta(green_to_blue, green))) & 0xFF;
      // Uses the red just restored, not the stored one, so red must be computed first.
      blue = (blue + static_cast<uint32_t>(colour_delta(red_to_blue, red))) & 0xFF;
      row[x] = (argb & 0xFF00FF00u) | red << 16 | blue;
    }
  }
}

void undo_subtract_green(std::vector<uint32_t>& px) {
  for (uint32_t& argb : px) {
    uint32_t green = (argb >> 8) & 0xFF;
    // Only red and blue change; the added value is zero in alpha and green.
    argb = channel_add(argb, green << 16 | green);
  }
}

// Unpacks the indices (several to a pixel when the table is small) into
// the full width.
std::vector<uint32_t> undo_colour_indexing(const std::vector<uint32_t>& table, uint32_t bits,
                                           uint32_t width, uint32_t height,
                                           std::vector<uint32_t>& packed) {
  // With one index per pixel the width stays the same, so the lookup is done in place. `packed` is
  // a reference, and without the move returning it would copy the picture.
  if (bits == 0) {
    for (uint32_t& p : packed) p = table[(p >> 8) & 0xFF];
    return std::move(packed);
  }
  const uint32_t packed_width = div_round_up(width, bits);
  const uint32_t per_pixel_bits = 8u >> bits;
  const uint32_t index_mask = (1u << per_pixel_bits) - 1;
  const uint32_t x_mask = (1u << bits) - 1;
  std::vector<uint32_t> out(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* in = packed.data() + size_t{y} * packed_width;
    uint32_t* row = out.data() + size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t green = (in[x >> bits] >> 8) & 0xFF;
      // The leftmost pixel's index is in the lowest bits. With 2 block bits, x = 6 reads packed
      // pixel 1 and shifts by (6 & 3) * 2 = 4.
      row[x] = table[(green >> ((x & x_mask) * per_pixel_bits)) & index_mask];
    }
  }
  return out;
}

// Reads the list of transforms, each announced by a 1 bit, then the main image at the width they
// leave, and finally undoes them on the pixels.
Checked<std::vector<uint32_t>> Vp8lDecoder::image_stream(uint32_t width, uint32_t height) {
  std::vector<Transform> transforms;
  uint32_t xsize = width;
  unsigned seen = 0;
  while (br_.read(1)) {
    Transform t;
    t.type = static_cast<int>(br_.read(2));
    // Each of the four types may occur once, which also limits this loop to four rounds.
    if (seen & (1u << t.type)) return invalid("a transform is used twice");
    seen |= 1u << t.type;
    FG_TRY(read_transform(xsize, height, t));
    if (br_.overrun()) return invalid("the lossless data ends early");
    transforms.push_back(std::move(t));
  }
  std::vector<uint32_t> px;
  FG_TRY(entropy_image(xsize, height, true, px));
  // The last transform read is undone first, since each one describes the picture as left by those
  // read before it. Each uses its own recorded width.
  for (auto t = transforms.rbegin(); t != transforms.rend(); ++t) {
    switch (t->type) {
      case 0:
        undo_predictor(t->data, t->bits, t->xsize, height, px);
        break;
      case 1:
        undo_colour(t->data, t->bits, t->xsize, height, px);
        break;
      case 2:
        undo_subtract_green(px);
        break;
      default:
        px = undo_colour_indexing(t->data, t->bits, t->xsize, height, px);
        break;
    }
  }
  return px;
}

// The caller must make sure that four bytes are present at `at`.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

Checked<ImageSize> vp8l_size(std::string_view chunk) {
  if (chunk.size() < 5 || static_cast<unsigned char>(chunk[0]) != 0x2F)
    return invalid("the lossless header is missing");
  // The four bytes after the signature hold width and height, each less one, in 14 bits, so sizes
  // run from 1 to 16384. The top three bits are the version and must be 0.
  uint32_t bits = le32(chunk, 1);
  if (bits >> 29 != 0) return invalid("unknown lossless version");
  return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
}

Checked<ArgbImage> decode_vp8l(std::string_view chunk) {
  auto size = vp8l_size(chunk);
  if (!size.ok()) return Err(std::move(size).error());
  // Comes before decoding, which allocates a buffer for every pixel.
  FG_TRY(check_image_size(size->width, size->height));
  // Skips the signature byte and the four header bytes read by `vp8l_size`.
  auto px = decode_vp8l_stream(chunk.substr(5), size->width, size->height);
  if (!px.ok()) return Err(std::move(px).error());
  return ArgbImage{size->width, size->height, std::move(*px)};
}

// For data without the five-byte header: the caller supplies the size and does any limit check
// itself.
Checked<std::vector<uint32_t>> decode_vp8l_stream(std::string_view data, uint32_t width,
                                                  uint32_t height) {
  return Vp8lDecoder(data).image_stream(width, height);
}

}  // namespace qm::fileguard
