// libvips, opened the first time a picture is made into a project's icon
// rather than when the program starts. Linked in, it and the libraries it
// brings (OpenEXR, HDF5, FITS, FFTW, librsvg, ...) are mapped and relocated
// at start, some megabytes resident in a process that sits in the tray all
// day, for a step a user takes now and then.
//
// Thread-safe: `vips_calls` opens and starts the library once, whichever
// thread asks first; the calls are libvips's own, as safe as it makes them.
#pragma once

#include <vips/vips.h>

#include <optional>
#include <string>

namespace qm::desktop {

// The libvips calls this program makes, each typed as the headers declare it.
struct VipsCalls {
  decltype(&::vips_version) version = nullptr;
  decltype(&::vips_init) init = nullptr;
  decltype(&::vips_cache_set_max) cache_set_max = nullptr;
  decltype(&::vips_error_buffer) error_buffer = nullptr;
  decltype(&::vips_error_clear) error_clear = nullptr;
  decltype(&::vips_image_get_width) image_get_width = nullptr;
  decltype(&::vips_image_get_height) image_get_height = nullptr;
  decltype(&::vips_image_get_bands) image_get_bands = nullptr;
  decltype(&::vips_pngload_buffer) pngload_buffer = nullptr;
  decltype(&::vips_jpegload_buffer) jpegload_buffer = nullptr;
  decltype(&::vips_extract_area) extract_area = nullptr;
  decltype(&::vips_resize) resize = nullptr;
  decltype(&::vips_colourspace) colourspace = nullptr;
  decltype(&::vips_cast_uchar) cast_uchar = nullptr;
  decltype(&::vips_bandjoin_const1) bandjoin_const1 = nullptr;
  decltype(&::vips_pngsave_buffer) pngsave_buffer = nullptr;
};

// The library's name as the headers this program was built with give it.
std::string vips_library_name();

// Opens `name` and finds every call in it; nothing when the library is not
// there or lacks one of them. The library stays open. Not started: see
// `vips_calls`.
std::optional<VipsCalls> open_vips(const std::string& name);

// The calls of `vips_library_name()`, opened and started (of the version
// the headers are, with no operation cache) on the first call; null, then
// and ever after, when it could not be opened or did not start.
const VipsCalls* vips_calls();

}  // namespace qm::desktop
