// The image service over the file guard's checker.
#include "tools/image_guard.h"

#include "wasm-exec/file_guard.h"

namespace qm::tools {
namespace {

// The refusal's sentence becomes the error's message, and its cause is carried beside it instead
// of being mixed into the text.
Error from_refusal(const fileguard::Refusal& refusal) {
  Error error = Error::plain(refusal.sentence);
  error.cause = refusal.cause;
  return error;
}

class GuardedImageService final : public ImageGuard {
 public:
  explicit GuardedImageService(std::shared_ptr<wasm::FileGuard> guard) : guard_(std::move(guard)) {}

  // The size is checked before the call, so an oversized image never reaches the checker. Its
  // refusals come back as ordinary tool errors, which lets callers treat this service and the
  // native guard alike.
  TResult<PreparedImage> prepare_image(std::string_view bytes) const override {
    if (bytes.size() > kMaxGuardImageBytes)
      return Err(Error::plain("the image is larger than the 20 MB limit"));
    auto prepared = guard_->prepare_image(bytes);
    if (!prepared.ok()) return Err(from_refusal(prepared.error()));
    return std::move(*prepared);
  }

 private:
  std::shared_ptr<wasm::FileGuard> guard_;
};

}  // namespace

std::shared_ptr<const ImageGuard> guarded_image_service(std::shared_ptr<wasm::FileGuard> guard) {
  return std::make_shared<const GuardedImageService>(std::move(guard));
}

}  // namespace qm::tools
