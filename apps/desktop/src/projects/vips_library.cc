#include "desktop/projects/vips_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace qm::desktop {
namespace {

template <class F>
bool find(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(dlsym(library, name));
  return call != nullptr;
}

bool started(const VipsCalls& vips) {
  // What VIPS_INIT checks: the library's interface is the headers' one.
  if (vips.version(3) - vips.version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) return false;
  if (vips.init("quenmoor") != 0) return false;
  // Icons are small: no operation cache to hold decoded pictures.
  vips.cache_set_max(0);
  return true;
}

}  // namespace

// libtool's soname: the interface's number less the ones it stays
// compatible with.
std::string vips_library_name() {
  return "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
}

std::optional<VipsCalls> open_vips(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  VipsCalls v;
  const bool all = find(library, "vips_version", v.version) && find(library, "vips_init", v.init) &&
                   find(library, "vips_cache_set_max", v.cache_set_max) &&
                   find(library, "vips_error_buffer", v.error_buffer) &&
                   find(library, "vips_error_clear", v.error_clear) &&
                   find(library, "vips_image_get_width", v.image_get_width) &&
                   find(library, "vips_image_get_height", v.image_get_height) &&
                   find(library, "vips_image_get_bands", v.image_get_bands) &&
                   find(library, "vips_pngload_buffer", v.pngload_buffer) &&
                   find(library, "vips_jpegload_buffer", v.jpegload_buffer) &&
                   find(library, "vips_extract_area", v.extract_area) &&
                   find(library, "vips_resize", v.resize) &&
                   find(library, "vips_colourspace", v.colourspace) &&
                   find(library, "vips_cast_uchar", v.cast_uchar) &&
                   find(library, "vips_bandjoin_const1", v.bandjoin_const1) &&
                   find(library, "vips_pngsave_buffer", v.pngsave_buffer);
  // Kept open even so: a library's own threads or handlers may outlive a
  // close, and the next attempt finds it loaded.
  if (!all) return std::nullopt;
  return v;
}

const VipsCalls* vips_calls() {
  static std::once_flag once;
  static std::optional<VipsCalls> calls;
  std::call_once(once, [] {
    calls = open_vips(vips_library_name());
    if (calls && !started(*calls)) calls.reset();
  });
  return calls ? &*calls : nullptr;
}

}  // namespace qm::desktop
