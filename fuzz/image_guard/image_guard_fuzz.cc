// Image bytes come from the project and from mail: preparing them must never
// crash, a prepared image must keep the guard's bounds, and the checker's
// answer for it must read back on the host as the same image.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/answers.h"
#include "file-guard/prepare_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::fileguard;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto prepared = prepare_image(bytes);
  auto read = read_prepared_image(write_image_verdict(prepared));
  if (prepared.ok() != read.ok()) __builtin_trap();
  if (prepared.ok() && (read->model.data != prepared->model.data ||
                        read->thumbnail.data != prepared->thumbnail.data ||
                        read->kind != prepared->kind || read->width != prepared->width))
    __builtin_trap();
  if (!prepared.ok() && read.error().sentence.empty() != prepared.error().sentence.empty())
    __builtin_trap();
  (void)is_heif_image(bytes);
  return 0;
}
