// Our own WebP reader for pictures from outside: the RIFF container (simple
// lossy and lossless files, and the extended form with alpha and
// animation), the lossless (VP8L) and lossy (VP8 key frame) codecs and the
// alpha channel. Every length is checked against the data, and the image
// size limits are applied to the sides read from the headers before any
// pixel buffer is allocated. Pure and without state, like the checks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "file-guard/image.h"

namespace qm::fileguard {

// The picture as 8-bit RGBA; for an animation, its first frame drawn on the
// transparent canvas. Refuses "Invalid WebP" with the reason as the cause, or
// with the image size sentences.
Checked<DecodedImage> decode_webp(std::string_view bytes);

// The codecs beneath the container, over one chunk's payload each.

// A VP8L bitstream with its header: pixels as 0xAARRGGBB, row by row.
struct ArgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> argb;
};
Checked<ArgbImage> decode_vp8l(std::string_view chunk);
// The header's sides alone (no pixel is decoded).
Checked<ImageSize> vp8l_size(std::string_view chunk);

// A VP8L image stream without the header, of the given sides (the
// compressed form of an ALPH chunk).
Checked<std::vector<uint32_t>> decode_vp8l_stream(std::string_view data, uint32_t width,
                                                  uint32_t height);

// A VP8 key frame: its sides from the frame header, and the picture as
// opaque RGBA.
Checked<ImageSize> vp8_size(std::string_view chunk);
Checked<DecodedImage> decode_vp8(std::string_view chunk);

// Fills the alpha of a lossy picture from an ALPH chunk's payload.
CheckStatus apply_alpha(std::string_view alph, DecodedImage& picture);

}  // namespace qm::fileguard
