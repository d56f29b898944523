// Image bytes come from the project and from mail: decoding them must never
// crash, and a prepared image must keep the guard's bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/image_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto prepared = qm::tools::native_image_guard()->prepare_image(bytes);
  if (prepared && !qm::tools::verify_prepared_image(*prepared).ok()) __builtin_trap();
  (void)qm::tools::is_heic(bytes);
  return 0;
}
