// Reading the checker's answers on the host. The answer comes from code that
// has just looked at a file from outside, so nothing in it is trusted: its
// size is capped before parsing, it is read strictly, it must describe the
// file or image that was sent, and every text in it is tidied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file-guard/kinds.h"
#include "file-guard/refusal.h"

namespace qm::fileguard {

enum class ImageKind : uint8_t { png, jpeg, webp, gif };

struct Encoded {
  std::string media_type;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string data;  // decoded bytes
};

struct PreparedImage {
  ImageKind kind = ImageKind::png;
  uint32_t width = 0;
  uint32_t height = 0;
  Encoded model;
  Encoded thumbnail;
};

inline constexpr size_t kMaxDocumentAnswerBytes = 65'536;
inline constexpr size_t kMaxImageAnswerBytes = 8'388'608;
inline constexpr uint32_t kMaxModelImageSide = 1'568;
inline constexpr uint32_t kMaxThumbnailSide = 512;
inline constexpr size_t kMaxEncodedImageBytes = 3'750'000;
inline constexpr size_t kMaxRefusalChars = 300;

Checked<Report> read_file_check_answer(std::string_view answer, DocKind requested,
                                       uint64_t input_size);
Checked<PreparedImage> read_prepared_image(std::string_view answer);

std::optional<ImageKind> image_magic_kind(std::string_view bytes);
// "png", "jpeg", "webp" or "gif", as answers and the image cache write it.
std::string_view image_kind_word(ImageKind kind);
bool is_heif_image(std::string_view bytes);

// Standard Base64 with canonical padding and no stray bits, or none.
std::optional<std::string> decode_canonical_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace qm::fileguard
