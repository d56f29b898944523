// Preparing an outside picture for the model and the interface: it is
// decoded once, scaled to at most 1,568 pixels on its longer side for the
// model and 512 for the thumbnail, and encoded as JPEG, or as PNG when it has
// transparency. Pure, like the checks; the checker module's "prepare-image".
#pragma once

#include <string>
#include <string_view>

#include "file-guard/answers.h"

namespace qm::fileguard {

Checked<PreparedImage> prepare_image(std::string_view bytes);

// {"prepared":{...}} or {"refused":"sentence"}.
std::string write_image_verdict(const Checked<PreparedImage>& verdict);

}  // namespace qm::fileguard
