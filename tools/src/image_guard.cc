// What every image guard's answer must keep, whoever computed it.
#include <algorithm>

#include "tools/image_guard.h"

namespace qm::tools {
namespace {

bool bytes_are(std::string_view media_type, std::string_view data) {
  if (media_type == "image/png") return data.starts_with("\x89PNG\r\n\x1a\n");
  if (media_type == "image/jpeg") return data.size() >= 3 && data.starts_with("\xff\xd8\xff");
  return false;
}

bool within(const EncodedImage& image, uint32_t max_side) {
  return bytes_are(image.media_type, image.data) && image.width >= 1 && image.height >= 1 &&
         std::max(image.width, image.height) <= max_side && image.data.size() <= kMaxEncodedBytes;
}

}  // namespace

std::string_view image_kind_text(ImageKind kind) {
  switch (kind) {
    case ImageKind::png: return "png";
    case ImageKind::jpeg: return "jpeg";
    case ImageKind::webp: return "webp";
    case ImageKind::gif: return "gif";
  }
  return "png";
}

bool is_heic(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = bytes.substr(8, 4);
  for (std::string_view known : {"mif1", "msf1", "heic", "heix", "hevc", "hevx", "heim", "heis"}) {
    if (brand == known) return true;
  }
  return false;
}

TStatus verify_prepared_image(const PreparedImage& image) {
  if (!within(image.model, kMaxModelSide) || !within(image.thumbnail, kMaxThumbnailSide)) {
    return Err(Error::plain("the image check described a different image"));
  }
  return {};
}

}  // namespace qm::tools
