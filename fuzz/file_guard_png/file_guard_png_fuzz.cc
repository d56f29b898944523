// Images come from outside: the PNG and JPEG checks must never crash, and an
// accepted image keeps the size limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::fileguard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto result : {check_png(bytes), check_jpeg(bytes)}) {
    if (result.ok() &&
        (result->width == 0 || result->width > kMaxImageSide || result->height > kMaxImageSide)) {
      __builtin_trap();
    }
  }
  return 0;
}
