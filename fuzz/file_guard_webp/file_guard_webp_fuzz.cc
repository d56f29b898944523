// WebP pictures come from outside: our decoder must never crash, and a
// picture it accepts keeps the size limits and has every pixel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/webp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::fileguard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_webp(bytes);
  if (decoded.ok() &&
      (decoded->width == 0 || decoded->width > kMaxImageSide || decoded->height == 0 ||
       decoded->height > kMaxImageSide ||
       decoded->rgba.size() != static_cast<size_t>(decoded->width) * decoded->height * 4)) {
    __builtin_trap();
  }
  return 0;
}
