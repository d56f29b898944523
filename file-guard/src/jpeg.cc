// JPEG decoding through stb_image, built here with the largest width and
// height set to our limit so that the decoder itself refuses larger headers.
#include <cstdlib>
#include <string>

#include "file-guard/image.h"

#define STBI_MAX_DIMENSIONS 20000
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace qm::fileguard {
namespace {

std::string reason() {
  const char* r = stbi_failure_reason();
  return r ? r : "unknown error";
}

uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 8) |
         static_cast<uint8_t>(b[at + 1]);
}

// A Huffman table segment: each table's 16 code counts and its values must
// lie inside the segment, and no table may declare more codes than a byte
// value can name (the decoder keeps 256 entries per table and fills them
// without looking).
const char* huffman_problem(std::string_view seg) {
  size_t at = 0;
  while (at < seg.size()) {
    if (seg.size() - at < 17) return "a Huffman table is cut short";
    uint8_t q = static_cast<uint8_t>(seg[at]);
    if ((q >> 4) > 1 || (q & 15) > 3) return "a Huffman table has a bad class or number";
    size_t codes = 0;
    for (size_t i = 1; i <= 16; ++i) codes += static_cast<uint8_t>(seg[at + i]);
    if (codes > 256) return "a Huffman table declares more than 256 codes";
    at += 17;
    if (seg.size() - at < codes) return "a Huffman table is cut short";
    at += codes;
  }
  return nullptr;
}

// A frame header: 8 + 3 bytes per component, one to four components, each
// sampled 1 to 4 times across and down in whole fractions of the largest
// factor, with one of the four quantisation tables.
const char* frame_problem(std::string_view seg) {
  if (seg.size() < 6) return "the frame header is cut short";
  size_t components = static_cast<uint8_t>(seg[5]);
  if (components < 1 || components > 4) return "the frame has a bad number of components";
  if (seg.size() != 6 + 3 * components) return "the frame header has a bad length";
  unsigned h_max = 1, v_max = 1;
  for (size_t i = 0; i < components; ++i) {
    uint8_t sampling = static_cast<uint8_t>(seg[7 + 3 * i]);
    unsigned h = sampling >> 4, v = sampling & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) return "a component's sampling is out of range";
    if (static_cast<uint8_t>(seg[8 + 3 * i]) > 3) return "a component has a bad quantisation table";
    h_max = h > h_max ? h : h_max;
    v_max = v > v_max ? v : v_max;
  }
  for (size_t i = 0; i < components; ++i) {
    uint8_t sampling = static_cast<uint8_t>(seg[7 + 3 * i]);
    if (h_max % (sampling >> 4) != 0 || v_max % (sampling & 15) != 0)
      return "a component's sampling is out of range";
  }
  return nullptr;
}

bool is_frame_marker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the markers of a JPEG before the decoder sees it, which trusts the
// counts in its tables and decodes a file with no scan at all as a picture
// of the frame's full size. Linear in the input and reading nothing past
// its end; answers why the file is refused, or null.
const char* jpeg_structure_problem(std::string_view b) {
  if (b.size() < 2 || b[0] != '\xFF' || b[1] != '\xD8') return "the file does not start with SOI";
  size_t at = 2;
  bool frame = false, scan = false;
  while (true) {
    // Bytes between segments are skipped, as decoders do, up to a marker;
    // a run of 0xFF is fill before it.
    while (at < b.size() && b[at] != '\xFF') ++at;
    while (at < b.size() && b[at] == '\xFF') ++at;
    if (at >= b.size()) return "the file ends before its EOI marker";
    uint8_t m = static_cast<uint8_t>(b[at++]);
    if (m == 0xD9) return scan ? nullptr : "the file has no SOS marker";
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD8) return "the file has a second SOI marker";
    if (b.size() - at < 2) return "the file ends before its EOI marker";
    size_t length = be16(b, at);
    if (length < 2) return "a segment has a bad length";
    if (b.size() - at < length) return "a segment runs past the end of the file";
    std::string_view seg = b.substr(at + 2, length - 2);
    at += length;
    if (m == 0xC4) {
      if (const char* p = huffman_problem(seg)) return p;
    } else if (is_frame_marker(m)) {
      if (frame) return "the file has more than one frame header";
      if (const char* p = frame_problem(seg)) return p;
      frame = true;
    } else if (m == 0xDA) {
      if (!frame) return "a scan comes before the frame header";
      size_t components = seg.empty() ? 0 : static_cast<uint8_t>(seg[0]);
      if (components < 1 || components > 4) return "a scan has a bad number of components";
      if (seg.size() != 4 + 2 * components) return "a scan header has a bad length";
      scan = true;
      // The entropy-coded data runs to the next marker other than a
      // stuffed zero or a restart.
      while (at < b.size()) {
        if (b[at] != '\xFF') {
          ++at;
          continue;
        }
        size_t next = at + 1;
        while (next < b.size() && b[next] == '\xFF') ++next;
        if (next >= b.size()) break;
        uint8_t after = static_cast<uint8_t>(b[next]);
        if (after == 0x00 || (after >= 0xD0 && after <= 0xD7)) {
          at = next + 1;
          continue;
        }
        break;
      }
    }
  }
}

}  // namespace

Checked<ImageSize> check_jpeg(std::string_view bytes) {
  if (bytes.size() > 0x7FFFFFFF) return refuse("Invalid JPEG: the file is too large");
  if (const char* problem = jpeg_structure_problem(bytes))
    return refuse(std::string("Invalid JPEG: ") + problem);
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return refuse("Invalid JPEG: " + reason());
  if (w < 0 || h < 0) return refuse("Invalid JPEG");
  FG_TRY(check_image_size(static_cast<uint64_t>(w), static_cast<uint64_t>(h)));
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 0);
  if (!pixels) return refuse("Invalid JPEG: " + reason());
  stbi_image_free(pixels);
  return ImageSize{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

Checked<DecodedImage> decode_rgba(std::string_view bytes) {
  if (bytes.size() > 0x7FFFFFFF) return refuse("the image is too large to decode");
  // The decoder takes anything that starts with SOI for a JPEG.
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8') {
    if (const char* problem = jpeg_structure_problem(bytes))
      return refuse(std::string("the image could not be decoded (") + problem + ")");
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp))
    return refuse("the image could not be decoded (" + reason() + ")");
  FG_TRY(check_image_size(static_cast<uint64_t>(w), static_cast<uint64_t>(h)));
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
  if (!pixels) return refuse("the image could not be decoded (" + reason() + ")");
  DecodedImage image;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  image.rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(pixels);
  return image;
}

}  // namespace qm::fileguard
