// The checker module answers byte for byte as the native check does. Runs
// the module under Node's WASI (the engine's own runner is not part of this
// library); skipped when the module or Node is not available.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "file-guard/answers.h"
#include "file-guard/check.h"
#include "file-guard/inflate.h"
#include "file-guard/prepare_image.h"
#include "file-guard/verdict.h"
#include "jpeg_fixtures.h"
#include "libjpeg_writer.h"
#include "ooxml_packager.h"
#include "pdf_writer.h"
#include "picture_writer.h"
#include "webp_writer.h"

namespace qm::fileguard {
namespace {

std::string picture(int w, int h, bool png) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 13) % 253);
  return png ? testing::png_of(px.data(), w, h, 4) : testing::jpeg_of(px.data(), w, h, 4);
}

testing::LibjpegOptions progressive_with_restarts() {
  testing::LibjpegOptions o;
  o.width = 90;
  o.height = 60;
  o.progressive = true;
  o.restart_rows = 1;
  o.luma_h = o.luma_v = 2;
  return o;
}

std::string run_guest(const std::string& entry, const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() / ("fg-guest-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto in_path = dir / "input";
  std::ofstream(in_path, std::ios::binary) << input;
  std::string cmd = "cat '" + in_path.string() + "' | node --no-warnings '" +
                    std::string(QM_FILE_GUARD_RUNNER) + "' '" + QM_FILE_GUARD_WASM + "' " + entry;
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "popen failed";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  std::filesystem::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "exit " + std::to_string(status) + ": " + out;
  return out;
}

// A Word document with pictures long enough for the guest's CRC of large
// ranges (which runs in lanes, and above 192,384 bytes by a sparse multiple
// of the polynomial over 16-byte blocks), of lengths that leave a remainder
// past the lanes or the blocks, from none to 15 bytes, stored and deflated;
// with `wrong_crc`, the last picture's recorded CRC is off by one bit, which
// both builds must refuse alike.
std::string document_with_pictures(bool wrong_crc) {
  testing::Package p = testing::word_package();
  std::mt19937 rng(11);
  const size_t sizes[] = {65536,   65537,       65536 + 255, 192'383,        192'384,
                          192'399, 16 * 20'000, 300'001,     (1 << 20) + 13, 3 * (1 << 20) + 7};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string picture(sizes[i], '\0');
    for (char& c : picture) c = static_cast<char>(rng());
    const std::string name = "word/media/image" + std::to_string(i) + ".png";
    p.set(name, picture);
    p.overrides["/" + name] = "image/png";
  }
  std::vector<testing::ZipFile> files(1);
  files[0].name = "[Content_Types].xml";
  files[0].data = p.content_types();
  for (const auto& [name, content] : p.parts) {
    testing::ZipFile f;
    f.name = name;
    f.data = content;
    f.method = files.size() % 2 ? 0 : 8;
    files.push_back(f);
  }
  if (wrong_crc) files.back().declared_crc = crc32(files.back().data) ^ 1;
  return testing::build_zip(files);
}

// A Word document whose text repeats runs of letters at every distance
// from 14 to 33 bytes back, each repeat from 3 to 40 bytes long and ended by
// a letter that breaks it: the deflated body is matches of those lengths and
// distances, which the guest copies 16 bytes at a time, and those of up to
// 32 bytes without a loop.
std::string document_of_short_matches() {
  std::mt19937 rng(13);
  auto letters = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  std::string text;
  for (size_t distance = 14; distance <= 33; ++distance) {
    for (size_t length = 3; length <= 40; ++length) {
      std::string run = letters(distance);
      // The repeat continues into itself once it is longer than the distance.
      std::string repeat;
      for (size_t i = 0; i < length; ++i) repeat += run[i % distance];
      text += run + repeat + "0";
    }
  }
  return testing::word_package(testing::paragraph(text)).zip();
}

class GuestAgainstNative : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(QM_FILE_GUARD_WASM) ||
        std::system("node --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the checker module or node is not available";
    }
  }
};

TEST_F(GuestAgainstNative, FixturesGetIdenticalAnswers) {
  std::string rows = "<row><c t=\"inlineStr\"><is><t>A</t></is></c><c t=\"s\"><v>0</v></c></row>";
  testing::Package macro = testing::word_package();
  macro.set("word/vbaProject.bin", "x");
  // Runs of text whose ends (the next markup, a reference before it) lie
  // at every distance from a block of 16 and of 64 bytes, for the guest's
  // own byte search.
  std::string long_runs;
  for (size_t n : {1, 15, 16, 17, 31, 63, 64, 65, 80, 127, 128, 129, 200, 1000}) {
    long_runs += testing::paragraph(std::string(n, 'x'));
    long_runs += testing::paragraph(std::string(n, 'y') + "&amp;" + std::string(n + 3, 'z'));
  }
  const std::pair<DocKind, std::string> fixtures[] = {
      {DocKind::txt, "hello\n  world\t"},
      {DocKind::csv, "a,b\n=SUM(A1),x\n"},
      {DocKind::csv, "a;b\n1,2\n"},
      {DocKind::txt, std::string("\xFF\xFE", 2)},
      {DocKind::pdf, testing::PdfWriter::simple(3, "Guest text").build()},
      {DocKind::png, testing::PdfWriter::simple().build()},
      {DocKind::docx,
       testing::word_package("<w:p><w:r><w:t>caf\xC3\xA9 \xE2\x80\x8B ok</w:t></w:r></w:p>").zip()},
      {DocKind::docx, macro.zip()},
      {DocKind::docx, testing::word_package(long_runs).zip()},
      {DocKind::docx, document_of_short_matches()},
      {DocKind::docx, document_with_pictures(false)},
      {DocKind::docx, document_with_pictures(true)},
      {DocKind::xlsx, testing::workbook_package(rows, {"B"}).zip()},
      {DocKind::pptx, testing::presentation_package({"one", "two"}).zip()},
      {DocKind::xlsx, testing::presentation_package({"x"}).zip()},
      {DocKind::jpeg, testing::libjpeg_file(progressive_with_restarts())},
      {DocKind::jpeg, testing::jpeg_header_only()},
      {DocKind::jpeg, testing::jpeg_with_overflowing_huffman_table(testing::libjpeg_file({}))},
      {DocKind::jpeg, testing::libjpeg_file({}).substr(0, testing::libjpeg_file({}).size() - 2)},
  };
  for (const auto& [kind, bytes] : fixtures) {
    std::string native = write_document_verdict(check_file(kind, bytes));
    EXPECT_EQ(run_guest(std::string(doc_kind_word(kind)), bytes), native) << native;
  }
}

TEST_F(GuestAgainstNative, PreparedImagesAreIdentical) {
  // A small PNG with transparency and an opaque one, written by our own test writer.
  std::string with_alpha = testing::word_package().zip();  // not a picture
  EXPECT_EQ(run_guest("prepare-image", with_alpha), write_image_verdict(prepare_image(with_alpha)));
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string lossless =
      testing::cwebp(testing::rgba_picture(700, 300, testing::Style::gradient, true), 700, 300,
                     "-lossless -exact");
  ASSERT_FALSE(lossless.empty());
  std::string lossy = testing::cwebp(testing::rgba_picture(500, 300, testing::Style::noise, true),
                                     500, 300, "-q 70 -alpha_method 1 -alpha_filter best");
  ASSERT_FALSE(lossy.empty());
  std::string cut = lossless.substr(0, lossless.size() / 2);
  cut[4] = static_cast<char>(cut.size() - 8);
  cut[5] = static_cast<char>((cut.size() - 8) >> 8);
  cut[6] = static_cast<char>((cut.size() - 8) >> 16);
  const std::string jpeg = testing::libjpeg_file(progressive_with_restarts());
  for (const std::string& bytes :
       {png, std::string("GIF89a"), picture(1800, 700, true), picture(900, 600, false), lossless,
        cut, lossy, lossy.substr(0, lossy.size() - 100), jpeg, jpeg.substr(0, jpeg.size() - 2),
        testing::jpeg_header_only(), testing::jpeg_with_overflowing_huffman_table(jpeg)}) {
    EXPECT_EQ(run_guest("prepare-image", bytes), write_image_verdict(prepare_image(bytes)));
  }
}

TEST_F(GuestAgainstNative, OversizedInputIsRefusedInTheGuestToo) {
  std::string big(20'971'521, 'a');
  EXPECT_EQ(run_guest("txt", big), "{\"refused\":\"the file is larger than the 20 MB limit\"}");
}

// The module's answers carry whether it judged the file or could not check
// it, and the host reads each back as the same kind.
TEST_F(GuestAgainstNative, RefusalsCarryTheirKindAcrossTheBoundary) {
  const std::string bad_png = std::string("\x89PNG\r\n\x1A\n", 8) + "garbage";
  const struct {
    const char* entry;
    std::string input;
    RefusalKind kind;
    const char* sentence;
  } cases[] = {
      {"png", bad_png, RefusalKind::verdict, "Invalid PNG"},
      {"no-such-entry", "x", RefusalKind::engine_failure,
       "the checker has no entry named no-such-entry"},
  };
  for (const auto& c : cases) {
    auto read = read_file_check_answer(run_guest(c.entry, c.input), DocKind::png, c.input.size());
    ASSERT_FALSE(read.ok()) << c.entry;
    EXPECT_EQ(read.error().kind, c.kind) << c.entry;
    EXPECT_EQ(read.error().sentence, c.sentence) << c.entry;
  }
}

}  // namespace
}  // namespace qm::fileguard
