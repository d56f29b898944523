/*
 * Reads and writes the variable-length integers and length-prefixed names of the WebAssembly
 * binary format. Reads advance one position and come down to byte or skip, which both refuse once
 * failed_ is set, so a caller may chain them and test the result at the end. The writers append to
 * a string and use the shortest form of each number.
 */
#include "wasm-exec/wasm_binary.h"

namespace qm::wasm {

bool ByteReader::byte(std::uint8_t& out) {
  if (failed_ || pos_ >= bytes_.size()) return fail();
  out = static_cast<std::uint8_t>(bytes_[pos_++]);
  return true;
}

// The format allows at most ceil(bits / 7) bytes and requires the unused high
// bits of the last byte to be zero (or sign copies); anything else is
// malformed, and accepting it would let two readers disagree on the value.
bool ByteReader::leb_unsigned(unsigned bits, std::uint64_t& out) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  // Rounds up: 32 bits take at most 5 bytes, 64 take 10.
  const unsigned max_bytes = (bits + 6) / 7;
  for (unsigned i = 0; i < max_bytes; ++i) {
    std::uint8_t b = 0;
    if (!byte(b)) return false;
    const std::uint64_t low = b & 0x7f;
    if (i == max_bytes - 1) {
      // For 32 bits the fifth byte starts at shift 28 and has 4 bits to give, so its value must be
      // below 16.
      const unsigned used = bits - shift;
      if (used < 7 && (low >> used) != 0) return fail();
      if (b & 0x80) return fail();
    }
    value |= low << shift;
    if (!(b & 0x80)) {
      out = value;
      return true;
    }
    shift += 7;
  }
  return fail();
}

bool ByteReader::leb_signed(unsigned bits, std::int64_t& out) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  const unsigned max_bytes = (bits + 6) / 7;
  for (unsigned i = 0; i < max_bytes; ++i) {
    std::uint8_t b = 0;
    if (!byte(b)) return false;
    const std::uint64_t low = b & 0x7f;
    if (i == max_bytes - 1) {
      if (b & 0x80) return fail();
      const unsigned used = bits - shift;  // value bits in this byte, sign included
      // For 32 bits the last byte 0x78 passes, its sign bit and the three above all being 1, while
      // 0x08 is refused.
      if (used < 7) {
        // The bits above the sign bit must repeat it.
        const std::uint8_t sign = (low >> (used - 1)) & 1;
        const std::uint8_t rest = static_cast<std::uint8_t>(low >> used);
        const std::uint8_t expect = sign ? static_cast<std::uint8_t>(0x7f >> used) : 0;
        if (rest != expect) return fail();
      }
    }
    value |= low << shift;
    shift += 7;
    if (!(b & 0x80)) {
      // Fills the bits above the last group with the sign: the single byte 0x7f becomes -1. After
      // ten bytes shift is 70, and shifting a 64-bit value that far would be undefined.
      if (shift < 64 && (b & 0x40)) value |= ~std::uint64_t{0} << shift;
      out = static_cast<std::int64_t>(value);
      return true;
    }
  }
  return fail();
}

bool ByteReader::u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!leb_unsigned(32, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ByteReader::u64(std::uint64_t& out) { return leb_unsigned(64, out); }

bool ByteReader::s32(std::int32_t& out) {
  std::int64_t v = 0;
  if (!leb_signed(32, v)) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool ByteReader::s33(std::int64_t& out) { return leb_signed(33, out); }
bool ByteReader::s64(std::int64_t& out) { return leb_signed(64, out); }

bool ByteReader::skip(std::size_t n) {
  // Compares with what is left, because pos_ + n could wrap around for a huge n.
  if (failed_ || n > bytes_.size() - pos_) return fail();
  pos_ += n;
  return true;
}

bool ByteReader::bytes(std::size_t n, std::string_view& out) {
  const std::size_t from = pos_;
  if (!skip(n)) return false;
  out = bytes_.substr(from, n);
  return true;
}

bool ByteReader::name(std::string_view& out) {
  std::uint32_t n = 0;
  return u32(n) && bytes(n, out);
}

bool ByteReader::count(std::uint32_t& out, std::size_t min_element_bytes) {
  if (!u32(out)) return false;
  // Refuses a count the remaining bytes can't hold before a caller makes room for it: with 10
  // bytes left and 3 per element, at most 3.
  if (min_element_bytes > 0 && out > remaining() / min_element_bytes) return fail();
  return true;
}

// The loop runs at least once, so 0 still gives a byte. 300 gives 0xAC 0x02.
void write_u64(std::string& out, std::uint64_t value) {
  do {
    std::uint8_t b = value & 0x7f;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (value != 0);
}

void write_u32(std::string& out, std::uint32_t value) { write_u64(out, value); }

void write_s64(std::string& out, std::int64_t value) {
  bool more = true;
  while (more) {
    std::uint8_t b = value & 0x7f;
    value >>= 7;  // arithmetic shift: C++20 defines it for negative values
    const bool sign = b & 0x40;
    // Stops only when the byte's top value bit already shows the sign: 64 needs 0xC0 0x00, since
    // 0x40 alone reads as -64.
    more = !((value == 0 && !sign) || (value == -1 && sign));
    if (more) b |= 0x80;
    out.push_back(static_cast<char>(b));
  }
}

void write_s32(std::string& out, std::int32_t value) { write_s64(out, value); }

void write_name(std::string& out, std::string_view name) {
  write_u32(out, static_cast<std::uint32_t>(name.size()));
  out.append(name);
}

}  // namespace qm::wasm
