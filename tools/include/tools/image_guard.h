// The image service: turns the bytes of one source image into a copy sized
// for the model and a small thumbnail. Its one real implementation hands the
// bytes to the file guard's checker (`wasm::FileGuard::prepare_image`), so a
// hostile picture is decoded in the sandbox, never in this process; the
// guard's answer reader has already held the copies to their bounds.
// Implementations are shared and safe to call from several threads at once;
// a call blocks for the whole check (call it from a blocking worker).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "file-guard/answers.h"
#include "tools/error.h"

namespace qm::wasm {
class FileGuard;
}

namespace qm::tools {

using fileguard::ImageKind;
using fileguard::PreparedImage;
using EncodedImage = fileguard::Encoded;

inline constexpr size_t kMaxGuardImageBytes = 20'971'520;  // input to the guard
inline constexpr uint32_t kMaxModelSide = fileguard::kMaxModelImageSide;
inline constexpr uint32_t kMaxThumbnailSide = fileguard::kMaxThumbnailSide;
inline constexpr size_t kMaxEncodedBytes = fileguard::kMaxEncodedImageBytes;

class ImageGuard {
 public:
  virtual ~ImageGuard() = default;
  // The prepared image, or the guard's refusal. Inputs over 20 MB fail with
  // "the image is larger than the 20 MB limit" before any decoding.
  virtual TResult<PreparedImage> prepare_image(std::string_view bytes) const = 0;
};

// The image service over `guard` (the process's document guard, or a
// separate one for a turn that asks for its own).
std::shared_ptr<const ImageGuard> guarded_image_service(std::shared_ptr<wasm::FileGuard> guard);

}  // namespace qm::tools
