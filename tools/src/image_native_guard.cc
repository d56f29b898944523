// The in-process image guard: decodes with stb_image (PNG, JPEG, GIF) and
// libwebp (WebP, loaded at run time so the tool host links nothing more),
// scales with stb_image_resize and encodes with stb_image_write. Decoding
// stays within a pixel budget so a small file cannot expand into gigabytes.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "tools/image_guard.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace qm::tools {
namespace {

// At 4 bytes a pixel this allows up to 200,000,000 bytes for one decoded image.
constexpr uint64_t kMaxPixels = 50'000'000;

// Rows are packed with no padding, so rgba holds exactly width * height * 4 bytes; scaling and
// both encoders index it on that basis.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> rgba;  // 4 bytes a pixel
  bool has_alpha = false;
};

Error refusal(std::string message) { return Error::plain(std::move(message)); }

// The kind is judged by the leading bytes, never by a file name. In a RIFF file bytes 4 to 7 hold
// a length, so "WEBP" is looked for at byte 8, which needs at least 12 bytes.
std::optional<ImageKind> sniff(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageKind::png;
  if (bytes.starts_with("\xff\xd8\xff")) return ImageKind::jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageKind::gif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageKind::webp;
  }
  return std::nullopt;
}

// libwebp's decoder, found once per process.
struct WebpApi {
  int (*get_info)(const uint8_t*, size_t, int*, int*) = nullptr;
  uint8_t* (*decode_rgba)(const uint8_t*, size_t, int*, int*) = nullptr;
  void (*free_buffer)(void*) = nullptr;
};

const WebpApi* webp_api() {
  static WebpApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libwebp.so.7", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    api.get_info = reinterpret_cast<decltype(api.get_info)>(::dlsym(lib, "WebPGetInfo"));
    api.decode_rgba = reinterpret_cast<decltype(api.decode_rgba)>(::dlsym(lib, "WebPDecodeRGBA"));
    api.free_buffer = reinterpret_cast<decltype(api.free_buffer)>(::dlsym(lib, "WebPFree"));
  });
  // All three functions are needed, so a library lacking one of them counts as not installed.
  return api.get_info && api.decode_rgba && api.free_buffer ? &api : nullptr;
}

TResult<Pixels> decode_webp(std::string_view bytes) {
  const WebpApi* api = webp_api();
  if (api == nullptr) return Err(refusal("WebP images can't be read on this computer"));
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!api->get_info(data, bytes.size(), &w, &h) || w <= 0 || h <= 0) {
    return Err(refusal("the image could not be decoded"));
  }
  // The sides are widened before they are multiplied: 50,000 by 50,000 is 2,500,000,000, which
  // would overflow an int. The check stands before the decode, so the pixels of a refused image
  // are never allocated.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
    return Err(refusal("the image has too many pixels"));
  }
  uint8_t* out = api->decode_rgba(data, bytes.size(), &w, &h);
  if (out == nullptr) return Err(refusal("the image could not be decoded"));
  // The header call reports only the sides, so every WebP is marked as having alpha. An opaque one
  // is therefore also tried as PNG first.
  Pixels px{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}, true};
  px.rgba.assign(out, out + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  api->free_buffer(out);
  return px;
}

TResult<Pixels> decode_stb(std::string_view bytes) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // prepare_image has already held the input to its size limit, so the length fits an int.
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &channels) || w <= 0 || h <= 0) {
    return Err(refusal("the image could not be decoded"));
  }
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
    return Err(refusal("the image has too many pixels"));
  }
  // The final 4 asks for RGBA output whatever the file holds, while channels still reports the
  // file's own count. That is how the next lines tell alpha: 2 is grey with alpha, 4 is colour
  // with alpha.
  stbi_uc* out = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (out == nullptr) return Err(refusal("the image could not be decoded"));
  Pixels px{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}, channels == 2 || channels == 4};
  px.rgba.assign(out, out + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(out);
  return px;
}

// Only ever shrinks. With a max_side of 1000, 4000 by 3000 has a factor of 0.25 and becomes 1000
// by 750, while 800 by 600 is returned as it is.
Pixels scaled(const Pixels& source, uint32_t max_side) {
  const uint32_t longer = std::max(source.width, source.height);
  if (longer <= max_side) return source;
  const double factor = static_cast<double>(max_side) / longer;
  Pixels out;
  // A very thin image could round to nothing: 5000 by 2 at a factor of 0.2 gives a height of 0.4,
  // which rounds to 0 and is raised to 1.
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(source.width * factor)));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(source.height * factor)));
  out.width = std::min(out.width, max_side);
  out.height = std::min(out.height, max_side);
  out.has_alpha = source.has_alpha;
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  // The output buffer must have its full size before this call, which writes straight into it. The
  // zeros for the strides mean packed rows.
  stbir_resize_uint8(source.rgba.data(), static_cast<int>(source.width), static_cast<int>(source.height), 0,
                     out.rgba.data(), static_cast<int>(out.width), static_cast<int>(out.height), 0, 4);
  return out;
}

// The encoder may deliver its output in several pieces, so each is appended; context is the string
// whose address the encode functions passed in.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string encode_png(const Pixels& px) {
  std::string out;
  stbi_write_png_to_func(append_bytes, &out, static_cast<int>(px.width), static_cast<int>(px.height), 4,
                         px.rgba.data(), static_cast<int>(px.width * 4));
  return out;
}

// JPEG has no transparency: transparent parts go onto white.
std::string encode_jpeg(const Pixels& px, int quality) {
  std::vector<unsigned char> rgb(static_cast<size_t>(px.width) * px.height * 3);
  for (size_t i = 0, n = static_cast<size_t>(px.width) * px.height; i < n; ++i) {
    const unsigned alpha = px.rgba[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      // Blends each channel with white by its alpha. A value of 100 at alpha 51 gives (5100 +
      // 52020) / 255 = 224; alpha 0 gives 255, and alpha 255 leaves the value unchanged.
      rgb[i * 3 + c] = static_cast<unsigned char>((px.rgba[i * 4 + c] * alpha + 255 * (255 - alpha)) / 255);
    }
  }
  std::string out;
  stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(px.width), static_cast<int>(px.height), 3,
                         rgb.data(), quality);
  return out;
}

// PNG keeps transparency and sharp edges when it is small enough; JPEG at
// falling qualities otherwise.
EncodedImage encode(const Pixels& px, bool prefer_png) {
  EncodedImage out{"image/png", px.width, px.height, {}};
  if (prefer_png) {
    out.data = encode_png(px);
    if (!out.data.empty() && out.data.size() <= kMaxEncodedBytes) return out;
  }
  out.media_type = "image/jpeg";
  // The first quality that fits is kept. If none does, the result is the one at quality 30,
  // whatever its size, and prepare_image still passes it to verify_prepared_image.
  for (int quality : {85, 70, 50, 30}) {
    out.data = encode_jpeg(px, quality);
    if (out.data.size() <= kMaxEncodedBytes) break;
  }
  return out;
}

class NativeImageGuard final : public ImageGuard {
 public:
  TResult<PreparedImage> prepare_image(std::string_view bytes) const override {
    if (bytes.size() > kMaxGuardImageBytes) {
      return Err(Error::plain("the image is larger than the 20 MB limit"));
    }
    const auto kind = sniff(bytes);
    if (!kind) return Err(refusal("the file is not a PNG, JPEG, WebP or GIF image"));
    auto pixels = *kind == ImageKind::webp ? decode_webp(bytes) : decode_stb(bytes);
    if (!pixels) return Err(pixels.error());
    // PNG and GIF sources, and anything with alpha, are tried as PNG first; an opaque JPEG goes
    // straight to JPEG.
    const bool prefer_png = *kind == ImageKind::png || *kind == ImageKind::gif || pixels->has_alpha;
    PreparedImage prepared;
    prepared.kind = *kind;
    prepared.width = pixels->width;
    prepared.height = pixels->height;
    prepared.model = encode(scaled(*pixels, kMaxModelSide), prefer_png);
    // The thumbnail is scaled from the full pixels, not from the model's copy. Passing false makes
    // it a JPEG, which fits the cache's "-thumb.jpg" name, and puts transparent parts on white.
    prepared.thumbnail = encode(scaled(*pixels, kMaxThumbnailSide), false);
    if (auto ok = verify_prepared_image(prepared); !ok) return Err(ok.error());
    return prepared;
  }
};

}  // namespace

std::shared_ptr<const ImageGuard> native_image_guard() {
  // The guard holds no state, so one instance serves every caller; a static local is initialised
  // once even when several threads arrive together.
  static const auto guard = std::make_shared<const NativeImageGuard>();
  return guard;
}

}  // namespace qm::tools
