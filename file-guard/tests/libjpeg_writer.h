// Writes JPEG files into memory with the system's libjpeg, the way cameras,
// scanners and image editors write them: baseline or progressive, with
// restart markers, chroma subsampling, grey or CMYK, with marker segments
// of the caller's choosing after the frame's own.
#pragma once

// jpeglib.h uses FILE and size_t without including their headers.
#include <cstdio>

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qm::fileguard::testing {

struct LibjpegOptions {
  int width = 48;
  int height = 32;
  int components = 3;  // 1 grey, 3 colour (YCbCr), 4 CMYK (Adobe)
  int quality = 85;
  bool progressive = false;
  bool optimize = false;
  int restart_rows = 0;                              // restart markers every this many MCU rows
  int restart_interval = 0;                          // or every this many MCUs
  int luma_h = 1, luma_v = 1;                        // 2, 2 is 4:2:0 subsampling
  std::vector<std::pair<int, std::string>> markers;  // APPn or COM segments
};

inline std::string libjpeg_file(const LibjpegOptions& o) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(o.width);
  c.image_height = static_cast<JDIMENSION>(o.height);
  c.input_components = o.components;
  c.in_color_space = o.components == 1 ? JCS_GRAYSCALE : o.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.components == 3) {
    c.comp_info[0].h_samp_factor = o.luma_h;
    c.comp_info[0].v_samp_factor = o.luma_v;
  }
  if (o.progressive) jpeg_simple_progression(&c);
  c.optimize_coding = o.optimize ? TRUE : FALSE;
  c.restart_in_rows = o.restart_rows;
  c.restart_interval = static_cast<unsigned>(o.restart_interval);
  jpeg_start_compress(&c, TRUE);
  for (const auto& [marker, data] : o.markers) {
    jpeg_write_marker(&c, marker, reinterpret_cast<const JOCTET*>(data.data()),
                      static_cast<unsigned>(data.size()));
  }
  std::vector<JSAMPLE> row(static_cast<size_t>(o.width) * o.components);
  for (int y = 0; y < o.height; ++y) {
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<JSAMPLE>((i * 7 + static_cast<size_t>(y) * 13 + (i * y) % 31) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

}  // namespace qm::fileguard::testing
