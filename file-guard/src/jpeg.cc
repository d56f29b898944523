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

}  // namespace

Checked<ImageSize> check_jpeg(std::string_view bytes) {
  if (bytes.size() > 0x7FFFFFFF) return refuse("Invalid JPEG: the file is too large");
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
