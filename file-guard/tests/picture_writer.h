// Writes pictures into memory for tests and benchmarks, with stb_image_write:
// PNG and JPEG files made the way ordinary software makes them.
#pragma once

#include <string>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace qm::fileguard::testing {

inline void append_written(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<char*>(data), size);
}

// `pixels`: rows of `w` pixels of `channels` bytes each, top row first.
inline std::string png_of(const unsigned char* pixels, int w, int h, int channels) {
  std::string out;
  stbi_write_png_to_func(append_written, &out, w, h, channels, pixels, w * channels);
  return out;
}

inline std::string jpeg_of(const unsigned char* pixels, int w, int h, int channels,
                           int quality = 90) {
  std::string out;
  stbi_write_jpg_to_func(append_written, &out, w, h, channels, pixels, quality);
  return out;
}

}  // namespace qm::fileguard::testing
