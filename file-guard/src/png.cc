// Our own PNG reader: every chunk's CRC is checked, IHDR comes first, the
// IDAT chunks run together and IEND ends the image; the image data is
// inflated with a cap at the exact size the header implies and every row's
// filter is undone, for every bit depth and for Adam7 interlacing.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file-guard/image.h"
#include "file-guard/inflate.h"

namespace qm::fileguard {
namespace {

// Checks a whole PNG held in memory and yields just its width and height; the pixels are rebuilt
// only to prove that they can be. check_png drives the work: read_header takes the signature and
// IHDR, passes and row_bytes turn the header into the exact inflated length, read_chunk steps
// through the rest by moving a shared position, and unfilter restores each pass. The size limits
// must be applied before the image data is gathered and inflated, because that length becomes the
// inflate cap.
Err<Refusal> invalid(std::string cause) { return refuse("Invalid PNG", std::move(cause)); }

// Each byte goes through unsigned char first, since a plain char of 0x80 or more may be negative
// and would spill ones over the higher bytes. The caller must know that four bytes exist at `at`.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

struct Header {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, color = 0, interlace = 0;
  uint32_t channels = 0;
};

// Both views point into the input buffer, so a Chunk is usable only while that buffer lives.
struct Chunk {
  std::string_view type;
  std::string_view data;
};

// Reads the chunk at `pos`, checking its bounds and CRC.
Checked<Chunk> read_chunk(std::string_view b, size_t& pos) {
  // Twelve bytes is the smallest chunk: length, type and CRC, four bytes each, around empty data.
  if (b.size() - pos < 12) return invalid("the file ends inside a chunk");
  uint32_t length = be32(b, pos);
  // The length is compared with the space left instead of being added to `pos`, so a huge value
  // cannot wrap; the check above keeps the subtraction from going below zero.
  if (length > 0x7FFFFFFF || b.size() - pos - 12 < length)
    return invalid("the file ends inside a chunk");
  std::string_view type = b.substr(pos + 4, 4);
  std::string_view data = b.substr(pos + 8, length);
  uint32_t stored = be32(b, pos + 8 + length);
  // The CRC covers the type and the data but not the length field.
  if (crc32(b.substr(pos + 4, 4 + length)) != stored)
    return invalid("a chunk's CRC does not match");
  pos += 12 + length;
  return Chunk{type, data};
}

Checked<Header> read_header(std::string_view b, size_t& pos) {
  if (b.size() < 8 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1A\n", 8))
    return invalid("no PNG signature");
  pos = 8;
  auto chunk = read_chunk(b, pos);
  if (!chunk.ok()) return Err(std::move(chunk).error());
  // The size test also keeps the reads of bytes 8 to 12 below in range.
  if (chunk->type != "IHDR" || chunk->data.size() != 13)
    return invalid("the first chunk is not IHDR");
  Header h;
  h.width = be32(chunk->data, 0);
  h.height = be32(chunk->data, 4);
  h.depth = static_cast<uint8_t>(chunk->data[8]);
  h.color = static_cast<uint8_t>(chunk->data[9]);
  h.interlace = static_cast<uint8_t>(chunk->data[12]);
  if (chunk->data[10] != 0 || chunk->data[11] != 0 || h.interlace > 1)
    return invalid("unknown compression, filter or interlace method");
  // Stays false for an undefined colour type, so one test after the switch rejects both a bad type
  // and a bad depth.
  bool ok_depth = false;
  switch (h.color) {
    case 0:
      h.channels = 1;
      ok_depth = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8 || h.depth == 16;
      break;
    case 2:
      h.channels = 3;
      ok_depth = h.depth == 8 || h.depth == 16;
      break;
    case 3:
      h.channels = 1;
      ok_depth = h.depth == 1 || h.depth == 2 || h.depth == 4 || h.depth == 8;
      break;
    case 4:
      h.channels = 2;
      ok_depth = h.depth == 8 || h.depth == 16;
      break;
    case 6:
      h.channels = 4;
      ok_depth = h.depth == 8 || h.depth == 16;
      break;
    default:
      break;
  }
  if (!ok_depth) return invalid("an invalid colour type and bit depth");
  return h;
}

struct Pass {
  uint64_t width, height;
};

// Without interlacing there is one pass of full size; with Adam7 there are seven, some perhaps
// empty. A 5x5 image starts with passes of 1x1, 1x1 and 2x1: the third begins at row 4 and steps 4
// across, giving (5 + 3) / 4 = 2 columns.
std::vector<Pass> passes(const Header& h) {
  if (!h.interlace) return {{h.width, h.height}};
  static constexpr int kStartX[7] = {0, 4, 0, 2, 0, 1, 0}, kStartY[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr int kStepX[7] = {8, 8, 4, 4, 2, 2, 1}, kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
  std::vector<Pass> out;
  for (int i = 0; i < 7; ++i) {
    // The comparison guards the unsigned subtraction: an image 1 pixel wide has nothing in the
    // second pass, which starts at column 4.
    uint64_t w = h.width > static_cast<uint32_t>(kStartX[i])
                     ? (h.width - kStartX[i] + kStepX[i] - 1) / kStepX[i]
                     : 0;
    uint64_t ht = h.height > static_cast<uint32_t>(kStartY[i])
                      ? (h.height - kStartY[i] + kStepY[i] - 1) / kStepY[i]
                      : 0;
    out.push_back({w, ht});
  }
  return out;
}

uint64_t row_bytes(const Header& h, uint64_t width) {
  // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
  return (width * h.channels * h.depth + 7) / 8;
}

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  // The order of the ties, left, then up, then corner, is fixed by PNG; another order would
  // restore wrong bytes. With a = 10, b = 20, c = 10, p is 20 and b wins at distance 0.
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the row filters of one pass in place.
CheckStatus unfilter(unsigned char* data, uint64_t rows, uint64_t stride, uint32_t bpp) {
  // Null for the first row of each pass, where the row above counts as zeros.
  unsigned char* prev = nullptr;
  for (uint64_t y = 0; y < rows; ++y) {
    unsigned char filter = data[0];
    unsigned char* row = data + 1;
    switch (filter) {
      case 0:
        break;
      case 1:
        // The first pixel has no left neighbour, so it stays as it is. Going left to right
        // matters, because row[i - bpp] must already be restored; sums wrap modulo 256, so 200 +
        // 100 gives 44.
        for (uint64_t i = bpp; i < stride; ++i)
          row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
        break;
      case 2:
        if (prev) {
          for (uint64_t i = 0; i < stride; ++i)
            row[i] = static_cast<unsigned char>(row[i] + prev[i]);
        }
        break;
      case 3:
        for (uint64_t i = 0; i < stride; ++i) {
          int left = i >= bpp ? row[i - bpp] : 0;
          int up = prev ? prev[i] : 0;
          row[i] = static_cast<unsigned char>(row[i] + ((left + up) >> 1));
        }
        break;
      case 4:
        for (uint64_t i = 0; i < stride; ++i) {
          int left = i >= bpp ? row[i - bpp] : 0;
          int up = prev ? prev[i] : 0;
          int corner = (prev && i >= bpp) ? prev[i - bpp] : 0;
          row[i] = static_cast<unsigned char>(row[i] + paeth(left, up, corner));
        }
        break;
      default:
        return invalid("an unknown row filter");
    }
    prev = row;
    data += stride + 1;
  }
  return {};
}

}  // namespace

CheckStatus check_image_size(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return refuse("the image has no pixels");
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    return refuse("the image is " + std::to_string(width) + "\xC3\x97" + std::to_string(height) +
                  " pixels, larger than Quenmoor accepts");
  }
  return {};
}

Checked<ImageSize> check_png(std::string_view b) {
  size_t pos = 0;
  auto header = read_header(b, pos);
  if (!header.ok()) return Err(std::move(header).error());
  const Header& h = *header;
  FG_TRY(check_image_size(h.width, h.height));
  std::vector<Pass> image_passes = passes(h);
  uint64_t filtered = 0;
  for (const Pass& p : image_passes) {
    // An empty pass has no filter bytes either. The unfilter loop at the end must skip the same
    // passes, or its offsets would drift.
    if (p.width && p.height) filtered += p.height * (1 + row_bytes(h, p.width));
  }
  if (filtered > kPngMemoryLimit) return refuse("the PNG is too large to decode");

  std::string compressed;
  bool seen_palette = false, seen_data = false, data_ended = false, seen_end = false;
  // A file without IEND ends in a refusal from read_chunk once the bytes run out.
  while (!seen_end) {
    auto chunk = read_chunk(b, pos);
    if (!chunk.ok()) return Err(std::move(chunk).error());
    std::string_view type = chunk->type;
    if (type == "IDAT") {
      if (data_ended) return invalid("the IDAT chunks are not contiguous");
      seen_data = true;
      if (compressed.size() + chunk->data.size() > kPngMemoryLimit)
        return refuse("the PNG is too large to decode");
      compressed.append(chunk->data);
      continue;
    }
    // Any other chunk after the first IDAT closes the run, so a later IDAT is refused.
    if (seen_data) data_ended = true;
    if (type == "IEND") {
      seen_end = true;
    } else if (type == "PLTE") {
      if (seen_data || seen_palette || chunk->data.empty() || chunk->data.size() % 3 != 0)
        return invalid("a misplaced or malformed PLTE chunk");
      seen_palette = true;
    } else if (type == "IHDR") {
      return invalid("a second IHDR chunk");
    } else if (type[0] >= 'A' && type[0] <= 'Z') {
      return invalid("an unknown critical chunk");
    }
  }
  if (!seen_data) return invalid("no image data");
  if (h.color == 3 && !seen_palette) return invalid("a palette image without a palette");
  // The zlib wrapper around the deflate stream.
  if (compressed.size() < 2) return invalid("the image data is cut short");
  unsigned cmf = static_cast<unsigned char>(compressed[0]),
           flg = static_cast<unsigned char>(compressed[1]);
  // Requires deflate, a window of at most 32 KB, a header divisible by 31 and no preset
  // dictionary. For example, 0x78 0x9C is 30876 = 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
    return invalid("the image data is not a zlib stream");
  }
  std::string pixels;
  InflateStatus status =
      inflate_raw(std::string_view(compressed).substr(2), filtered, pixels, filtered);
  compressed.clear();
  compressed.shrink_to_fit();
  if (status == InflateStatus::too_long) return invalid("too much image data");
  if (status != InflateStatus::ok) return invalid("the image data is corrupt or cut short");
  // The exact length is what lets unfilter walk the buffer without bounds checks of its own.
  if (pixels.size() != filtered) return invalid("not enough image data");
  // Distance in bytes to the matching byte on the left: 6 for 16-bit RGB, and 1 when a pixel is
  // smaller than a byte.
  uint32_t bpp = std::max<uint32_t>(1, h.channels * h.depth / 8);
  auto* data = reinterpret_cast<unsigned char*>(pixels.data());
  for (const Pass& p : image_passes) {
    if (!p.width || !p.height) continue;
    uint64_t stride = row_bytes(h, p.width);
    FG_TRY(unfilter(data, p.height, stride, bpp));
    data += p.height * (stride + 1);
  }
  return ImageSize{h.width, h.height};
}

}  // namespace qm::fileguard
