// A table-driven raw deflate decoder. Codes of up to kFastBits bits are
// decoded with one table look-up; longer ones walk the canonical code counts.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "file-guard/inflate.h"

namespace qm::fileguard {
namespace {

constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;

struct Huffman {
  // Fast entry: symbol << 4 | length, or 0 when the code is longer.
  uint16_t fast[1 << kFastBits];
  uint16_t count[kMaxBits + 1];
  uint16_t symbol[288];
};

// Eight input bytes, the first lowest: one load on the little-endian
// machines both builds run on.
uint64_t load_le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The bits of the input, least significant first. The buffer holds `bits_`
// unread bits at its bottom; any bits above them are input bytes not yet
// counted as taken.
class BitReader {
 public:
  explicit BitReader(std::string_view in) : in_(in) {}

  // Tops the buffer up to 57 bits or more, a byte at a time as far as the
  // state goes: the same bytes are taken as by a byte loop, so where the
  // reader stands never depends on how it was filled. Away from the end one
  // eight-byte load does it; the bytes it puts above the taken ones are the
  // very bytes the next fill puts there, so they are left in place.
  void refill() {
    if (bits_ > 56) return;
    if (pos_ <= in_.size() && in_.size() - pos_ >= 8) {
      buf_ |= load_le64(in_.data() + pos_) << bits_;
      const int taken = (64 - bits_) >> 3;
      pos_ += static_cast<size_t>(taken);
      bits_ += taken * 8;
      return;
    }
    while (bits_ <= 56) {
      uint64_t byte = 0;
      if (pos_ < in_.size()) {
        byte = static_cast<unsigned char>(in_[pos_]);
      } else {
        ++overrun_;
      }
      ++pos_;
      buf_ |= byte << bits_;
      bits_ += 8;
    }
  }
  uint32_t peek(int n) const { return static_cast<uint32_t>(buf_ & ((uint64_t(1) << n) - 1)); }
  void drop(int n) {
    buf_ >>= n;
    bits_ -= n;
  }
  uint32_t take(int n) {
    if (bits_ < n) refill();
    uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // True once more bits were used than the input holds.
  bool exhausted() const { return overrun_ * 8 > static_cast<size_t>(bits_); }

  // Drops the bits up to the next byte boundary and hands the unread bytes
  // back to the input, for a stored block.
  void align_to_byte() {
    drop(bits_ % 8);
    pos_ -= bits_ / 8;
    overrun_ = pos_ > in_.size() ? pos_ - in_.size() : 0;
    buf_ = 0;
    bits_ = 0;
  }
  size_t byte_pos() const { return pos_; }
  void skip_bytes(size_t n) { pos_ += n; }
  std::string_view input() const { return in_; }
  int bits() const { return bits_; }
  size_t overrun() const { return overrun_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  uint64_t buf_ = 0;
  int bits_ = 0;
  size_t overrun_ = 0;
};

uint32_t reverse_bits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds the tables from code lengths. Incomplete codes are allowed only as
// deflate allows them (a single code of length 1); over-subscribed sets fail.
bool build(Huffman& h, const uint8_t* lengths, int n) {
  std::memset(h.count, 0, sizeof h.count);
  std::memset(h.fast, 0, sizeof h.fast);
  for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
  h.count[0] = 0;
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  uint16_t offs[kMaxBits + 2];
  offs[1] = 0;
  for (int len = 1; len <= kMaxBits; ++len)
    offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
  for (int s = 0; s < n; ++s) {
    if (lengths[s]) h.symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  // Canonical codes, filled into the fast table bit-reversed.
  uint32_t code = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    for (int i = 0; i < h.count[len]; ++i, ++index, ++code) {
      if (len > kFastBits) continue;
      uint32_t rev = reverse_bits(code, len);
      uint16_t entry = static_cast<uint16_t>(h.symbol[index] << 4 | len);
      for (uint32_t fill = rev; fill < (1u << kFastBits); fill += 1u << len) h.fast[fill] = entry;
    }
    code <<= 1;
  }
  return true;
}

// A code longer than the fast table's, from the next kMaxBits bits: its
// symbol << 4 | its length, or -1 for a code that is not in the table.
__attribute__((noinline)) int decode_long(uint32_t next, const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code |= static_cast<int>(next & 1);
    next >>= 1;
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)] << 4 | len;
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

// A symbol, or -1 for a code that is not in the table. The buffer holds at
// least kMaxBits bits once filled (past the input's end it reads zeros), so
// a code of any length is read from one look at it.
inline int decode(BitReader& br, const Huffman& h) {
  if (br.bits() < kMaxBits) br.refill();
  uint16_t entry = h.fast[br.peek(kFastBits)];
  if (entry) {
    br.drop(entry & 0xF);
    return entry >> 4;
  }
  const int found = decode_long(br.peek(kMaxBits), h);
  if (found < 0) return -1;
  br.drop(found & 0xF);
  return found >> 4;
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class Inflater {
 public:
  Inflater(std::string_view in, size_t cap, size_t expected, std::string& out)
      : br_(in), cap_(cap), out_(&out) {
    // A caller that knows the size (a ZIP entry's record) gets it at once;
    // otherwise the output starts near a typical ratio and grows as it
    // fills. Sizing it to the cap would zero-fill the whole cap (64 MiB for
    // every PDF stream) for outputs that are mostly far smaller.
    const size_t guess =
        cap <= kFirstRoom || in.size() > (cap - kFirstRoom) / 4 ? cap : kFirstRoom + in.size() * 4;
    room_ = std::min(cap, expected > 0 ? expected : guess);
  }
  // Into the caller's `size` bytes, which are both the room and the cap:
  // nothing is zero-filled first and nothing ever grows.
  Inflater(std::string_view in, char* out, size_t size)
      : br_(in), cap_(size), out_(nullptr), data_(out), room_(size) {}

  InflateStatus run() {
    if (out_) {
      out_->clear();
      out_->resize(room_);
      data_ = out_->data();
    }
    InflateStatus status = blocks();
    if (out_) out_->resize(size_);
    if (status == InflateStatus::ok && br_.exhausted()) status = InflateStatus::malformed;
    return status;
  }
  size_t size() const { return size_; }

 private:
  InflateStatus blocks() {
    bool last = false;
    while (!last) {
      last = br_.take(1) != 0;
      uint32_t type = br_.take(2);
      InflateStatus status;
      if (type == 0) {
        status = stored();
      } else if (type == 1) {
        status = fixed();
      } else if (type == 2) {
        status = dynamic();
      } else {
        return InflateStatus::malformed;
      }
      if (status != InflateStatus::ok) return status;
      if (br_.exhausted()) return InflateStatus::malformed;
    }
    return InflateStatus::ok;
  }

  static constexpr size_t kFirstRoom = 64 * 1024;

  // Room for `n` more bytes after the first `size`, growing the output (at
  // least doubling it) up to the cap; false when `n` more would pass the cap.
  // A caller's buffer has its room at the cap already, so it never grows.
  bool make_room(size_t size, size_t n) {
    if (room_ - size >= n) return true;
    if (cap_ - size < n) return false;
    const size_t doubled = room_ > cap_ / 2 ? cap_ : std::max<size_t>(room_ * 2, kFirstRoom);
    room_ = std::min(cap_, std::max(doubled, size + n));
    out_->resize(room_);
    data_ = out_->data();
    return true;
  }

  InflateStatus stored() {
    br_.align_to_byte();
    std::string_view in = br_.input();
    size_t pos = br_.byte_pos();
    if (pos > in.size() || in.size() - pos < 4) return InflateStatus::malformed;
    auto b = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i]));
    };
    uint32_t len = b(0) | b(1) << 8;
    uint32_t nlen = b(2) | b(3) << 8;
    if ((len ^ 0xFFFF) != nlen) return InflateStatus::malformed;
    pos += 4;
    if (in.size() - pos < len) return InflateStatus::malformed;
    if (!make_room(size_, len)) return InflateStatus::too_long;
    std::memcpy(data_ + size_, in.data() + pos, len);
    size_ += len;
    br_.skip_bytes(4 + len);
    return InflateStatus::ok;
  }

  InflateStatus fixed() {
    if (!fixed_built_) {
      uint8_t lengths[288 + 30];
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      build(fixed_lit_, lengths, 288);
      for (int d = 0; d < 30; ++d) lengths[d] = 5;
      build(fixed_dist_, lengths, 30);
      fixed_built_ = true;
    }
    return codes(fixed_lit_, fixed_dist_);
  }

  InflateStatus dynamic() {
    int nlen = static_cast<int>(br_.take(5)) + 257;
    int ndist = static_cast<int>(br_.take(5)) + 1;
    int ncode = static_cast<int>(br_.take(4)) + 4;
    if (nlen > 286 || ndist > 30) return InflateStatus::malformed;
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<uint8_t>(br_.take(3));
    Huffman& lencode = lit_;
    if (!build(lencode, lengths, 19)) return InflateStatus::malformed;
    int index = 0;
    while (index < nlen + ndist) {
      int sym = decode(br_, lencode);
      if (sym < 0) return InflateStatus::malformed;
      if (sym < 16) {
        lengths[index++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t value = 0;
      int repeat;
      if (sym == 16) {
        if (index == 0) return InflateStatus::malformed;
        value = lengths[index - 1];
        repeat = 3 + static_cast<int>(br_.take(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(br_.take(3));
      } else {
        repeat = 11 + static_cast<int>(br_.take(7));
      }
      if (index + repeat > nlen + ndist) return InflateStatus::malformed;
      while (repeat--) lengths[index++] = value;
      if (br_.exhausted()) return InflateStatus::malformed;
    }
    if (lengths[256] == 0) return InflateStatus::malformed;
    if (!build(lit_, lengths, nlen)) return InflateStatus::malformed;
    if (!build(dist_, lengths + nlen, ndist)) return InflateStatus::malformed;
    return codes(lit_, dist_);
  }

  // The symbols of one block. The reader and the output's size, room and
  // bytes are worked on in locals, which the stores of output bytes cannot
  // alias, and written back whenever the loop leaves.
  InflateStatus codes(const Huffman& lit, const Huffman& dist) {
    BitReader br = br_;
    size_t size = size_, room = room_;
    char* data = data_;
    auto leave = [&](InflateStatus status) {
      br_ = br;
      size_ = size;
      return status;
    };
    // Room for `n` more, or false: the output is full at the cap. A stream
    // cut short reads as zero bits, which can decode as output; it is then
    // malformed, not too long.
    auto grow = [&](size_t n) {
      if (!make_room(size, n)) return false;
      room = room_;
      data = data_;
      return true;
    };
    auto past_cap = [&] {
      return leave(br.exhausted() ? InflateStatus::malformed : InflateStatus::too_long);
    };
    for (;;) {
      int sym = decode(br, lit);
      if (sym < 0) return leave(InflateStatus::malformed);
      if (sym < 256) {
        if (size == room && !grow(1)) return past_cap();
        if (br.overrun() > 16) return leave(InflateStatus::malformed);
        data[size++] = static_cast<char>(sym);
        continue;
      }
      if (sym == 256) return leave(InflateStatus::ok);
      sym -= 257;
      if (sym >= 29) return leave(InflateStatus::malformed);
      if (br.bits() < 32) br.refill();
      size_t len = kLengthBase[sym] + br.take(kLengthExtra[sym]);
      int dsym = decode(br, dist);
      if (dsym < 0 || dsym >= 30) return leave(InflateStatus::malformed);
      size_t d = kDistBase[dsym] + br.take(kDistExtra[dsym]);
      if (d > size) return leave(InflateStatus::malformed);
      if (br.overrun() > 16) return leave(InflateStatus::malformed);
      if (room - size < len && !grow(len)) return past_cap();
      char* dst = data + size;
      const char* src = dst - d;
#ifdef __wasm__
      if (d >= 16 && room - size >= len + 15) {
        // In the checker module the library's copy is a call out of the
        // guest's code, which costs more than a match of a few dozen bytes:
        // a match goes 16 bytes at a time inline instead, and one of up to
        // 32 bytes (most of a text's) in two steps without a loop, whose
        // header would pay a fuel charge for each step. The last step may
        // write up to 15 bytes past the match (31 for the two steps), inside
        // the room, where the next symbols write. A source 16 or more bytes
        // back never overlaps the step's 16 bytes, so an overlapping match
        // reads the bytes it has just written, as it must.
        if (len <= 32 && room - size >= 32) {
          std::memcpy(dst, src, 16);
          std::memcpy(dst + 16, src + 16, 16);
        } else {
          for (size_t i = 0; i < len; i += 16) std::memcpy(dst + i, src + i, 16);
        }
        size += len;
        continue;
      }
#endif
      if (d >= len) {
        std::memcpy(dst, src, len);
      } else {
        for (size_t i = 0; i < len; ++i) dst[i] = src[i];
      }
      size += len;
    }
  }

  BitReader br_;
  size_t cap_;
  std::string* out_;      // null when writing into the caller's buffer
  char* data_ = nullptr;  // the output's bytes: room_ of them, size_ written
  size_t room_ = 0;
  size_t size_ = 0;
  Huffman lit_{}, dist_{};
  Huffman fixed_lit_{}, fixed_dist_{};
  bool fixed_built_ = false;
};

}  // namespace

InflateStatus inflate_raw(std::string_view in, size_t cap, std::string& out, size_t expected) {
  auto inflater = std::make_unique<Inflater>(in, cap, expected, out);
  return inflater->run();
}

InflateStatus inflate_raw_into(std::string_view in, char* out, size_t size, size_t& written) {
  auto inflater = std::make_unique<Inflater>(in, out, size);
  const InflateStatus status = inflater->run();
  written = inflater->size();
  return status;
}

}  // namespace qm::fileguard
