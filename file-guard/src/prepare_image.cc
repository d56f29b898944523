/*
 * Turns image bytes into two freshly encoded copies, one for the model and one thumbnail, and
 * writes the outcome as JSON. prepare_image chooses the route by the leading bytes: WebP has its
 * own decoder, while a PNG must pass check_png before decode_rgba sees it. The routes meet in
 * prepare_decoded_image, which checks the pixel buffer against its stated size and then calls
 * encode twice. An error at any step is handed up unchanged and ends the work.
 */
#include "file-guard/prepare_image.h"

#include <algorithm>

#include "file-guard/image.h"
#include "file-guard/kinds.h"
#include "file-guard/verdict.h"
#include "file-guard/webp.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace qm::fileguard {
namespace {

// Callback for the stb writers, with the target string as `context`. It only appends, so encode
// must clear the string before another attempt.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

bool has_transparency(const DecodedImage& image) {
  // Alpha is the fourth byte of each pixel; a single value below 255 is enough.
  for (size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) return true;
  }
  return false;
}

// The largest size within `side` on the longer edge, keeping the aspect.
void fit(uint32_t w, uint32_t h, uint32_t side, uint32_t& ow, uint32_t& oh) {
  if (std::max(w, h) <= side) {
    ow = w;
    oh = h;
    return;
  }
  // The shorter edge is rounded to nearest by adding half the divisor: 4000x3000 into 1000 gives
  // (3000000 + 2000) / 4000 = 750. The floor of 1 keeps a very thin image, such as 5000x1, from
  // losing its height.
  if (w >= h) {
    ow = side;
    oh =
        std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(h) * side + w / 2) / w));
  } else {
    oh = side;
    ow =
        std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(w) * side + h / 2) / h));
  }
}

Checked<Encoded> encode(const DecodedImage& image, uint32_t side, bool alpha) {
  uint32_t w = 0, h = 0;
  fit(image.width, image.height, side, w, h);
  std::vector<uint8_t> scaled(static_cast<size_t>(w) * h * 4);
  // An image that already fits is copied, not resampled, and is never enlarged.
  if (w == image.width && h == image.height) {
    scaled = image.rgba;
  } else if (!stbir_resize_uint8(image.rgba.data(), static_cast<int>(image.width),
                                 static_cast<int>(image.height), 0, scaled.data(),
                                 static_cast<int>(w), static_cast<int>(h), 0, 4)) {
    return fail_check("the image could not be resized");
  }
  Encoded out;
  out.width = w;
  out.height = h;
  if (alpha) {
    out.media_type = "image/png";
    stbi_write_png_to_func(append_bytes, &out.data, static_cast<int>(w), static_cast<int>(h), 4,
                           scaled.data(), static_cast<int>(w * 4));
    // An oversized or failed PNG falls through to JPEG, so a small enough file wins over keeping
    // the transparency.
    if (!out.data.empty() && out.data.size() <= kMaxEncodedImageBytes) return out;
    out.data.clear();
  }
  // JPEG has no transparency: flatten onto white.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t p = 0, q = 0; p < scaled.size(); p += 4, q += 3) {
    unsigned a = scaled[p + 3];
    for (int c = 0; c < 3; ++c)
      rgb[q + c] = static_cast<uint8_t>((scaled[p + c] * a + 255 * (255 - a) + 127) / 255);
  }
  out.media_type = "image/jpeg";
  // Quality drops only while the result is still too large; if 50 does not fit either, encode
  // fails.
  for (int quality : {85, 70, 50}) {
    out.data.clear();
    stbi_write_jpg_to_func(append_bytes, &out.data, static_cast<int>(w), static_cast<int>(h), 3,
                           rgb.data(), quality);
    if (!out.data.empty() && out.data.size() <= kMaxEncodedImageBytes) return out;
  }
  return fail_check("the image could not be made small enough");
}

}  // namespace

Checked<PreparedImage> prepare_image(std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) return refuse("the image is larger than the 20 MB limit");
  auto kind = image_magic_kind(bytes);
  if (!kind) return refuse("the image is not a PNG, JPEG, WebP or GIF picture");
  if (*kind == ImageKind::webp) {
    auto decoded = decode_webp(bytes);
    if (!decoded.ok()) return Err(std::move(decoded).error());
    return prepare_decoded_image(*kind, *decoded);
  }
  if (*kind == ImageKind::png) {
    auto checked = check_png(bytes);
    if (!checked.ok()) return Err(std::move(checked).error());
  }
  auto decoded = decode_rgba(bytes);
  if (!decoded.ok()) return Err(std::move(decoded).error());
  return prepare_decoded_image(*kind, *decoded);
}

Checked<PreparedImage> prepare_decoded_image(ImageKind kind, const DecodedImage& decoded) {
  FG_TRY(check_image_size(decoded.width, decoded.height));
  // encode indexes the buffer by width and height alone, so a length that disagrees must stop
  // here.
  if (decoded.rgba.size() != static_cast<size_t>(decoded.width) * decoded.height * 4)
    return fail_check("the image could not be decoded");
  // Decided once on the full-size pixels, so both copies start from the same choice, though either
  // may still fall back to JPEG alone.
  bool alpha = has_transparency(decoded);
  PreparedImage image;
  image.kind = kind;
  // These are the source dimensions; each encoded copy carries its own scaled ones.
  image.width = decoded.width;
  image.height = decoded.height;
  auto model = encode(decoded, kMaxModelImageSide, alpha);
  if (!model.ok()) return Err(std::move(model).error());
  auto thumbnail = encode(decoded, kMaxThumbnailSide, alpha);
  if (!thumbnail.ok()) return Err(std::move(thumbnail).error());
  image.model = std::move(*model);
  image.thumbnail = std::move(*thumbnail);
  return image;
}

namespace {

std::string encoded_json(const Encoded& e) {
  // The base64 text goes between plain quotes because its alphabet holds nothing that JSON must
  // escape.
  return "{\"media_type\":" + json_string(e.media_type) + ",\"width\":" + std::to_string(e.width) +
         ",\"height\":" + std::to_string(e.height) + ",\"data\":\"" + encode_base64(e.data) + "\"}";
}

}  // namespace

std::string write_image_verdict(const Checked<PreparedImage>& verdict) {
  if (!verdict.ok()) return write_refusal(verdict.error());
  const PreparedImage& image = verdict.value();
  return std::string("{\"prepared\":{\"kind\":\"") + std::string(image_kind_word(image.kind)) +
         "\",\"width\":" + std::to_string(image.width) +
         ",\"height\":" + std::to_string(image.height) + ",\"model\":" + encoded_json(image.model) +
         ",\"thumbnail\":" + encoded_json(image.thumbnail) + "}}";
}

}  // namespace qm::fileguard
