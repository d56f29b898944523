/*
 * Generates PDF files with PdfWriter, changes single objects or trailer entries, and checks what
 * check_pdf makes of the bytes. Most tests go through pdf_sentence and compare the exact sentence;
 * those that need the cause or the parsed document call check_pdf directly. Documents that pass
 * are then used for page counts, page text, the separate image check and a look at repaired fonts.
 * The refusal tables put one construct per row into an otherwise sound file, so a changed result
 * points to one rule.
 */
#include "file-guard/pdf.h"

#include <gtest/gtest.h>

#include <string>

#include "pdf_writer.h"

namespace qm::fileguard {
namespace {

using testing::PdfWriter;

const std::string kForbidden = "PDF contains forbidden active or embedded content";

// Gives "ok" or the refusal sentence and drops the cause. The default limit is 20 MiB, 20 times
// 1,048,576 bytes.
std::string pdf_sentence(const std::string& bytes, size_t limit = 20'971'520) {
  auto r = check_pdf(bytes, limit);
  return r.ok() ? std::string("ok") : r.error().sentence;
}

TEST(CheckPdf, ReadsTablesStreamsAndObjectStreams) {
  for (bool xref_stream : {false, true}) {
    // Object streams are tried only together with an xref stream, since a classic xref table has
    // no way to locate an object stored inside a stream. The combinations that differ are thus a
    // plain table, an xref stream, and an xref stream with object streams.
    for (bool objstm : {false, xref_stream}) {
      PdfWriter w = PdfWriter::simple(3, "Hi there");
      w.xref_stream = xref_stream;
      if (objstm) w.in_object_stream = {2, 3, 10, 11, 12};
      std::string bytes = w.build();
      auto doc = check_pdf(bytes, bytes.size());
      ASSERT_TRUE(doc.ok()) << doc.error().sentence << " " << doc.error().cause << xref_stream
                            << objstm;
      EXPECT_EQ(pdf_page_count(**doc), 3u);
      EXPECT_EQ(pdf_page_text(**doc, 0), "\nHi there\n");
    }
  }
}

// A damaged cross-reference is not a refusal by itself: the objects are still found, and both
// pages are counted.
TEST(CheckPdf, RecoversFromABrokenXref) {
  PdfWriter w = PdfWriter::simple(2);
  w.break_xref = true;
  std::string bytes = w.build();
  auto doc = check_pdf(bytes, bytes.size());
  ASSERT_TRUE(doc.ok()) << doc.error().cause;
  EXPECT_EQ(pdf_page_count(**doc), 2u);
}

TEST(CheckPdf, LimitsAndRefusals) {
  std::string bytes = PdfWriter::simple().build();
  // The size limit is inclusive, so a file of exactly that many bytes passes and one byte over is
  // refused.
  EXPECT_EQ(pdf_sentence(bytes, bytes.size()), "ok");
  EXPECT_EQ(pdf_sentence(bytes, bytes.size() - 1), "PDF exceeds the local safety limit");
  EXPECT_EQ(pdf_sentence("%PDF-1.4\ngarbage"), "Invalid PDF");
  PdfWriter enc = PdfWriter::simple();
  enc.objects[7] = "<< /Filter /Standard /V 1 /R 2 >>";
  enc.trailer_extra = "/Encrypt 7 0 R";
  EXPECT_EQ(pdf_sentence(enc.build()),
            "Encrypted PDFs must be unlocked before Quenmoor can use them");
  PdfWriter none = PdfWriter::simple();
  none.objects[2] = "<< /Type /Pages /Kids [] /Count 0 >>";
  EXPECT_EQ(pdf_sentence(none.build()), "PDF contains no pages");
  // The page limit is inclusive too: 1,000 pages pass and 1,001 do not.
  EXPECT_EQ(pdf_sentence(PdfWriter::simple(1000).build()), "ok");
  EXPECT_EQ(pdf_sentence(PdfWriter::simple(1001).build()), "PDF contains too many pages");
  PdfWriter loop = PdfWriter::simple();
  // The page tree node lists itself as its own child, so a walk without loop detection would not
  // end. check_pdf is called directly because the sentence is the general one and only the cause
  // names the loop.
  loop.objects[2] = "<< /Type /Pages /Kids [2 0 R] /Count 1 >>";
  auto looped = check_pdf(loop.build(), 1 << 20);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().sentence, "Invalid PDF");
  EXPECT_EQ(looped.error().cause, "the page tree loops");
}

TEST(CheckPdf, DeepNestingIsRefusedWhileParsing) {
  PdfWriter deep = PdfWriter::simple();
  // 300 nested arrays are refused and the 200 further down are accepted, so the depth limit lies
  // between them. The brackets are balanced in both, which leaves the depth as the difference.
  deep.objects[20] = std::string(300, '[') + std::string(300, ']');
  auto r = check_pdf(deep.build(), 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sentence, "Invalid PDF");
  PdfWriter fine = PdfWriter::simple();
  fine.objects[20] = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(pdf_sentence(fine.build()), "ok");
}

TEST(CheckPdf, TooManyObjects) {
  PdfWriter w = PdfWriter::simple();
  for (int i = 100; i < 100'000; ++i) w.objects[i] = "0";
  // 5 objects of the simple document plus 99,900.
  EXPECT_EQ(w.objects.size(), 99'905u);
  // Adds 95 objects to the 99,905, which makes exactly 100,000 and still passes; the next one is
  // refused. Numbers up to 100,094 are in use by then, so it is the count of objects that matters
  // and not the highest number.
  for (int i = 100'000; i < 100'095; ++i) w.objects[i] = "0";
  EXPECT_EQ(pdf_sentence(w.build()), "ok");
  w.objects[200'000] = "0";
  EXPECT_EQ(pdf_sentence(w.build()), "PDF contains too many objects");
  // Encryption is named before the object count, with the xref read or
  // recovered; an Encrypt entry that leads nowhere is no encryption.
  w.objects[7] = "<< /Filter /Standard /V 1 /R 2 >>";
  w.trailer_extra = "/Encrypt 7 0 R";
  for (bool broken : {false, true}) {
    w.break_xref = broken;
    EXPECT_EQ(pdf_sentence(w.build()),
              "Encrypted PDFs must be unlocked before Quenmoor can use them")
        << broken;
  }
  w.break_xref = false;
  // No object 8 is defined, so the file does not count as encrypted and the object count decides
  // again.
  w.trailer_extra = "/Encrypt 8 0 R";
  EXPECT_EQ(pdf_sentence(w.build()), "PDF contains too many objects");
}

// The trailer is walked after the objects, like any dictionary.
TEST(CheckPdfActions, TrailerIsWalked) {
  // The rules go by names and not by what a viewer would run: a JavaScript name under /Info is
  // refused although nothing there is an action, while an ordinary title passes.
  const std::pair<std::string, std::string> cases[] = {
      {"/AA << >>", kForbidden},
      {"/Info << /S /JavaScript >>", kForbidden},
      {"/Info << /Title (x) >>", "ok"},
  };
  for (const auto& [extra, want] : cases) {
    PdfWriter w = PdfWriter::simple();
    w.trailer_extra = extra;
    EXPECT_EQ(pdf_sentence(w.build()), want) << extra;
  }
}

TEST(CheckPdfActions, WalkTable) {
  // Only PDF names count, and their case matters: /js and /javascript pass, and so does the string
  // (JavaScript). Forbidden names are found at any depth, for example in a dictionary inside an
  // array, and a web link is an action that is allowed.
  const std::pair<std::string, std::string> cases[] = {
      {"<< /AA << >> >>", kForbidden},
      {"<< /Type /Annot /Subtype /Link /A << /S /URI /URI (https://x) >> >>", "ok"},
      {"<< /A << /S /Launch /F (x.exe) >> >>", kForbidden},
      {"<< /A << /S /JavaScript >> >>", kForbidden},
      {"<< /Type /EmbeddedFile /Length 0 >>\nstream\n\nendstream", kForbidden},
      {"<< /Names << /EmbeddedFiles 1 0 R >> >>", kForbidden},
      {"<< /js (x) /S /javascript >>", "ok"},
      {"[ << /XFA 1 >> ]", kForbidden},
      {"<< /Subtype /3D >>", kForbidden},
      {"<< /Type (JavaScript) >>", "ok"},
  };
  for (const auto& [body, want] : cases) {
    PdfWriter w = PdfWriter::simple();
    w.objects[30] = body;
    EXPECT_EQ(pdf_sentence(w.build()), want) << body;
  }
}

TEST(CheckPdfActions, OpenActions) {
  // An open action may only move to a place in the document. It has to be a destination array that
  // is not empty, or a GoTo with a /D entry and no /Next, given directly or by reference. A
  // chained action is refused even when it is another GoTo, and so is a reference to an object
  // that does not exist.
  const std::pair<std::string, std::string> cases[] = {
      {"[10 0 R /Fit]", "ok"},
      {"[10 0 R /XYZ null null 0]", "ok"},
      {"<< /S /GoTo /D (chapter1) >>", "ok"},
      {"[]", kForbidden},
      {"<< /S /GoTo /D [10 0 R /Fit] /Next << /S /GoTo /D (x) >> >>", kForbidden},
      {"<< /S /GoTo >>", kForbidden},
      {"<< /D (x) >>", kForbidden},
      {"99 0 R", kForbidden},
      {"31 0 R", "ok"},
      {"(x)", kForbidden},
  };
  for (const auto& [action, want] : cases) {
    PdfWriter w = PdfWriter::simple();
    w.objects[1] = "<< /Type /Catalog /Pages 2 0 R /OpenAction " + action + " >>";
    // Present in every row, but only the "31 0 R" row points to it, to show that a reference is
    // followed before the action is judged.
    w.objects[31] = "<< /S /GoTo /D [10 0 R /Fit] >>";
    EXPECT_EQ(pdf_sentence(w.build()), want) << action;
  }
}

// JBIG2 is left to the separate image check: check_pdf must accept every row, and only
// check_pdf_images refuses. The filter counts alone, within an array or through the reference to
// object 40, but the same name under another key does not.
TEST(CheckPdfImages, Jbig2Filters) {
  const std::pair<std::string, bool> cases[] = {
      {"/Filter [/FlateDecode /JBIG2Decode]", false},
      {"/Filter /FlateDecode", true},
      {"/Filter /JBIG2Decode", false},
      {"/Filter 40 0 R", false},
      {"/Note /JBIG2Decode", true},
  };
  for (const auto& [entry, ok] : cases) {
    PdfWriter w = PdfWriter::simple();
    w.objects[40] = "/JBIG2Decode";
    w.objects[41] = "<< " + entry + " /Length 0 >>\nstream\n\nendstream";
    std::string bytes = w.build();
    auto doc = check_pdf(bytes, bytes.size());
    ASSERT_TRUE(doc.ok()) << doc.error().cause;
    EXPECT_EQ(check_pdf_images(**doc).ok(), ok) << entry;
  }
}

TEST(CheckPdf, FontRepairDropsUnusableDifferences) {
  PdfWriter w = PdfWriter::simple();
  // /Differences has to be an array. With the number 5 the font loses its whole /Encoding entry
  // and the document is still accepted, while the well-formed array in object 51 is kept.
  w.objects[50] =
      "<< /Type /Font /Subtype /Type1 /ToUnicode 4 0 R /Encoding << /Differences 5 >> >>";
  w.objects[51] =
      "<< /Type /Font /Subtype /Type1 /ToUnicode 4 0 R /Encoding << /Differences [65 /B /C] >> >>";
  std::string bytes = w.build();
  auto doc = check_pdf(bytes, bytes.size());
  ASSERT_TRUE(doc.ok());
  // Looks at the parsed objects after the check, where the repair shows. The objects are keyed by
  // number and generation, here generation 0, and at() throws if the number is absent.
  auto has_encoding = [&](uint32_t num) {
    const PdfDict* d = (*doc)->objects.at(PdfRef{num, 0}).dict();
    for (const auto& [k, v] : *d) {
      if (k == "Encoding") return true;
    }
    return false;
  };
  EXPECT_FALSE(has_encoding(50));
  EXPECT_TRUE(has_encoding(51));
}

TEST(CheckPdf, TruncationsNeverCrash) {
  std::string bytes = PdfWriter::simple(2).build();
  // Cuts the file at every seventh byte, starting with empty input. Any result is fine, so this
  // test fails only through a crash, a hang or an escaped exception.
  for (size_t cut = 0; cut < bytes.size(); cut += 7)
    (void)check_pdf(std::string_view(bytes).substr(0, cut), 1 << 20);
}

}  // namespace
}  // namespace qm::fileguard
