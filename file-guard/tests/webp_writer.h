// WebP files for tests, made during the test by the system's own encoders
// (cwebp and img2webp from Debian's webp package) from pictures written as
// PNG, or by libwebp's encoder where the tools offer no option for a
// setting, and the reference decode by the system's libwebp to compare with.
#pragma once

#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "picture_writer.h"

namespace qm::fileguard::testing {

// A picture of `w`×`h` RGBA pixels in one of a few styles: smooth
// gradients, noise, a handful of flat colours (so the lossless encoder
// picks a colour table), with or without transparency.
enum class Style { gradient, noise, few_colours, two_colours, sixteen_colours };

inline std::vector<unsigned char> rgba_picture(int w, int h, Style style, bool alpha,
                                               unsigned seed = 1) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  unsigned state = seed * 2654435761u + 1;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0xFF;
  };
  const unsigned char palette[16][4] = {
      {255, 0, 0, 255},   {0, 128, 255, 255}, {20, 200, 40, 255}, {250, 250, 250, 255},
      {0, 0, 0, 255},     {90, 30, 160, 255}, {255, 255, 0, 128}, {10, 10, 200, 0},
      {1, 2, 3, 255},     {100, 0, 0, 255},   {0, 100, 0, 255},   {0, 0, 100, 255},
      {200, 100, 50, 60}, {5, 250, 5, 255},   {123, 45, 67, 255}, {230, 30, 90, 255}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
      switch (style) {
        case Style::gradient:
          p[0] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
          p[1] = static_cast<unsigned char>(y * 255 / (h > 1 ? h - 1 : 1));
          p[2] = static_cast<unsigned char>((x + y) * 3);
          p[3] = static_cast<unsigned char>(alpha ? (x * 7 + y * 3) & 0xFF : 255);
          break;
        case Style::noise:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<unsigned char>(next());
          if (!alpha) p[3] = 255;
          break;
        case Style::few_colours:
        case Style::two_colours:
        case Style::sixteen_colours: {
          int n = style == Style::two_colours ? 2 : style == Style::few_colours ? 4 : 16;
          int k = static_cast<int>(((x / 3) ^ (y / 2)) + next() % 2) % n;
          for (int c = 0; c < 4; ++c) p[c] = palette[k][c];
          if (!alpha) p[3] = 255;
          break;
        }
      }
    }
  }
  return px;
}

// Runs `command` with IN and OUT replaced by the paths of the input PNG(s)
// and of the output; "" when the tool fails.
inline std::string run_webp_tool(const std::string& command, const std::vector<std::string>& pngs) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("fg-webp-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  std::string inputs;
  for (size_t i = 0; i < pngs.size(); ++i) {
    auto path = dir / ("in" + std::to_string(i) + ".png");
    std::ofstream(path, std::ios::binary) << pngs[i];
    inputs += (i ? " '" : "'") + path.string() + "'";
  }
  auto out = dir / "out.webp";
  std::string cmd = command;
  cmd.replace(cmd.find("IN"), 2, inputs);
  cmd.replace(cmd.find("OUT"), 3, "'" + out.string() + "'");
  std::string webp;
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) {
    std::ifstream in(out, std::ios::binary);
    webp.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(dir);
  return webp;
}

// cwebp over one picture, `options` as cwebp takes them.
inline std::string cwebp(const std::vector<unsigned char>& rgba, int w, int h,
                         const std::string& options) {
  return run_webp_tool("cwebp -quiet " + options + " IN -o OUT", {png_of(rgba.data(), w, h, 4)});
}

// libwebp's lossy encoder at `quality` with 2^`partitions_log2` token
// partitions, which cwebp has no option for; "" when it fails.
inline std::string libwebp_lossy(const std::vector<unsigned char>& rgba, int w, int h,
                                 float quality, int partitions_log2) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return "";
  config.quality = quality;
  config.partitions = partitions_log2;
  // Its token buffer works with one partition only, and it is used unless
  // memory is to be saved.
  config.low_memory = 1;
  if (!WebPValidateConfig(&config)) return "";
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return "";
  picture.width = w;
  picture.height = h;
  picture.use_argb = 1;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  std::string webp;
  if (WebPPictureImportRGBA(&picture, rgba.data(), w * 4) && WebPEncode(&config, &picture))
    webp.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  return webp;
}

struct Reference {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// libwebp's own decode; for an animation, its first frame as its animation
// decoder draws it.
inline Reference libwebp_decode(const std::string& webp) {
  Reference r;
  const auto* data = reinterpret_cast<const uint8_t*>(webp.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, webp.size(), &features) != VP8_STATUS_OK) return r;
  if (!features.has_animation) {
    uint8_t* px = WebPDecodeRGBA(data, webp.size(), &r.width, &r.height);
    if (px == nullptr) return r;
    r.rgba.assign(px, px + static_cast<size_t>(r.width) * r.height * 4);
    WebPFree(px);
    return r;
  }
  WebPData input{data, webp.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* anim = WebPAnimDecoderNew(&input, &options);
  if (anim == nullptr) return r;
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (WebPAnimDecoderGetInfo(anim, &info) && WebPAnimDecoderGetNext(anim, &frame, &timestamp)) {
    r.width = static_cast<int>(info.canvas_width);
    r.height = static_cast<int>(info.canvas_height);
    r.rgba.assign(frame, frame + static_cast<size_t>(r.width) * r.height * 4);
  }
  WebPAnimDecoderDelete(anim);
  return r;
}

// libwebp's own planes of a lossy picture, cropped to its sides.
struct ReferencePlanes {
  int width = 0, height = 0;
  std::vector<unsigned char> y, u, v;
};

inline ReferencePlanes libwebp_planes(const std::string& webp) {
  ReferencePlanes r;
  uint8_t *u = nullptr, *v = nullptr;
  int stride = 0, uv_stride = 0;
  uint8_t* y = WebPDecodeYUV(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &r.width,
                             &r.height, &u, &v, &stride, &uv_stride);
  if (y == nullptr) return r;
  const int cw = (r.width + 1) / 2, ch = (r.height + 1) / 2;
  for (int row = 0; row < r.height; ++row)
    r.y.insert(r.y.end(), y + row * stride, y + row * stride + r.width);
  for (int row = 0; row < ch; ++row) {
    r.u.insert(r.u.end(), u + row * uv_stride, u + row * uv_stride + cw);
    r.v.insert(r.v.end(), v + row * uv_stride, v + row * uv_stride + cw);
  }
  WebPFree(y);
  return r;
}

}  // namespace qm::fileguard::testing
