// The alpha of a lossy picture (an ALPH chunk): one header byte, then the
// values raw or as the green channel of a headerless lossless image, each
// row possibly stored as differences from a prediction by its neighbours
// to the left, above, or both.
#include <string>

#include "file-guard/webp.h"

namespace qm::fileguard {
namespace {

Err<Refusal> invalid(std::string cause) { return refuse("Invalid WebP", std::move(cause)); }

enum Filter { kNone, kHorizontal, kVertical, kGradient };

// Undoes the filter in place, row by row; the first row is always
// predicted from the left, starting from 0.
void unfilter(Filter filter, uint32_t width, uint32_t height, std::vector<uint8_t>& a) {
  if (filter == kNone) return;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = a.data() + size_t{y} * width;
    const uint8_t* above = y > 0 ? row - width : nullptr;
    if (above == nullptr || filter == kHorizontal) {
      uint8_t left = above ? above[0] : 0;
      for (uint32_t x = 0; x < width; ++x) left = row[x] = static_cast<uint8_t>(row[x] + left);
    } else if (filter == kVertical) {
      for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(row[x] + above[x]);
    } else {
      row[0] = static_cast<uint8_t>(row[0] + above[0]);
      for (uint32_t x = 1; x < width; ++x) {
        int predicted = row[x - 1] + above[x] - above[x - 1];
        predicted = predicted < 0 ? 0 : predicted > 255 ? 255 : predicted;
        row[x] = static_cast<uint8_t>(row[x] + predicted);
      }
    }
  }
}

}  // namespace

CheckStatus apply_alpha(std::string_view alph, DecodedImage& picture) {
  if (alph.empty()) return invalid("the alpha chunk is empty");
  const unsigned header = static_cast<unsigned char>(alph[0]);
  const unsigned compression = header & 3, filter = (header >> 2) & 3;
  const unsigned preprocessing = (header >> 4) & 3, reserved = header >> 6;
  if (compression > 1 || preprocessing > 1 || reserved != 0)
    return invalid("the alpha chunk's header is unknown");
  const uint32_t w = picture.width, h = picture.height;
  const std::string_view data = alph.substr(1);
  std::vector<uint8_t> alpha;
  if (compression == 0) {
    if (data.size() < size_t{w} * h) return invalid("the alpha chunk is cut short");
    alpha.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(size_t{w} * h));
  } else {
    auto argb = decode_vp8l_stream(data, w, h);
    if (!argb.ok()) return Err(std::move(argb).error());
    alpha.resize(argb->size());
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>((*argb)[i] >> 8);
  }
  unfilter(static_cast<Filter>(filter), w, h, alpha);
  for (size_t i = 0; i < alpha.size(); ++i) picture.rgba[i * 4 + 3] = alpha[i];
  return {};
}

}  // namespace qm::fileguard
