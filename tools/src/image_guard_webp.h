// Lossy WebP pictures for the image service. The file guard's checker
// decodes lossless WebP but not yet lossy pictures, so these alone are
// decoded in this process by the system's libwebp, loaded at run time, after
// their sides are held to the guard's image limits; the scaling and encoding
// are the checker's own code. Thread-safe.
#pragma once

#include <string_view>

#include "file-guard/answers.h"

namespace qm::tools {

fileguard::Checked<fileguard::PreparedImage> prepare_webp_image(std::string_view bytes);

// Whether a WebP file may hold a lossy picture (a "VP8 " chunk); one that
// cannot goes to the checker.
bool webp_may_hold_lossy_picture(std::string_view bytes);

}  // namespace qm::tools
