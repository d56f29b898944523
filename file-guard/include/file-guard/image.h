// The image checks: a PNG or JPEG is accepted only when it decodes
// completely within fixed size limits. Both decode the whole image once and
// drop the pixels; the caller keeps the width and height.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "file-guard/refusal.h"

namespace qm::fileguard {

inline constexpr uint32_t kMaxImageSide = 20'000;
inline constexpr uint64_t kMaxImagePixels = 50'000'000;
inline constexpr uint64_t kPngMemoryLimit = 268'435'456;

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

Checked<ImageSize> check_png(std::string_view bytes);
Checked<ImageSize> check_jpeg(std::string_view bytes);

struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// PNG, JPEG or GIF (its first frame) as 8-bit RGBA, within the size limits.
// WebP is not read here: it has a decoder of its own beside this one,
// `decode_webp` (webp.h), which answers the same way.
Checked<DecodedImage> decode_rgba(std::string_view bytes);

// "the image has no pixels" or the too-large sentence, or nothing.
CheckStatus check_image_size(uint64_t width, uint64_t height);

}  // namespace qm::fileguard
