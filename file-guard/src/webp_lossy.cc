// The lossy WebP codec (a VP8 key frame).
#include <string>

#include "file-guard/webp.h"

namespace qm::fileguard {
namespace {

Err<Refusal> invalid(std::string cause) { return refuse("Invalid WebP", std::move(cause)); }

}  // namespace

Checked<ImageSize> vp8_size(std::string_view chunk) {
  if (chunk.size() < 10) return invalid("the lossy frame header is cut short");
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(chunk[i])); };
  if (byte(0) & 1) return invalid("the lossy picture is not a key frame");
  if (byte(3) != 0x9D || byte(4) != 0x01 || byte(5) != 0x2A)
    return invalid("the lossy frame has no start code");
  return ImageSize{(byte(6) | byte(7) << 8) & 0x3FFF, (byte(8) | byte(9) << 8) & 0x3FFF};
}

Checked<DecodedImage> decode_vp8(std::string_view chunk) {
  auto size = vp8_size(chunk);
  if (!size.ok()) return Err(std::move(size).error());
  FG_TRY(check_image_size(size->width, size->height));
  return refuse("lossy WebP pictures are not supported yet");
}

CheckStatus apply_alpha(std::string_view, DecodedImage&) {
  return refuse("lossy WebP pictures are not supported yet");
}

}  // namespace qm::fileguard
