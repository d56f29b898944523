// Hostile JPEGs, small enough to build in a test: each one a file that the
// decoder takes for a picture or trusts past its own tables.
#pragma once

#include <string>

namespace qm::fileguard::testing {

// `jpeg` with a Huffman table segment after its SOI declaring, for a DC and
// an AC table, 255 codes of each length from 9 to 16 bits: 2040 codes each,
// a complete set of code lengths, where the decoder keeps room for 256.
inline std::string jpeg_with_overflowing_huffman_table(const std::string& jpeg) {
  std::string tables;
  for (char table_class : {'\x00', '\x10'}) {
    tables += table_class;
    for (int bits = 1; bits <= 16; ++bits) tables += static_cast<char>(bits >= 9 ? 255 : 0);
    for (int i = 0; i < 8 * 255; ++i) tables += static_cast<char>(i % 12);
  }
  const size_t length = tables.size() + 2;
  std::string segment("\xFF\xC4", 2);
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + tables + jpeg.substr(2);
}

// SOI, a baseline frame header of 20000 x 2500 pixels in three components,
// and EOI: 23 bytes, with no scan of image data at all.
inline std::string jpeg_header_only() {
  return std::string(
      "\xFF\xD8"
      "\xFF\xC0\x00\x11\x08\x09\xC4\x4E\x20\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00"
      "\xFF\xD9",
      23);
}

}  // namespace qm::fileguard::testing
