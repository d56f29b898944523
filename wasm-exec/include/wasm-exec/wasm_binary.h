// Byte-level reading and writing of the WebAssembly binary format: LEB128
// integers, length-prefixed names and vectors. The reader never reads past
// the end of its input and never throws: every read reports failure through
// its result and leaves the reader in a failed state that later reads keep.
// Both are plain values, owned by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::wasm {

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }
  bool at_end() const { return pos_ >= bytes_.size(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return failed_ ? 0 : bytes_.size() - pos_; }
  // The bytes from `from` up to the current position.
  std::string_view span_from(std::size_t from) const { return bytes_.substr(from, pos_ - from); }

  bool byte(std::uint8_t& out);
  // The next byte without consuming it; false at the end.
  bool peek(std::uint8_t& out) const {
    if (failed_ || pos_ >= bytes_.size()) return false;
    out = static_cast<std::uint8_t>(bytes_[pos_]);
    return true;
  }
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool s32(std::int32_t& out);
  bool s33(std::int64_t& out);
  bool s64(std::int64_t& out);
  bool skip(std::size_t n);
  bool bytes(std::size_t n, std::string_view& out);
  // A u32 length then that many bytes.
  bool name(std::string_view& out);
  // A u32 element count, refused when it could not fit in what is left even
  // at `min_element_bytes` per element, so a hostile count allocates nothing.
  bool count(std::uint32_t& out, std::size_t min_element_bytes = 1);

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool leb_unsigned(unsigned bits, std::uint64_t& out);
  bool leb_signed(unsigned bits, std::int64_t& out);

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

void write_u32(std::string& out, std::uint32_t value);
void write_u64(std::string& out, std::uint64_t value);
void write_s32(std::string& out, std::int32_t value);
void write_s64(std::string& out, std::int64_t value);
void write_name(std::string& out, std::string_view name);

}  // namespace qm::wasm
