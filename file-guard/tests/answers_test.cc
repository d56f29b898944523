/*
 * Feeds checker answers to the host's two readers, read_file_check_answer and read_prepared_image,
 * and compares the report or refusal that comes back. Many answers are raw JSON passed through
 * helpers that reduce the result to "ok" or the refusal's sentence, so a table row needs one
 * string comparison. Others come from the real checks and writers, which holds writer and reader
 * to one format. Sentences are compared in full, so rewording one in the library breaks rows here.
 * The last two tables test the base64 decoder and the signature checks directly.
 */
#include "file-guard/answers.h"

#include <gtest/gtest.h>

#include <string>

#include "file-guard/check.h"
#include "file-guard/image.h"
#include "file-guard/prepare_image.h"
#include "file-guard/verdict.h"

namespace qm::fileguard {
namespace {

// The default kind and size are what the table's accepted answers claim. A row that claims 1235
// bytes therefore tests the comparison with the real file, not the parsing.
std::string doc_sentence(const std::string& answer, DocKind kind = DocKind::pdf,
                         uint64_t size = 1234) {
  auto r = read_file_check_answer(answer, kind, size);
  return r.ok() ? std::string("ok") : r.error().sentence;
}

const std::string kUnreadable = "the file check gave no readable answer";

TEST(ReadFileCheckAnswer, Table) {
  std::string accepted =
      R"({"accepted":{"kind":"pdf","bytes":1234,"pages":3,"extra":[1,{"x":2}]}})";
  auto r = read_file_check_answer(accepted, DocKind::pdf, 1234);
  ASSERT_TRUE(r.ok()) << r.error().cause;
  EXPECT_EQ(r->pages, 3u);
  EXPECT_FALSE(r->width.has_value());
  EXPECT_FALSE(r->text.has_value());
  // An answer may be an object or an array by position, and the array needs exactly nine elements:
  // eight or ten are unreadable. Unknown keys such as "extra" are ignored, but a repeated key is
  // refused. 4294967296 is 2^32, one more than a 32-bit page count can hold. Whitespace may follow
  // the answer, a second value may not.
  const std::pair<std::string, std::string> cases[] = {
      {accepted, "ok"},
      {R"({"accepted":{"kind":"pdf","bytes":1234,"bytes":1234}})", kUnreadable},
      {R"("accepted")", kUnreadable},
      {accepted + " {}", kUnreadable},
      {accepted + " \r\n\t", "ok"},
      {R"({"other":1})", kUnreadable},
      {R"({"accepted":{"kind":"pdf"}})", kUnreadable},
      {R"({"accepted":["pdf",1234,3,null,null,null,null,null,"t"]})", "ok"},
      {R"({"accepted":["pdf",1234,3,null,null,null,null,null]})", kUnreadable},
      {R"({"accepted":["pdf",1234,3,null,null,null,null,null,"t",1]})", kUnreadable},
      {R"({"accepted":{"kind":{"pdf":null},"bytes":1234}})", "ok"},
      {R"({"accepted":{"kind":"pdf","bytes":1234,"pages":4294967296}})", kUnreadable},
      {R"({"accepted":{"kind":"pdf","bytes":1234,"pages":-1}})", kUnreadable},
      {R"({"accepted":{"kind":"pdf","bytes":1234,"pages":1.5}})", kUnreadable},
      {R"({"accepted":{"kind":"docx","bytes":1234}})", "the file check described a different file"},
      {R"({"accepted":{"kind":"pdf","bytes":1235}})", "the file check described a different file"},
      {std::string(129, '[') + std::string(129, ']'), kUnreadable},
  };
  for (const auto& [answer, want] : cases)
    EXPECT_EQ(doc_sentence(answer), want) << answer.substr(0, 80);
}

TEST(ReadFileCheckAnswer, SizeCapAndRefusals) {
  std::string padded = R"({"refused":"x"})";
  // Spaces bring the answer to exactly 65,536 bytes, the largest size accepted. One more space is
  // refused, so trailing whitespace counts towards the cap although the parser ignores it.
  padded += std::string(65'536 - padded.size(), ' ');
  EXPECT_EQ(doc_sentence(padded), "x");
  EXPECT_EQ(doc_sentence(padded + " "), "the file check produced too much output");
  // Runs of whitespace in a refusal become one space and the ends are trimmed, so a sentence of
  // blanks comes back empty but is still a refusal. A sentence of 301 letters is cut to 300.
  EXPECT_EQ(doc_sentence(R"({"refused":"  the   file\tis\nbad  "})"), "the file is bad");
  EXPECT_EQ(doc_sentence(R"({"refused":"   "})"), "");
  EXPECT_EQ(doc_sentence("{\"refused\":\"" + std::string(301, 'a') + "\"}"), std::string(300, 'a'));
  auto r = read_file_check_answer(R"({"accepted":{"kind":"txt","bytes":1,"text":"\u0001\u0002"}})",
                                  DocKind::txt, 1);
  ASSERT_TRUE(r.ok());
  // Both control characters are dropped, which leaves a text that is present and empty, not
  // absent.
  EXPECT_EQ(r->text, "");
}

TEST(ReadFileCheckAnswer, ReadsWhatTheWriterWrites) {
  Report report;
  report.kind = DocKind::xlsx;
  report.bytes = 99;
  report.sheets = 2;
  report.text = "a \"quoted\" \\ text\n";
  auto back = read_file_check_answer(write_document_verdict(report), DocKind::xlsx, 99);
  ASSERT_TRUE(back.ok()) << back.error().cause;
  EXPECT_EQ(back->sheets, 2u);
  // The quotes and the backslash survive escaping and parsing, while the final newline is trimmed
  // on the way.
  EXPECT_EQ(back->text, "a \"quoted\" \\ text");
  auto refusal =
      read_file_check_answer(write_document_verdict(refuse("the file is empty")), DocKind::txt, 0);
  EXPECT_EQ(refusal.error().sentence, "the file is empty");
}

// Packs three bytes into 24 bits and emits them as four 6-bit digits. For "hi" the value is
// 0x686900, whose digits 26, 6 and 36 give "aGk", and one '=' fills the group. The uint8_t casts
// keep bytes from 0x80 up from being sign-extended into the neighbouring bits.
std::string b64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  // The loop leaves zero, one or two bytes for the branches below.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
    for (int k2 = 18; k2 >= 0; k2 -= 6) out.push_back(k[(v >> k2) & 63]);
  }
  if (s.size() - i == 1) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Only a signature followed by filler, not a decodable picture: the reader accepts these, so it
// goes by the leading bytes. The explicit length must match the literal.
const std::string kPng("\x89PNG\r\n\x1A\nrest", 12);
const std::string kJpeg("\xFF\xD8\xFF\xE0rest", 8);

std::string encoded(const std::string& type, int w, int h, const std::string& data) {
  return R"({"media_type":")" + type + R"(","width":)" + std::to_string(w) + R"(,"height":)" +
         std::to_string(h) + R"(,"data":")" + b64(data) + "\"}";
}

// Both arguments are spliced in as JSON objects, not as quoted strings. The outer 4000 by 3000 is
// not held to the limits that apply to the two encoded pictures.
std::string image_sentence(const std::string& model, const std::string& thumb) {
  std::string answer = R"({"prepared":{"kind":"webp","width":4000,"height":3000,"model":)" + model +
                       R"(,"thumbnail":)" + thumb + "}}";
  auto r = read_prepared_image(answer);
  return r.ok() ? std::string("ok") : r.error().sentence;
}

// The model picture may be up to 1568 on a side and the thumbnail up to 512, and a side of zero is
// refused. The media type must match in letter case and agree with the signature in the data.
TEST(ReadPreparedImage, Bounds) {
  const std::string kDifferent = "the image check described a different image";
  std::string thumb = encoded("image/png", 512, 512, kPng);
  EXPECT_EQ(image_sentence(encoded("image/jpeg", 1568, 1, kJpeg), thumb), "ok");
  EXPECT_EQ(image_sentence(encoded("image/JPEG", 10, 10, kJpeg), thumb), kDifferent);
  EXPECT_EQ(image_sentence(encoded("image/png", 10, 10, kJpeg), thumb), kDifferent);
  EXPECT_EQ(image_sentence(encoded("image/jpeg", 1569, 10, kJpeg), thumb), kDifferent);
  EXPECT_EQ(image_sentence(encoded("image/jpeg", 0, 10, kJpeg), thumb), kDifferent);
  EXPECT_EQ(
      image_sentence(encoded("image/jpeg", 10, 10, kJpeg), encoded("image/png", 513, 1, kPng)),
      kDifferent);
  // 3,750,001 bytes encode to 5,000,004 characters, well below the cap on the whole answer, so the
  // refusal comes from the picture's own size limit.
  std::string big = kPng + std::string(3'750'001 - kPng.size(), 'x');
  EXPECT_EQ(image_sentence(encoded("image/jpeg", 10, 10, kJpeg), encoded("image/png", 5, 5, big)),
            kDifferent);
  std::string unpadded = encoded("image/jpeg", 10, 10, kJpeg);
  // The eight JPEG bytes leave two over after two groups of three, so the data ends in a single
  // '='. Removing it makes the base64 malformed, which counts as an unreadable answer, not a
  // different image.
  unpadded.erase(unpadded.rfind('='), 1);
  EXPECT_EQ(image_sentence(unpadded, thumb), "the image check gave no readable answer");
  std::string answer = R"({"prepared":{"kind":"png","width":1,"height":1,"model":)" + thumb +
                       R"(,"thumbnail":)" + thumb + "}}";
  // One byte over 8,388,608 (8 * 1024 * 1024). The pop_back below removes one padding space, which
  // brings the same answer to the cap, where it is accepted.
  answer += std::string(8'388'609 - answer.size(), ' ');
  EXPECT_EQ(read_prepared_image(answer).error().sentence,
            "the image check produced too much output");
  answer.pop_back();
  EXPECT_TRUE(read_prepared_image(answer).ok());
}

// Whether a refusal judges the file or says the check could not be made,
// from where each is made: the checks themselves, the answers the checker
// writes, and the host's reading of those answers.
TEST(RefusalKind, EachRefusalSaysWhatItIsAbout) {
  // The signature is intact, so the bytes are recognised as a PNG and fail only in what follows
  // it.
  const std::string bad_png = std::string("\x89PNG\r\n\x1A\n", 8) + "garbage";
  // Four pixels cannot fit in three bytes, whatever the number of channels. The mismatch is the
  // decoder's, so it is expected as an engine failure and not as a verdict on the file.
  const DecodedImage short_pixels{2, 2, std::vector<uint8_t>(3)};
  std::string too_long = R"({"refused":"x"})";
  too_long += std::string(65'537 - too_long.size(), ' ');
  // An unexpected success is recorded and yields an empty Refusal, because reading the error of a
  // successful result is not an option. The remaining rows are still built and compared.
  auto error_of = [](const auto& checked) {
    EXPECT_FALSE(checked.ok());
    return checked.ok() ? Refusal{} : checked.error();
  };
  constexpr auto verdict = RefusalKind::verdict;
  constexpr auto failure = RefusalKind::engine_failure;
  const struct {
    const char* name;
    Refusal refusal;
    RefusalKind kind;
    const char* sentence;
  } cases[] = {
      {"a malformed PNG", error_of(check_png(bad_png)), verdict, "Invalid PNG"},
      {"not a picture", error_of(prepare_image("not a picture")), verdict,
       "the image is not a PNG, JPEG, WebP or GIF picture"},
      {"a malformed PNG through the answer",
       error_of(read_prepared_image(write_image_verdict(prepare_image(bad_png)))), verdict,
       "Invalid PNG"},
      {"an empty file through the answer",
       error_of(read_file_check_answer(write_document_verdict(check_file(DocKind::txt, "")),
                                       DocKind::txt, 0)),
       verdict, "the file is empty"},
      {"pixels the decoder miscounted",
       error_of(prepare_decoded_image(ImageKind::png, short_pixels)), failure,
       "the image could not be decoded"},
      {"a failed check through the answer",
       error_of(read_prepared_image(
           write_image_verdict(prepare_decoded_image(ImageKind::png, short_pixels)))),
       failure, "the image could not be decoded"},
      {"a document answer of a failed check",
       error_of(read_file_check_answer(R"({"failed":"the checker has no entry named x"})",
                                       DocKind::pdf, 1)),
       failure, "the checker has no entry named x"},
      {"an unreadable image answer", error_of(read_prepared_image("Invalid answer")), failure,
       "the image check gave no readable answer"},
      {"a failure that is not a string",
       error_of(read_file_check_answer(R"({"failed":3})", DocKind::pdf, 1)), failure,
       "the file check gave no readable answer"},
      {"too much output", error_of(read_file_check_answer(too_long, DocKind::pdf, 1)), failure,
       "the file check produced too much output"},
      {"a report of another file",
       error_of(
           read_file_check_answer(R"({"accepted":{"kind":"docx","bytes":1}})", DocKind::pdf, 1)),
       failure, "the file check described a different file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.refusal.kind, c.kind) << c.name;
    EXPECT_EQ(c.refusal.sentence, c.sentence) << c.name;
  }
}

// Each byte string has one accepted spelling. In "aGl=" the last digit is 37, binary 100101, whose
// low two bits belong to no byte and must be zero; "aGk=" ends in 36, which has them clear. With
// two '=' the low four bits must be zero, so "aA==" passes and "aB==" does not.
TEST(CanonicalBase64, Table) {
  EXPECT_EQ(decode_canonical_base64("aGk="), "hi");
  EXPECT_EQ(decode_canonical_base64("aGl="), std::nullopt);  // stray bits
  EXPECT_EQ(decode_canonical_base64("aGk"), std::nullopt);
  EXPECT_EQ(decode_canonical_base64("a=Gk"), std::nullopt);
  EXPECT_EQ(decode_canonical_base64(""), "");
  EXPECT_EQ(decode_canonical_base64("aA=="), std::string("h"));
  EXPECT_EQ(decode_canonical_base64("aB=="), std::nullopt);
}

TEST(ImageMagic, Table) {
  // The length is given because the literal holds NUL bytes, at which a plain conversion would
  // stop.
  EXPECT_EQ(image_magic_kind(std::string("RIFF\0\0\0\0WEBX", 12)), std::nullopt);
  EXPECT_EQ(image_magic_kind(std::string("RIFF\0\0\0\0WEBP", 12)), ImageKind::webp);
  EXPECT_EQ(image_magic_kind("GIF89a"), ImageKind::gif);
  EXPECT_EQ(image_magic_kind("\xFF\xD8"), std::nullopt);
  EXPECT_EQ(image_magic_kind("\xFF\xD8\xFF"), ImageKind::jpeg);
  EXPECT_EQ(image_magic_kind(std::string("\x89PNG\r\n\x1A", 7)), std::nullopt);
  // The literal is split because 'f' is a hex digit and would be read as part of \x18. Eleven
  // bytes cut the four-letter brand short, so nothing matches.
  EXPECT_FALSE(
      is_heif_image(std::string("\0\0\0\x18"
                                "ftyphei",
                                11)));
  EXPECT_TRUE(
      is_heif_image(std::string("\0\0\0\x18"
                                "ftypheic",
                                12)));
  EXPECT_FALSE(
      is_heif_image(std::string("\0\0\0\x18"
                                "ftypisom",
                                12)));
}

}  // namespace
}  // namespace qm::fileguard
