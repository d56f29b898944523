// The WebP container: a RIFF file of chunks, each length checked against
// the data. A simple file is one VP8 or VP8L chunk; an extended file starts
// with VP8X, whose canvas size is held to the image limits before anything
// else is read, and carries either one picture (lossy with an optional ALPH
// chunk, or lossless) or an animation, of which the first frame is drawn on
// a transparent canvas, as a GIF's first frame is.
#include <algorithm>
#include <string>

#include "file-guard/webp.h"

namespace qm::fileguard {
namespace {

Err<Refusal> invalid(std::string cause) { return refuse("Invalid WebP", std::move(cause)); }

uint32_t le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

struct Chunk {
  std::string_view type;
  std::string_view payload;
};

// Walks the chunks of a RIFF body (or of an animation frame's data).
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view body) : rest_(body) {}

  bool done() const { return rest_.empty(); }
  Checked<Chunk> next() {
    if (rest_.size() < 8) return invalid("the file ends inside a chunk header");
    uint32_t size = le(rest_, 4, 4);
    if (size > rest_.size() - 8) return invalid("a chunk is longer than the data that holds it");
    Chunk c{rest_.substr(0, 4), rest_.substr(8, size)};
    size_t padded = 8 + size_t{size} + (size & 1);
    rest_ = rest_.substr(std::min(padded, rest_.size()));
    return c;
  }

 private:
  std::string_view rest_;
};

void argb_to_rgba(const std::vector<uint32_t>& argb, std::vector<uint8_t>& rgba) {
  rgba.resize(argb.size() * 4);
  for (size_t i = 0, o = 0; i < argb.size(); ++i, o += 4) {
    uint32_t p = argb[i];
    rgba[o] = static_cast<uint8_t>(p >> 16);
    rgba[o + 1] = static_cast<uint8_t>(p >> 8);
    rgba[o + 2] = static_cast<uint8_t>(p);
    rgba[o + 3] = static_cast<uint8_t>(p >> 24);
  }
}

Checked<DecodedImage> lossless_picture(std::string_view chunk) {
  auto argb = decode_vp8l(chunk);
  if (!argb.ok()) return Err(std::move(argb).error());
  DecodedImage image;
  image.width = argb->width;
  image.height = argb->height;
  argb_to_rgba(argb->argb, image.rgba);
  return image;
}

// One picture from the chunks of an extended file or of a frame: an ALPH
// chunk applies to the lossy picture that follows it; other chunks
// (colour profile, metadata, unknown ones) are passed over.
Checked<DecodedImage> picture_in(ChunkReader& chunks, uint32_t width, uint32_t height) {
  std::string_view alpha;
  bool has_alpha = false;
  while (!chunks.done()) {
    auto c = chunks.next();
    if (!c.ok()) return Err(std::move(c).error());
    if (c->type == "ALPH" && !has_alpha) {
      alpha = c->payload;
      has_alpha = true;
      continue;
    }
    if (c->type != "VP8 " && c->type != "VP8L") continue;
    auto size = c->type == "VP8L" ? vp8l_size(c->payload) : vp8_size(c->payload);
    if (!size.ok()) return Err(std::move(size).error());
    if (size->width != width || size->height != height)
      return invalid("the picture's size differs from the size its header gives");
    if (c->type == "VP8L") return lossless_picture(c->payload);
    auto picture = decode_vp8(c->payload);
    if (!picture.ok() || !has_alpha) return picture;
    FG_TRY(apply_alpha(alpha, *picture));
    return picture;
  }
  return invalid("the file has no picture data");
}

struct Frame {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool blend = false;
  std::string_view data;
};

Checked<Frame> read_frame(std::string_view payload, uint32_t canvas_w, uint32_t canvas_h) {
  if (payload.size() < 16) return invalid("an animation frame's header is cut short");
  Frame f;
  f.x = le(payload, 0, 3) * 2;
  f.y = le(payload, 3, 3) * 2;
  f.width = le(payload, 6, 3) + 1;
  f.height = le(payload, 9, 3) + 1;
  f.blend = (static_cast<unsigned char>(payload[15]) & 0x02) == 0;
  f.data = payload.substr(16);
  if (uint64_t{f.x} + f.width > canvas_w || uint64_t{f.y} + f.height > canvas_h)
    return invalid("an animation frame lies outside the canvas");
  return f;
}

// The first frame on a transparent canvas. Blending onto transparent
// leaves the frame's pixels, except that a fully transparent one stays
// transparent black.
Checked<DecodedImage> first_frame(ChunkReader& chunks, uint32_t canvas_w, uint32_t canvas_h) {
  bool seen_anim = false;
  while (!chunks.done()) {
    auto c = chunks.next();
    if (!c.ok()) return Err(std::move(c).error());
    if (c->type == "ANIM") {
      if (c->payload.size() < 6) return invalid("the animation header is cut short");
      seen_anim = true;
      continue;
    }
    if (c->type != "ANMF") continue;
    if (!seen_anim) return invalid("an animation frame comes before the animation header");
    auto frame = read_frame(c->payload, canvas_w, canvas_h);
    if (!frame.ok()) return Err(std::move(frame).error());
    ChunkReader frame_chunks(frame->data);
    auto picture = picture_in(frame_chunks, frame->width, frame->height);
    if (!picture.ok()) return picture;
    DecodedImage canvas;
    canvas.width = canvas_w;
    canvas.height = canvas_h;
    canvas.rgba.assign(size_t{canvas_w} * canvas_h * 4, 0);
    for (uint32_t y = 0; y < frame->height; ++y) {
      const uint8_t* src = picture->rgba.data() + size_t{y} * frame->width * 4;
      uint8_t* dst = canvas.rgba.data() + ((size_t{frame->y} + y) * canvas_w + frame->x) * 4;
      for (uint32_t x = 0; x < frame->width * 4; x += 4) {
        if (frame->blend && src[x + 3] == 0) continue;
        std::copy_n(src + x, 4, dst + x);
      }
    }
    return canvas;
  }
  return invalid("the animation has no frames");
}

constexpr uint8_t kAnimationFlag = 0x02;

Checked<DecodedImage> extended(std::string_view vp8x, ChunkReader& chunks) {
  if (vp8x.size() < 10) return invalid("the extended header is cut short");
  const uint32_t width = le(vp8x, 4, 3) + 1, height = le(vp8x, 7, 3) + 1;
  FG_TRY(check_image_size(width, height));
  if (static_cast<unsigned char>(vp8x[0]) & kAnimationFlag)
    return first_frame(chunks, width, height);
  return picture_in(chunks, width, height);
}

}  // namespace

Checked<DecodedImage> decode_webp(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP")
    return invalid("no RIFF WebP header");
  uint32_t riff_size = le(bytes, 4, 4);
  if (riff_size < 4 || riff_size > bytes.size() - 8)
    return invalid("the file is shorter than its RIFF header says");
  ChunkReader chunks(bytes.substr(12, riff_size - 4));
  auto first = chunks.next();
  if (!first.ok()) return Err(std::move(first).error());
  if (first->type == "VP8X") return extended(first->payload, chunks);
  if (first->type == "VP8L") return lossless_picture(first->payload);
  if (first->type == "VP8 ") return decode_vp8(first->payload);
  return invalid("the first chunk is not a picture");
}

}  // namespace qm::fileguard
