// The project icon from a picture the user chose: PNG, JPEG or WebP only (by
// content, whatever the name), at most 10 MB, at most 10,000 pixels a side
// and 512 MiB decoded (both read from the header before any pixel is
// decoded), cut to its centred square and scaled to a 128 x 128 RGBA PNG.
// The picture is decoded by the file guard's checker in the sandbox
// (`wasm::document_guard`); only the checker's own copy is read here.
// Blocking; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::fileguard {
struct Refusal;
}

namespace qm::desktop {

inline constexpr uint64_t kIconFileLimit = 10'485'760;
inline constexpr int kIconPixelLimit = 10000;
inline constexpr uint64_t kIconMemoryLimit = 512ull * 1024 * 1024;
inline constexpr int kIconSide = 128;

inline constexpr const char* kChoosePngJpegWebp = "Choose a PNG, JPEG or WebP image.";
inline constexpr const char* kIconTooBig = "That image is larger than 10 MB. Choose a smaller one.";
inline constexpr const char* kIconTooManyPixels =
    "That image is too large to use. Choose one under 10000 pixels across.";
inline constexpr const char* kIconUnreadable =
    "That file can't be read as an image. Choose a PNG, JPEG or WebP image.";
inline constexpr const char* kIconEmpty = "That image is empty. Choose a PNG, JPEG or WebP image.";

// The icon's PNG bytes from a file path.
Result<std::string, std::string> prepare_project_image(const std::string& path);
// The same from bytes already read (at most 10 MB).
Result<std::string, std::string> project_image_from_bytes(std::string_view bytes);

// What the icon says when the file guard's checker refused the picture: a
// verdict on the picture is told as the picture being unreadable; a check
// that could not be made says so in the guard's own sentence, since the
// picture may be fine.
std::string icon_refusal(const fileguard::Refusal& refusal);

}  // namespace qm::desktop
