// Preparing an outside picture for the model and the interface: it is
// decoded once, scaled to at most 1,568 pixels on its longer side for the
// model and 512 for the thumbnail, and encoded as JPEG, or as PNG when it has
// transparency. Pure, like the checks; the checker module's "prepare-image".
#pragma once

#include <string>
#include <string_view>

#include "file-guard/answers.h"
#include "file-guard/image.h"

namespace qm::fileguard {

Checked<PreparedImage> prepare_image(std::string_view bytes);
// The same scaling and encoding for pixels already decoded (8-bit RGBA, the
// sides within the image limits), answered with `kind` as the source's.
Checked<PreparedImage> prepare_decoded_image(ImageKind kind, const DecodedImage& decoded);

// {"prepared":{...}}, or the refusal as write_refusal (verdict.h) writes it.
std::string write_image_verdict(const Checked<PreparedImage>& verdict);

}  // namespace qm::fileguard
