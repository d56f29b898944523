/*
 * Runs check_file on whole files built in memory and compares either the refusal sentence or the
 * fields of the report. The refusals cover the size limit, a name that disagrees with the
 * contents, and a forbidden image filter inside a PDF. PDF and Office inputs come from the test
 * writers, so each test can alter one thing in an otherwise accepted file.
 */
#include "file-guard/check.h"

#include <gtest/gtest.h>

#include <string>

#include "ooxml_packager.h"
#include "pdf_writer.h"

namespace qm::fileguard {
namespace {

std::string sentence(DocKind kind, const std::string& bytes) {
  auto r = check_file(kind, bytes);
  return r.ok() ? std::string("ok") : r.error().sentence;
}

TEST(CheckFile, SizeLimitComesFirst) {
  // The limit is 20 * 1024 * 1024 bytes and is inclusive: this size passes and one byte more is
  // refused.
  std::string exact(20'971'520, 'a');
  EXPECT_EQ(sentence(DocKind::txt, exact), "ok");
  exact.push_back('a');
  EXPECT_EQ(sentence(DocKind::txt, exact), "the file is larger than the 20 MB limit");
}

TEST(CheckFile, NamedKindAgainstContents) {
  std::string pdf = testing::PdfWriter::simple().build();
  std::string zip = testing::word_package().zip();
  // How far the contents are named depends on the claimed kind. The same Word package is just a
  // ZIP archive when named as CSV, but is recognised as a Word document when named as a workbook.
  // Empty input also differs: a PDF is told its contents are not one, a CSV that it is empty.
  const std::tuple<DocKind, std::string, std::string> cases[] = {
      {DocKind::png, pdf, "the file is named as a PNG image but its contents are a PDF"},
      {DocKind::png, "\xFF\xD8\xFF\xE0",
       "the file is named as a PNG image but its contents are a JPEG image"},
      {DocKind::docx, pdf, "the file is named as a Word document but its contents are a PDF"},
      {DocKind::csv, zip, "the file is named as a CSV file but its contents are a ZIP archive"},
      {DocKind::pdf, "just text", "the file is named as a PDF but its contents are not one"},
      {DocKind::xlsx, std::string("MZ\x90\0", 4),
       "the file is named as an Excel workbook but its contents are a Windows program"},
      {DocKind::txt, "<html><body>x",
       "the file is named as a text file but its contents are an HTML page"},
      {DocKind::pdf, "", "the file is named as a PDF but its contents are not one"},
      {DocKind::csv, "", "the file is empty"},
      {DocKind::xlsx, zip,
       "the file is named as an Excel workbook but its contents are a Word document"},
  };
  for (const auto& [kind, bytes, want] : cases) EXPECT_EQ(sentence(kind, bytes), want) << want;
}

TEST(CheckFile, Reports) {
  std::string pdf = testing::PdfWriter::simple(4, "Page text").build();
  auto report = check_file(DocKind::pdf, pdf);
  ASSERT_TRUE(report.ok()) << report.error().sentence;
  EXPECT_EQ(report->kind, DocKind::pdf);
  EXPECT_EQ(report->bytes, pdf.size());
  EXPECT_EQ(report->pages, 4u);
  // Four pages are counted but the text of only three appears, so the preview does not cover the
  // whole document.
  EXPECT_EQ(report->text, "Page text Page text Page text");
  EXPECT_FALSE(report->width.has_value());

  // A PDF without text is accepted, and its text is present but empty.
  testing::PdfWriter blank = testing::PdfWriter::simple(2, "");
  auto empty = check_file(DocKind::pdf, blank.build());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->pages, 2u);

  auto csv = check_file(DocKind::csv, "a,b\nc,d\n");
  ASSERT_TRUE(csv.ok());
  // The final newline ends the second row and does not start a third. In the text the line break
  // between rows becomes a space.
  EXPECT_EQ(csv->rows, 2u);
  EXPECT_EQ(csv->text, "a,b c,d");
  auto docx = check_file(DocKind::docx, testing::word_package().zip());
  ASSERT_TRUE(docx.ok());
  EXPECT_EQ(docx->text, "Hello");
}

TEST(CheckFile, PdfImageRule) {
  testing::PdfWriter w = testing::PdfWriter::simple();
  // The forbidden filter stands second in the list, so looking at the first name alone would miss
  // it. The stream is empty, which means the filter's name is enough for a refusal.
  w.objects[41] = "<< /Filter [/FlateDecode /JBIG2Decode] /Length 0 >>\nstream\n\nendstream";
  EXPECT_EQ(sentence(DocKind::pdf, w.build()),
            "PDF contains a JBIG2 image, which Quenmoor does not accept from outside");
}

}  // namespace
}  // namespace qm::fileguard
