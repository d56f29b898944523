/*
 * Makes a project's square PNG icon from a PNG, JPEG or WebP picture. The file is read up to a
 * limit, its format is told from the first bytes, and the size in its header is held to the pixel
 * and memory limits before a decoder runs. The sandboxed checker then decodes it and hands back a
 * copy, and libvips crops and scales that copy. The order matters: the bytes from outside never
 * reach libvips, which is given only the checker's encoding.
 */
#include "desktop/projects/project_image.h"

#include <errno.h>
#include <sys/stat.h>
#include <fstream>
#include <optional>

#include "desktop/projects/vips_library.h"
#include "file-guard/image.h"
#include "tools/error.h"
#include "wasm-exec/document_guard.h"

namespace qm::desktop {
namespace {

// `other` stands for any signature that isn't recognised. It has no ImageKind, and that is how
// such files get refused.
enum class Format { png, jpeg, webp, other };

Format sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return Format::png;
  // The casts are needed because char may be signed, and a 0xFF byte would then compare as -1.
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return Format::jpeg;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::webp;
  return Format::other;
}

// Big-endian, as PNG and JPEG store numbers: bytes 01 2C give 300. None of these three readers
// checks its range, so the caller must have tested the size.
uint32_t be16(std::string_view b, size_t i) { return (uint8_t(b[i]) << 8) | uint8_t(b[i + 1]); }
uint32_t be32(std::string_view b, size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
uint32_t le(std::string_view b, size_t i, int n) {
  uint32_t v = 0;
  // Goes from the highest byte down: for bytes 2C 01 it takes 01 first, then (1 << 8) | 0x2C,
  // which is 300.
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | uint8_t(b[i + k]);
  return v;
}

// Width and height from the file's own header, before the decoder sees it,
// so that the pixel limits hold whatever the decoder reads ahead.
std::optional<std::pair<uint32_t, uint32_t>> header_size(Format format, std::string_view b) {
  if (format == Format::png) {
    // The IHDR chunk has to come first: 8 bytes of signature, 4 of length, the name at 12, the
    // width at 16 and the height at 20, which ends at byte 24.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    return std::make_pair(be32(b, 16), be32(b, 20));
  }
  if (format == Format::jpeg) {
    // Starts after the two-byte start marker. Each round expects a marker at i, and the loop
    // condition guarantees that the marker and its length can be read.
    size_t i = 2;
    while (i + 4 <= b.size()) {
      if (uint8_t(b[i]) != 0xFF) return std::nullopt;
      const uint8_t marker = uint8_t(b[i + 1]);
      // Extra 0xFF bytes may stand before a marker as padding, so just one is skipped.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone with no length after them, so reading one would take the next
      // bytes for a size.
      if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      const uint32_t length = be16(b, i + 2);
      // Frame headers hold the size. C4, C8 and CC lie in the same range but mean something else:
      // Huffman tables, a reserved code and arithmetic coding settings.
      const bool sof =
          marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > b.size()) return std::nullopt;
        // The frame stores the height at 5 and the width at 7, so they are swapped here to give
        // width first.
        return std::make_pair(be16(b, i + 7), be16(b, i + 5));
      }
      // The length counts its own two bytes but not the marker. With a length of 16 the next
      // marker is 18 bytes on; below 2 the segment is malformed.
      if (length < 2) return std::nullopt;
      i += 2 + length;
    }
    return std::nullopt;
  }
  if (format == Format::webp) {
    // 30 bytes reach the end of the last field read in the three layouts, so the reads below need
    // no tests of their own.
    if (b.size() < 30) return std::nullopt;
    const std::string_view chunk = b.substr(12, 4);
    // The size takes the low 14 bits of each field; the top two hold a scaling hint and are masked
    // off.
    if (chunk == "VP8 ") return std::make_pair(le(b, 26, 2) & 0x3FFF, le(b, 28, 2) & 0x3FFF);
    if (chunk == "VP8L") {
      // Width and height are packed as 14 bits each and stored less one, so 255 means 256 pixels.
      // VP8X below also stores its 24-bit sizes less one.
      const uint32_t bits = le(b, 21, 4);
      return std::make_pair((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (chunk == "VP8X") return std::make_pair(le(b, 24, 3) + 1, le(b, 27, 3) + 1);
  }
  return std::nullopt;
}

// Owns one reference to an image and drops it at the end of the scope. A copy would drop the same
// reference twice, so keep it in place.
struct Ref {
  VipsImage* image = nullptr;
  ~Ref() {
    if (image != nullptr) g_object_unref(image);
  }
};

std::optional<fileguard::ImageKind> guard_kind(Format format) {
  switch (format) {
    case Format::png:
      return fileguard::ImageKind::png;
    case Format::jpeg:
      return fileguard::ImageKind::jpeg;
    case Format::webp:
      return fileguard::ImageKind::webp;
    case Format::other:
      break;
  }
  return std::nullopt;
}

// The checker's copy of the picture (its own PNG or JPEG encoding, already
// held to its bounds by the guard's answer reader), opened with that one
// format's loader so libvips never guesses a format of its own here.
Result<VipsImage*, std::string> open_copy(const VipsCalls& v, const fileguard::Encoded& copy) {
  VipsImage* image = nullptr;
  // Starts as failed, so a media type that matches neither loader ends in the error branch. The
  // loaders don't copy the buffer, so `copy` has to outlive the image returned.
  int failed = -1;
  if (copy.media_type == "image/png")
    failed = v.pngload_buffer(const_cast<char*>(copy.data.data()), copy.data.size(), &image,
                              "access", VIPS_ACCESS_RANDOM, nullptr);
  else if (copy.media_type == "image/jpeg")
    failed = v.jpegload_buffer(const_cast<char*>(copy.data.data()), copy.data.size(), &image,
                               "access", VIPS_ACCESS_RANDOM, nullptr);
  if (failed != 0 || image == nullptr) {
    v.error_clear();
    if (image != nullptr) g_object_unref(image);
    return Err(std::string(kIconUnreadable));
  }
  // The opened image must have the size the checker stated; otherwise it is released and refused.
  if (v.image_get_width(image) != static_cast<int>(copy.width) ||
      v.image_get_height(image) != static_cast<int>(copy.height)) {
    g_object_unref(image);
    return Err(std::string(kIconUnreadable));
  }
  return image;
}

// The centred square of `in`, scaled to the icon's side, as an RGBA PNG.
Result<std::string, std::string> icon_png(const VipsCalls& v, VipsImage* in) {
  const int width = v.image_get_width(in);
  const int height = v.image_get_height(in);
  // For 640 by 480 the side is 480, and the crop starts 80 pixels from the left and 0 from the
  // top.
  const int side = std::min(width, height);
  if (side <= 0) return Err(std::string(kIconEmpty));

  // Each step's result sits in a Ref of its own, so the early returns release whatever was made so
  // far.
  Ref square, scaled, srgb, rgba, cast;
  // Each step takes the previous one's image, and || stops at the first failure. The kernel is
  // cubic when the picture is enlarged or kept, and linear when it shrinks.
  if (v.extract_area(in, &square.image, (width - side) / 2, (height - side) / 2, side, side,
                     nullptr) != 0 ||
      v.resize(square.image, &scaled.image, static_cast<double>(kIconSide) / side, "kernel",
               side <= kIconSide ? VIPS_KERNEL_CUBIC : VIPS_KERNEL_LINEAR, nullptr) != 0 ||
      v.colourspace(scaled.image, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0 ||
      v.cast_uchar(srgb.image, &cast.image, nullptr) != 0) {
    v.error_clear();
    return Err(std::string(kIconUnreadable));
  }
  VipsImage* last = cast.image;
  // Three bands have no alpha, so a fully opaque one is added.
  if (v.image_get_bands(last) == 3) {
    if (v.bandjoin_const1(last, &rgba.image, 255.0, nullptr) != 0) {
      v.error_clear();
      return Err(std::string(kIconUnreadable));
    }
    last = rgba.image;
  }
  if (v.image_get_width(last) != kIconSide || v.image_get_height(last) != kIconSide) {
    // Rounding in the resize may leave a pixel over or short: fit exactly.
    Ref exact;
    if (v.resize(last, &exact.image, static_cast<double>(kIconSide) / v.image_get_width(last),
                 "vscale", static_cast<double>(kIconSide) / v.image_get_height(last),
                 nullptr) != 0) {
      v.error_clear();
      return Err(std::string(kIconUnreadable));
    }
    // After the swap rgba holds the fitted image, which must live until the save, and exact
    // releases the one it replaced.
    std::swap(rgba.image, exact.image);
    last = rgba.image;
  }
  void* out = nullptr;
  size_t out_size = 0;
  // libvips works lazily, so pixel errors from earlier steps may first show up here. The message
  // is copied before the buffer is cleared.
  if (v.pngsave_buffer(last, &out, &out_size, nullptr) != 0) {
    std::string text = v.error_buffer();
    v.error_clear();
    return Err(text.empty() ? std::string(kIconUnreadable) : text);
  }
  std::string png(static_cast<const char*>(out), out_size);
  g_free(out);
  return png;
}

}  // namespace

std::string icon_refusal(const fileguard::Refusal& refusal) {
  // A verdict on the picture gets the icon's own wording, while other refusals keep the guard's
  // sentence.
  if (refusal.is_verdict()) return kIconUnreadable;
  return refusal.sentence;
}

Result<std::string, std::string> project_image_from_bytes(std::string_view bytes) {
  if (bytes.size() > kIconFileLimit) return Err(std::string(kIconTooBig));
  const Format format = sniff(bytes);
  const auto kind = guard_kind(format);
  if (!kind) return Err(std::string(kChoosePngJpegWebp));
  auto declared = header_size(format, bytes);
  if (!declared) return Err(std::string(kIconUnreadable));
  if (declared->first == 0 || declared->second == 0) return Err(std::string(kIconEmpty));
  // The sides are multiplied in 64 bits, since 65536 by 65536 would wrap to 0 in 32. The factor 4
  // counts four bytes for each pixel.
  if (declared->first > static_cast<uint32_t>(kIconPixelLimit) ||
      declared->second > static_cast<uint32_t>(kIconPixelLimit) ||
      static_cast<uint64_t>(declared->first) * declared->second * 4 > kIconMemoryLimit ||
      !fileguard::check_image_size(declared->first, declared->second).ok())
    return Err(std::string(kIconTooManyPixels));

  // The picture from outside is decoded by the file guard's checker, in the
  // sandbox, never in this process; what comes back is the checker's copy.
  auto prepared = wasm::document_guard()->prepare_image(bytes);
  if (!prepared.ok()) return Err(icon_refusal(prepared.error()));
  // The checker must agree with the format found in the first bytes. The limits are then held
  // again to the size it reports, as the header's claim was only read, not decoded.
  if (prepared->kind != *kind) return Err(std::string(kIconUnreadable));
  if (prepared->width > static_cast<uint32_t>(kIconPixelLimit) ||
      prepared->height > static_cast<uint32_t>(kIconPixelLimit))
    return Err(std::string(kIconTooManyPixels));
  const VipsCalls* vips = vips_calls();
  if (vips == nullptr) return Err(std::string(kIconUnreadable));
  auto copy = open_copy(*vips, prepared->model);
  if (!copy.ok()) return Err(copy.error());
  Ref in;
  // The Ref takes over the image from open_copy, and icon_png only borrows it. `prepared` was
  // declared earlier, so its buffer is destroyed after the image.
  in.image = *copy;
  return icon_png(*vips, in.image);
}

Result<std::string, std::string> prepare_project_image(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link is refused here even when it leads to a picture.
  if (::lstat(path.c_str(), &st) != 0) return Err(tools::Error::from_errno(errno).message);
  if (!S_ISREG(st.st_mode)) return Err(std::string(kChoosePngJpegWebp));
  if (static_cast<uint64_t>(st.st_size) > kIconFileLimit) return Err(std::string(kIconTooBig));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(tools::Error::from_errno(errno).message);
  // One byte more than the limit is asked for: if it arrives, the file is too big, even if it grew
  // after the size test above.
  std::string bytes(static_cast<size_t>(kIconFileLimit) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so testing the stream as a whole
  // would refuse ordinary files.
  if (in.bad()) return Err(tools::Error::from_errno(EIO).message);
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kIconFileLimit) return Err(std::string(kIconTooBig));
  return project_image_from_bytes(bytes);
}

}  // namespace qm::desktop
