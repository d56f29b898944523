// Files and pictures for the desktop tests (pictures encoded by libvips).
#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qm::desktop {

// A black image of `w` x `h`, encoded by `suffix` (".png", ".jpg", ".gif"...).
inline std::string make_image(int w, int h, const char* suffix) {
  VIPS_INIT("test");
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_image_write_to_buffer(black, suffix, &buf, &len, nullptr), 0);
  g_object_unref(black);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Writes `bytes` to `p`, making the folders above it.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace qm::desktop
