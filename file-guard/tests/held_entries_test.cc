#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "file-guard/check.h"
#include "file-guard/zip.h"
#include "ooxml_packager.h"

namespace qm::fileguard {
namespace held_entries_test {
namespace {

using fileguard::testing::ZipFile;

std::string answer(const Checked<Report>& checked) {
  if (!checked.ok()) return "refused: " + checked.error().sentence + " / " + checked.error().cause;
  return "ok: " + std::to_string(checked->sheets.value_or(0)) + " sheets, \"" +
         checked->text.value_or("") + "\"";
}

uint32_t zlib_crc(const std::string& s) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// `s` and four bytes more that bring the CRC-32 back to `s`'s own: content
// of another size under the same checksum. The four bytes are worked back
// from the checksum wanted through the inverse of the CRC's byte step.
std::string longer_with_the_same_crc(const std::string& s) {
  uint32_t table[256], inverse[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) inverse[table[i] >> 24] = (table[i] << 8) ^ i;
  uint32_t forward = 0xFFFFFFFF;
  for (unsigned char c : s) forward = (forward >> 8) ^ table[(forward ^ c) & 0xFF];
  uint32_t backward = zlib_crc(s) ^ 0xFFFFFFFF;
  for (int k = 3; k >= 0; --k)
    backward = (backward << 8) ^ inverse[backward >> 24] ^ ((forward >> (8 * k)) & 0xFF);
  std::string out = s;
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((backward >> (8 * k)) & 0xFF));
  return out;
}

// A workbook whose first sheet names a shared string, so that the preview
// reads two held parts besides the main part.
std::vector<ZipFile> workbook_files() {
  auto package = testing::workbook_package(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>inline</t>"
      "</is></c></row>",
      {"shared"});
  std::vector<ZipFile> files;
  files.push_back(ZipFile{.name = "[Content_Types].xml", .data = package.content_types()});
  for (const auto& [name, content] : package.parts)
    files.push_back(ZipFile{.name = name, .data = content});
  return files;
}

ZipFile& sheet_of(std::vector<ZipFile>& files) {
  for (ZipFile& f : files) {
    if (f.name == "xl/worksheets/sheet1.xml") return f;
  }
  return files.front();
}

// The held entries a writer of `files` holds: each content and the stream
// the test's writer deflates it to. `keep` owns what the views see.
HeldEntries held_for(const std::vector<ZipFile>& files, std::deque<std::string>& keep) {
  HeldEntries held;
  for (const ZipFile& f : files) {
    const std::string& content = keep.emplace_back(f.data);
    const std::string& stream =
        keep.emplace_back(f.method == 8 ? testing::deflate_raw(f.data) : "");
    held.emplace(f.name, HeldEntry{content, stream});
  }
  return held;
}

// Archives and held contents that agree and that differ in every way the
// guard looks at: each answer is the inflating check's answer, taken or
// fallen back to.
TEST(HeldEntries, TheCheckAnswersWhatTheInflatingCheckAnswers) {
  const std::vector<ZipFile> base = workbook_files();
  std::vector<ZipFile> copy = base;
  const std::string sheet = sheet_of(copy).data;
  std::deque<std::string> keep;
  auto own = [&](std::string s) -> std::string_view { return keep.emplace_back(std::move(s)); };
  // The sheet the same size, malformed: the guard refuses it wherever it
  // reads it.
  std::string malformed_sheet = sheet;
  malformed_sheet[malformed_sheet.find("<sheetData>") + 10] = ' ';
  ASSERT_EQ(malformed_sheet.size(), sheet.size());
  const std::string longer_sheet = longer_with_the_same_crc(sheet);
  ASSERT_EQ(zlib_crc(longer_sheet), zlib_crc(sheet));
  ASSERT_NE(longer_sheet.size(), sheet.size());
  const std::string dde_sheet = testing::sheet_xml(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
      "<fldSimple instr=\" DDEAUTO x\"/>");

  struct Case {
    const char* label;
    std::function<void(std::vector<ZipFile>&)> archive;  // the archive, from the base
    std::function<void(HeldEntries&)> held;              // what is held, from the archive's
    std::string answer;                                  // how the inflating answer begins
  };
  const auto as_is = [](auto&) {};
  const Case cases[] = {
      {"every entry held as stored", as_is, as_is, "ok: 2 sheets, \"shared | inline\""},
      {"nothing held", as_is, [](HeldEntries& h) { h.clear(); }, "ok"},
      {"the sheet alone held", as_is,
       [](HeldEntries& h) {
         std::erase_if(h, [](auto& e) { return e.first != "xl/worksheets/sheet1.xml"; });
       },
       "ok"},
      {"an entry held that the archive lacks", as_is,
       [&](HeldEntries& h) {
         h.emplace("xl/worksheets/sheet9.xml", h.at("xl/worksheets/sheet1.xml"));
       },
       "ok"},
      {"the sheet held with other content of its size", as_is,
       [&](HeldEntries& h) { h.at("xl/worksheets/sheet1.xml").content = own(malformed_sheet); },
       "ok"},
      {"the sheet held with longer content of its CRC-32", as_is,
       [&](HeldEntries& h) { h.at("xl/worksheets/sheet1.xml").content = own(longer_sheet); }, "ok"},
      {"the sheet held as another stream of the same content", as_is,
       [&](HeldEntries& h) {
         h.at("xl/worksheets/sheet1.xml").stream = own(testing::deflate_raw(sheet, 1));
       },
       "ok"},
      {"the sheet's data other than its records, held as its records say",
       [&](std::vector<ZipFile>& f) {
         ZipFile& s = sheet_of(f);
         s.declared_crc = zlib_crc(malformed_sheet);
       },
       [&](HeldEntries& h) {
         h.at("xl/worksheets/sheet1.xml") =
             HeldEntry{own(malformed_sheet), own(testing::deflate_raw(malformed_sheet))};
       },
       "refused: an entry in the ZIP archive is corrupt"},
      {"the sheet's data other than its records, held as stored",
       [&](std::vector<ZipFile>& f) { sheet_of(f).declared_crc = 7; }, as_is,
       "refused: an entry in the ZIP archive is corrupt"},
      {"a sheet the guard refuses, held as stored",
       [&](std::vector<ZipFile>& f) { sheet_of(f).data = dde_sheet; }, as_is, "refused: "},
      {"a sheet stored, not deflated, held",
       [&](std::vector<ZipFile>& f) { sheet_of(f).method = 0; }, as_is, "ok"},
      {"data hidden between entries, every entry held",
       [&](std::vector<ZipFile>& f) { f.front().gap_after = "hidden"; }, as_is,
       "refused: the ZIP archive has data hidden between its entries"},
      {"a local header other than the directory, every entry held",
       [&](std::vector<ZipFile>& f) { sheet_of(f).local_name = "xl/worksheets/sheet2.xml"; }, as_is,
       "refused: an entry's header disagrees"},
      {"an entry with no declared type, every entry held",
       [&](std::vector<ZipFile>& f) {
         f.push_back(ZipFile{.name = "xl/unknown.bin", .data = "x"});
       },
       as_is, "refused: the document has a part with no declared type"},
  };
  for (const Case& c : cases) {
    std::vector<ZipFile> files = base;
    c.archive(files);
    const std::string bytes = testing::build_zip(files);
    HeldEntries held = held_for(files, keep);
    c.held(held);
    const std::string inflating = answer(check_file(DocKind::xlsx, bytes));
    EXPECT_EQ(answer(check_file(DocKind::xlsx, bytes, held)), inflating) << c.label;
    EXPECT_EQ(inflating.substr(0, c.answer.size()), c.answer) << c.label << ": " << inflating;
  }
}

// What the guard takes on the caller's word: that its stream inflates to
// its content. A stream that does not, stored as the caller says, is not
// inflated to find out.
TEST(HeldEntries, AHeldStreamIsNotInflated) {
  std::vector<ZipFile> files = workbook_files();
  ZipFile& sheet = sheet_of(files);
  const std::string garbage = "not a Deflate stream at all";
  sheet.stored_data = garbage;  // the records are the content's
  const std::string bytes = testing::build_zip(files);
  std::deque<std::string> keep;
  HeldEntries held = held_for(files, keep);
  held.at("xl/worksheets/sheet1.xml").stream = garbage;
  EXPECT_EQ(answer(check_file(DocKind::xlsx, bytes)).substr(0, 47),
            "refused: an entry in the ZIP archive is corrupt");
  EXPECT_EQ(answer(check_file(DocKind::xlsx, bytes, held)), "ok: 2 sheets, \"shared | inline\"");
}

// The part scan is taken on the caller's word too, for an entry held with
// `scanned`, and only for an entry the guard takes as held: marked on one
// it does not take (held as another stream of the same content), it reads
// and scans the part itself.
TEST(HeldEntries, AScannedHeldPartIsNotScannedAgain) {
  std::vector<ZipFile> files = workbook_files();
  const std::string dde_sheet = testing::sheet_xml(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><fldSimple instr=\" DDEAUTO x\"/>");
  sheet_of(files).data = dde_sheet;
  const std::string bytes = testing::build_zip(files);
  std::deque<std::string> keep;
  const std::string refused = answer(check_file(DocKind::xlsx, bytes));
  ASSERT_EQ(refused.substr(0, 9), "refused: ") << refused;
  const std::string longer = longer_with_the_same_crc(dde_sheet);
  ASSERT_EQ(zlib_crc(longer), zlib_crc(dde_sheet));
  enum class Held { as_stored, another_stream, longer_content };
  struct Case {
    const char* label;
    bool scanned;
    Held held;
    bool passes;
  };
  const Case cases[] = {
      {"held, not scanned", false, Held::as_stored, false},
      {"held and scanned", true, Held::as_stored, true},
      {"scanned, held as another stream", true, Held::another_stream, false},
      {"scanned, held with longer content of its CRC-32", true, Held::longer_content, false},
  };
  for (const Case& c : cases) {
    HeldEntries held = held_for(files, keep);
    HeldEntry& sheet = held.at("xl/worksheets/sheet1.xml");
    sheet.scanned = c.scanned;
    if (c.held == Held::another_stream) {
      sheet.stream = keep.emplace_back(testing::deflate_raw(dde_sheet, 0));
      ASSERT_NE(sheet.stream, testing::deflate_raw(dde_sheet)) << c.label;
    } else if (c.held == Held::longer_content) {
      sheet.content = keep.emplace_back(longer);
    }
    const std::string got = answer(check_file(DocKind::xlsx, bytes, held));
    if (c.passes) {
      EXPECT_EQ(got.substr(0, 4), "ok: ") << c.label << ": " << got;
    } else {
      EXPECT_EQ(got, refused) << c.label;
    }
  }
}

}  // namespace
}  // namespace held_entries_test
}  // namespace qm::fileguard
