// The checker's answers are written by code that has just read an outside
// file: the readers must never crash, and what they accept keeps the bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-guard/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::fileguard;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto report = read_file_check_answer(answer, DocKind::pdf, 1234);
  if (report.ok() && (report->bytes != 1234 || report->kind != DocKind::pdf)) __builtin_trap();
  auto image = read_prepared_image(answer);
  if (image.ok() && (image->model.width > kMaxModelImageSide ||
                     image->thumbnail.data.size() > kMaxEncodedImageBytes)) {
    __builtin_trap();
  }
  return 0;
}
