// Raw deflate decoding (RFC 1951, no zlib or gzip wrapper) that never writes
// more than a given number of bytes, and the standard ZIP CRC-32. Our own so
// that the guest build, which has no zlib, decodes exactly as the native one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::fileguard {

enum class InflateStatus {
  ok,         // the final block ended; `out` holds the output
  malformed,  // the stream is not deflate, or is cut short
  too_long,   // the stream would produce more than `cap` bytes
};

// Decodes `in` into `out` (replacing its contents). Bytes after the final
// block are ignored. `expected`, when known (a ZIP entry's recorded size),
// is the output's first size; otherwise it grows as it fills, so a large
// cap costs nothing until output reaches it.
InflateStatus inflate_raw(std::string_view in, size_t cap, std::string& out, size_t expected = 0);

// The same decoding into the caller's `size` bytes, `size` being the cap:
// for outputs whose size is known (a ZIP entry's record), so that they are
// not zero-filled before they are written. `written` is how many bytes it
// wrote.
InflateStatus inflate_raw_into(std::string_view in, char* out, size_t size, size_t& written);

uint32_t crc32(std::string_view bytes, uint32_t crc = 0);

}  // namespace qm::fileguard
