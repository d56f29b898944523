// The image guard: turns the bytes of one source image into a copy sized for
// the model and a small thumbnail, within fixed bounds. The sandbox's file
// guard will answer this interface; until then native_image_guard() does the
// decoding and resizing in process. Implementations are shared and must be
// safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/error.h"

namespace qm::tools {

inline constexpr size_t kMaxGuardImageBytes = 20'971'520;  // input to the guard
inline constexpr uint32_t kMaxModelSide = 1568;
inline constexpr uint32_t kMaxThumbnailSide = 512;
inline constexpr size_t kMaxEncodedBytes = 3'750'000;

enum class ImageKind { png, jpeg, webp, gif };
// "png", "jpeg", "webp" or "gif".
std::string_view image_kind_text(ImageKind kind);

struct EncodedImage {
  std::string media_type;  // "image/png" or "image/jpeg"
  uint32_t width = 0;
  uint32_t height = 0;
  std::string data;
};

struct PreparedImage {
  ImageKind kind = ImageKind::png;  // the source image's kind
  uint32_t width = 0;               // the source image's pixels
  uint32_t height = 0;
  EncodedImage model;
  EncodedImage thumbnail;
};

class ImageGuard {
 public:
  virtual ~ImageGuard() = default;
  // The prepared image, or the guard's refusal. Inputs over 20 MB fail with
  // "the image is larger than the 20 MB limit" before any decoding.
  virtual TResult<PreparedImage> prepare_image(std::string_view bytes) const = 0;
};

// True for an ISO media file of a HEIF brand (an iPhone photo).
bool is_heic(std::string_view bytes);

// Nothing when the answer keeps the bounds (PNG or JPEG by media type and by
// bytes, sides of at least 1, longer side within the limit, at most
// 3,750,000 bytes); else "the image check described a different image".
TStatus verify_prepared_image(const PreparedImage& image);

// The in-process stand-in: PNG, JPEG, GIF (first frame) and WebP.
std::shared_ptr<const ImageGuard> native_image_guard();

}  // namespace qm::tools
