// The images of a model request: the pictures the user attached to messages
// are loaded and encoded on a blocking worker right before each model call,
// so the turn never waits on the disk, and the batch is kept within a count
// and a Base64 size budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "core/model_types.h"
#include "core/project_scope.h"

namespace qm::core {

// A failure with its chain of causes.
struct CausedError {
  std::string message;
  std::vector<std::string> causes;
  // The message followed by each cause after ": ".
  std::string text() const;
};

struct LoadedImage {
  std::string media_type;
  std::string bytes;
};

// Loads one image file for the model. Must be usable from a worker thread.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual Result<LoadedImage, CausedError> load(const ProjectScope& scope, const std::string& path,
                                                const std::optional<std::string>& sha256) = 0;
};

inline constexpr uint64_t kImageBudget = 4500000;
inline constexpr size_t kMostImagesPerRequest = 20;
inline constexpr const char* kNoImageLoader = "images can't be shown in this app";

// An image a request asks for: its project path, and the SHA-256 recorded
// when it was attached (the loader checks the file has not changed since).
struct ImageReference {
  std::string path;
  std::optional<std::string> sha256;
};

// Left out to keep within the count or the budget.
struct ImageSkipped {
  bool operator==(const ImageSkipped&) const = default;
};
struct ImageFailed {
  std::string message;
  bool operator==(const ImageFailed&) const = default;
};
using ImageOutcome = std::variant<ImageData, ImageSkipped, ImageFailed>;

struct LoadedImages {
  std::vector<ImageOutcome> outcomes;  // one per reference, in their order
  uint64_t bytes_used = 0;             // Base64 characters of the loaded images
};

// Loads the references in order: at most 20 images, whose Base64 texts
// together stay within `budget`; once one image did not fit, every later
// one is skipped too. A failed image counts toward neither limit. Blocks on
// the disk: run it on a blocking worker.
LoadedImages load_message_images(const ProjectScope& scope,
                                 const std::vector<ImageReference>& references,
                                 const std::shared_ptr<ImageSource>& loader, uint64_t budget);

// Fills in the request's image parts (newest first) through
// load_message_images, replacing those left out or failed with notes.
// Answers the Base64 characters the loaded images take, or the failure of
// the loading work itself. The loading runs on one of `runtime`'s blocking
// workers (on this thread when there is none) while the caller waits.
Result<uint64_t, CausedError> load_request_images(ModelRequest& request, const ProjectScope& scope,
                                                  const std::shared_ptr<ImageSource>& loader,
                                                  uint64_t budget, Runtime* runtime);

}  // namespace qm::core
