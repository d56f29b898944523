/*
 * Pins down the small text and naming helpers of the file checks, mainly through tables of input
 * and expected output. They cover telling a kind from bytes or from a name, making a file stem,
 * cleaning up text, and two UTF-8 helpers. The UTF-8 validator is compared with a second
 * implementation, so its expected answers come from there and not from a table.
 */
#include "file-guard/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"
#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

using V = SniffedKind::Variant;

struct SniffCase {
  std::string bytes;
  V variant;
  std::string description;  // refused only
};

TEST(SniffFileKind, Table) {
  // Both start with MZ. The one with a NUL byte must be taken for a program; the other, 64 bytes
  // of plain letters, is text that happens to begin that way.
  std::string mz_text = "MZ" + std::string(62, 'a');
  std::string mz_program = "MZ" + std::string(10, 'a') + std::string(1, '\0');
  // An ISO 9660 image has its first volume descriptor in sector 16, at byte 32768, and the CD001
  // mark one byte further. The string ends right after the mark, at 32769 + 5 = 32774.
  std::string iso(32774, 'x');
  iso.replace(32769, 5, "CD001");
  // A dmg file is known by a 512-byte trailer that begins with koly, here at offset 88 of 600.
  std::string dmg(600, 'x');
  dmg.replace(600 - 512, 4, "koly");
  // The svg tag sits at offset 21 + 1100 = 1121, which is expected to be too far in to be noticed,
  // so the file counts as text.
  std::string svg_late = "<?xml version=\"1.0\"?>" + std::string(1100, ' ') + "<svg>";
  const SniffCase cases[] = {
      {"%PDF-1.7", V::document, ""},
      {"%PDF", V::text, ""},
      {std::string("\x89PNG\r\n\x1A\n", 8), V::document, ""},
      {"\xFF\xD8\xFF\xE0", V::document, ""},
      {"PK\x03\x04rest", V::zip, ""},
      {"PK\x05\x06", V::refused, "a ZIP archive"},
      {"PK\x07\x08", V::refused, "a ZIP archive"},
      {mz_text, V::text, ""},
      {mz_program, V::refused, "a Windows program"},
      {"\x7F"
       "ELF",
       V::refused, "a Linux program"},
      {"\xCA\xFE\xBA\xBE", V::refused, "a Mac program"},
      {"#!/bin/sh", V::refused, "a script"},
      {std::string("L\0\0\0\x01\x14\x02\0", 8), V::refused, "a Windows shortcut"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", V::refused,
       "a legacy or password-protected Office file"},
      {"Rar!\x1A\x07", V::refused, "a RAR archive"},
      {"7z\xBC\xAF\x27\x1C", V::refused, "a 7-Zip archive"},
      {"\x1F\x8B", V::refused, "a gzip archive"},
      {iso, V::refused, "a disk image"},
      {dmg, V::refused, "a disk image"},
      {"GIF89a", V::refused, "a GIF image"},
      {std::string("RIFF\0\0\0\0WEBP", 12), V::refused, "a WebP image"},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       V::refused, "a HEIC image or a video"},
      {std::string("II*\0", 4), V::refused, "a TIFF image"},
      {"{\\rtf1", V::refused, "an RTF document"},
      {"%!PS-Adobe", V::refused, "a PostScript file"},
      {"\xEF\xBB\xBF\n\n<!DOCTYPE HTML>", V::refused, "an HTML page"},
      {"  <iframe src=x>", V::refused, "an HTML page"},
      {"<?xml version=\"1.0\"?><svg/>", V::refused, "an SVG image"},
      {svg_late, V::text, ""},
      {"", V::text, ""},
      {"hello", V::text, ""},
  };
  for (const auto& c : cases) {
    SniffedKind got = sniff_file_kind(c.bytes);
    EXPECT_EQ(got.variant, c.variant) << c.bytes.substr(0, 20);
    if (c.variant == V::refused) {
      EXPECT_EQ(got.description, c.description);
    }
  }
  EXPECT_EQ(sniff_file_kind("\xFF\xD8\xFF").document, DocKind::jpeg);
}

// Only the part after the last dot counts, in any letter case, so archive.tar.gz has the unknown
// extension gz, while .pdf is a PDF with an empty stem.
TEST(FileKindForName, Table) {
  EXPECT_EQ(file_kind_for_name("REPORT.PDF"), DocKind::pdf);
  EXPECT_EQ(file_kind_for_name("a.jpg"), DocKind::jpeg);
  EXPECT_EQ(file_kind_for_name("a.JPEG"), DocKind::jpeg);
  EXPECT_EQ(file_kind_for_name(".pdf"), DocKind::pdf);
  EXPECT_EQ(file_kind_for_name("x.csv"), DocKind::csv);
  EXPECT_EQ(file_kind_for_name("archive.tar.gz"), std::nullopt);
  EXPECT_EQ(file_kind_for_name("name."), std::nullopt);
  EXPECT_EQ(file_kind_for_name("noext"), std::nullopt);
}

TEST(SanitizeFileStem, Table) {
  // Windows reserves device names such as con, aux and LPT1 even with an extension, so they get a
  // prefix; COM10 is not one of them. Only the last extension goes, so aux.tar.gz becomes
  // file-aux.tar. A run of forbidden characters becomes one underscore, and a name with nothing
  // usable left becomes attachment.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\x\\Quarterly report (final).pdf", "Quarterly report (final)"},
      {"con.txt", "file-con"},
      {"LPT1", "file-LPT1"},
      {"COM10", "COM10"},
      {"...", "attachment"},
      {"???", "attachment"},
      {"a//b", "b"},
      {"a  b", "a b"},
      {"a_ _b", "a_ _b"},
      {"", "attachment"},
      {"a\xE2\x80\x8B"
       "b.txt",
       "ab"},
      {"Caf\xC3\xA9 \xD9\xA3.doc", "Caf\xC3\xA9 \xD9\xA3"},
      {"x<>y", "x_y"},
      {".hidden", "hidden"},
      {std::string(100, 'a') + ".txt", std::string(80, 'a')},
      {"aux.tar.gz", "file-aux.tar"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(sanitize_file_stem(name), stem) << name;
}

TEST(CleanControlChars, Table) {
  std::string hello = "  Hello,\n\n  world\t";
  EXPECT_EQ(clean_control_chars(hello, 4000), "Hello, world");
  // A space left at the cut is dropped, so limits 6 and 7 both stop after the comma, while 8 adds
  // the space and the w.
  EXPECT_EQ(clean_control_chars(hello, 6), "Hello,");
  EXPECT_EQ(clean_control_chars(hello, 7), "Hello,");
  EXPECT_EQ(clean_control_chars(hello, 8), "Hello, w");
  EXPECT_EQ(clean_control_chars("a\xE2\x80\x8B b", 100), "a b");
  // A zero-width space that follows a space is expected to take that space with it, unlike the one
  // that comes first in the case above.
  EXPECT_EQ(clean_control_chars("a \xE2\x80\x8B"
                                "b",
                                100),
            "ab");
  EXPECT_EQ(clean_control_chars("a\x01 \x02"
                                "b",
                                100),
            "a b");
  EXPECT_EQ(clean_control_chars("\x01\x02", 100), "");
  EXPECT_EQ(clean_control_chars("x\xC2\xA0y\xE3\x80\x80z", 100), "x y z");
  EXPECT_EQ(clean_control_chars("abc", 0), "");
  // The limit counts characters, not bytes: 2 keeps two whole letters, which are four bytes.
  EXPECT_EQ(clean_control_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(Kinds, Descriptions) {
  EXPECT_EQ(expected_description(DocKind::pdf), "a PDF");
  EXPECT_EQ(expected_description(DocKind::xlsx), "an Excel workbook");
  EXPECT_EQ(expected_description(DocKind::txt), "a text file");
  EXPECT_EQ(expected_description(DocKind::docx), "a Word document");
}

// The validator agrees with the rest of the system's on every fault, at
// every place in and after a run of ASCII (the fast path skips eight bytes
// at a time).
TEST(Utf8, ValidatorAgreesAtEveryOffset) {
  // The last two are well formed, so agreement on valid text is tested too. Before them come a
  // stray continuation byte, an overlong form, two cut sequences, a surrogate, a value above
  // U+10FFFF and bytes that UTF-8 never uses.
  const std::string faults[] = {"\x80",
                                "\xC0\xAF",
                                "\xC2",
                                "\xE2\x82",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\xF8\x88\x80\x80\x80",
                                "\xFF",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80"};
  for (const std::string& fault : faults) {
    // The 24 places cover each position in three steps of eight bytes.
    for (size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text.insert(at, fault);
      EXPECT_EQ(is_valid_utf8(text), unicode::is_valid(text)) << at << " " << fault.size();
      // Ends the text one byte before the sequence is complete; for a one-byte fault only the
      // letters before it remain.
      const std::string cut = text.substr(0, at + fault.size() - 1);
      EXPECT_EQ(is_valid_utf8(cut), unicode::is_valid(cut)) << at;
    }
  }
}

// White space by the Unicode property goes from both ends, nothing else
// does: not inner space, not ill-formed bytes.
TEST(Utf8, TrimWhiteSpaceTable) {
  // White space here can be one, two or three bytes long, so trimming from the back has to step
  // over whole characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80word\xC2\xA0", "word"},  // ideographic space, no-break space
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},    // em space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero-width space is not white space
      {" \xFFx\xFF ", "\xFFx\xFF"},
      {"x", "x"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(trim_white_space(text), want) << text;
}

}  // namespace
}  // namespace qm::fileguard
