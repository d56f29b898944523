// The blocking step behind image_view: a displayable copy of a project image
// or of an attached one, as a thumbnail or at the size the model sees. The
// image is read from the project's image cache, checked and cached first
// when it is not there yet. Runs on a blocking worker; answers the view or
// one sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "tools/image_guard.h"

namespace qm::desktop {

struct ImageView {
  std::string url;  // "data:<media type>;base64,<bytes>"
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t original_width = 0;
  uint32_t original_height = 0;
  std::string format;
};

// {url, width, height, original_width, original_height, format}
nlohmann::ordered_json image_view_json(const ImageView& view);

// The thumbnail's sides for a model copy of these sides: a longer side over
// 512 scales both by 512 / longer side (rounded down, at least 1).
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height);

// With `sha256` known to the cache, `path` is not looked at at all.
Result<ImageView, std::string> image_view_step(const tools::ImageGuard& guard,
                                               const std::string& root,
                                               const std::string& project_id,
                                               const std::string& path,
                                               const std::optional<std::string>& sha256, bool full);

}  // namespace qm::desktop
