/*
 * Checks that PNG, JPEG, WebP and GIF pictures come out as a bounded model picture and a
 * thumbnail, and that bad input is refused with a fixed sentence. The source pictures are made at
 * run time, apart from one GIF spelt out as bytes. Results and a refusal are also written as a
 * verdict and read back, which must lose neither the picture data nor the sentence.
 */
#include "file-guard/prepare_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_writer.h"
#include "webp_writer.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::fileguard::prepare_image_test {
namespace {

// Fills the pixels with a repeating byte pattern, so the alpha bytes vary unless alpha is false,
// when each is set to 255. JPEG output drops them, whatever alpha says.
std::string picture(int w, int h, bool png, bool alpha) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 7) % 251);
  if (!alpha) {
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  if (png) return testing::png_of(px.data(), w, h, 4);
  std::vector<unsigned char> rgb;
  for (size_t i = 0; i < px.size(); i += 4) rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
  return testing::jpeg_of(rgb.data(), w, h, 3);
}

TEST(PrepareImage, ScalesAndEncodesWithinTheReadersBounds) {
  struct Case {
    std::string bytes;
    ImageKind kind;
    uint32_t model_w, model_h, thumb_w, thumb_h;
    const char* media;
  };
  // Expected sizes keep the aspect ratio and round to the nearest pixel: 3000 by 2000 with the
  // longer side cut to 1568 gives a height of 1045.3, so 1045, while 2000 by 900 gives 705.6, so
  // 706. Smaller pictures are not enlarged. The source format does not decide the output type: the
  // opaque PNG becomes a JPEG.
  const Case cases[] = {
      {picture(3000, 2000, false, false), ImageKind::jpeg, 1568, 1045, 512, 341, "image/jpeg"},
      {picture(200, 900, true, true), ImageKind::png, 200, 900, 114, 512, "image/png"},
      {picture(40, 30, true, false), ImageKind::png, 40, 30, 40, 30, "image/jpeg"},
      {std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!"
                   "\xf9\x04\x01\x00\x00\x00\x00,\x00"
                   "\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                   43),
       ImageKind::gif, 1, 1, 1, 1, "image/png"},
      {testing::cwebp(testing::rgba_picture(1700, 60, testing::Style::gradient, true), 1700, 60,
                      "-lossless -exact"),
       ImageKind::webp, 1568, 55, 512, 18, "image/png"},
      {testing::cwebp(testing::rgba_picture(90, 120, testing::Style::few_colours, false), 90, 120,
                      "-lossless"),
       ImageKind::webp, 90, 120, 90, 120, "image/jpeg"},
      {testing::cwebp(testing::rgba_picture(2000, 900, testing::Style::gradient, false), 2000, 900,
                      "-q 80"),
       ImageKind::webp, 1568, 706, 512, 230, "image/jpeg"},
      {testing::cwebp(testing::rgba_picture(300, 200, testing::Style::noise, true), 300, 200,
                      "-q 60"),
       ImageKind::webp, 300, 200, 300, 200, "image/png"},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_image(c.bytes);
    ASSERT_TRUE(prepared.ok()) << prepared.error().sentence;
    EXPECT_EQ(prepared->kind, c.kind);
    EXPECT_EQ(prepared->model.width, c.model_w);
    EXPECT_EQ(prepared->model.height, c.model_h);
    EXPECT_EQ(prepared->thumbnail.width, c.thumb_w);
    EXPECT_EQ(prepared->thumbnail.height, c.thumb_h);
    EXPECT_EQ(prepared->model.media_type, c.media);
    auto back = read_prepared_image(write_image_verdict(prepared));
    ASSERT_TRUE(back.ok()) << back.error().sentence << back.error().cause;
    EXPECT_EQ(back->model.data, prepared->model.data);
  }
}

TEST(PrepareImage, Refusals) {
  EXPECT_EQ(prepare_image("not a picture").error().sentence,
            "the image is not a PNG, JPEG, WebP or GIF picture");
  // The length is given because the literal holds NUL bytes, the first of which would otherwise
  // end the string.
  EXPECT_EQ(prepare_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)).error().sentence,
            "Invalid WebP");
  std::string png = picture(10, 10, true, false);
  // The closing IEND chunk takes 12 bytes, so a cut of 20 also reaches into the chunk before it.
  EXPECT_EQ(prepare_image(png.substr(0, png.size() - 20)).error().sentence, "Invalid PNG");
  // One byte more than 20 * 1024 * 1024.
  EXPECT_EQ(prepare_image(std::string(20'971'521, 'x')).error().sentence,
            "the image is larger than the 20 MB limit");
  auto refused = read_prepared_image(write_image_verdict(prepare_image("nope")));
  EXPECT_EQ(refused.error().sentence, "the image is not a PNG, JPEG, WebP or GIF picture");
}

}  // namespace
}  // namespace qm::fileguard::prepare_image_test
