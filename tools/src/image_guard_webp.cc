/*
 * Decodes a WebP picture with the system's libwebp and hands the pixels to the guard's shared
 * scaling and encoding code. webp_may_hold_lossy_picture tells a caller whether a file may need
 * this path. prepare_webp_image then gets the library's functions, reads the size from the header,
 * checks it, and only then decodes. The function table is the only shared state, and it is filled
 * once.
 */
#include "image_guard_webp.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>

#include "file-guard/image.h"
#include "file-guard/prepare_image.h"

namespace qm::tools {
namespace {

using fileguard::refuse;

struct WebpApi {
  int (*get_info)(const uint8_t*, size_t, int*, int*) = nullptr;
  uint8_t* (*decode_rgba)(const uint8_t*, size_t, int*, int*) = nullptr;
  void (*free_buffer)(void*) = nullptr;
};

// Found once per process; none when the library is not installed.
const WebpApi* webp_api() {
  static WebpApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    // The handle is never closed, because the function pointers are valid only while the library
    // stays loaded. A failed load is not tried again in this process.
    void* lib = ::dlopen("libwebp.so.7", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    api.get_info = reinterpret_cast<decltype(api.get_info)>(::dlsym(lib, "WebPGetInfo"));
    api.decode_rgba = reinterpret_cast<decltype(api.decode_rgba)>(::dlsym(lib, "WebPDecodeRGBA"));
    api.free_buffer = reinterpret_cast<decltype(api.free_buffer)>(::dlsym(lib, "WebPFree"));
  });
  return api.get_info && api.decode_rgba && api.free_buffer ? &api : nullptr;
}

}  // namespace

fileguard::Checked<fileguard::PreparedImage> prepare_webp_image(std::string_view bytes) {
  const WebpApi* api = webp_api();
  if (api == nullptr) return refuse("WebP images can't be read on this computer");
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!api->get_info(data, bytes.size(), &w, &h) || w <= 0 || h <= 0)
    return refuse("the image could not be decoded");
  // The header already gives the sides, so an image that is too large is refused before the
  // decoder allocates its pixels.
  FG_TRY(fileguard::check_image_size(static_cast<uint64_t>(w), static_cast<uint64_t>(h)));
  uint8_t* out = api->decode_rgba(data, bytes.size(), &w, &h);
  if (out == nullptr) return refuse("the image could not be decoded");
  fileguard::DecodedImage image;
  image.width = static_cast<uint32_t>(w);
  image.height = static_cast<uint32_t>(h);
  image.rgba.assign(out, out + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  // libwebp allocated this buffer, so it goes back through WebPFree, after the pixels have been
  // copied.
  api->free_buffer(out);
  return fileguard::prepare_decoded_image(fileguard::ImageKind::webp, image);
}

// The trailing space matters: "VP8L" and "VP8X" do not match. The whole file is searched, so the
// same four bytes inside other data also give true.
bool webp_may_hold_lossy_picture(std::string_view bytes) {
  return bytes.find("VP8 ") != std::string_view::npos;
}

}  // namespace qm::tools
