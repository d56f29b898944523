/*
 * Checks that three overloads of check_stored_package give the same answer for one package. The
 * test parses a small hand-made workbook, normalises it, and keeps what those steps leave behind:
 * the parse, the entry reads, and the kept and streams records. It then unpacks the stored result
 * into entries, alters a copy of them for each case and zips it again. Every case is judged
 * against the records of the one unaltered run, so a check that trusted them without comparing
 * bytes would differ from the plain one.
 */
#include "xlsx/stored_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "hand_built.h"
#include "xlsx/normalise.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace stored_check_test {
namespace {

using fileguard::testing::ZipFile;
using xlsx::testing::HandBook;

// Flattens a status to text, so that two outcomes compare equal only when their whole error
// messages match, not merely when both failed.
std::string answer(const XStatus& status) {
  return status ? std::string("ok") : status.error().full_text();
}

// Two sheets, the first naming a shared string, and document properties
// the normalisation rewrites.
HandBook book() {
  HandBook b;
  b.shared = {"<t>a</t>", "<t>b</t>"};
  // Shared string indexes count from zero, so the 1 in A1 of the first sheet means "b".
  b.sheets = {{"One", "<row><c r=\"A1\" t=\"s\"><v>1</v></c></row>"},
              {"Two", "<row><c r=\"A1\"><v>22</v></c></row>"}};
  b.extra = {{"docProps/core.xml",
              "<cp:coreProperties xmlns:cp=\"x\" xmlns:dcterms=\"y\"><dcterms:created>2024-05-01"
              "</dcterms:created></cp:coreProperties>"}};
  b.overrides = {{"docProps/core.xml", "application/xml"}};
  return b;
}

// The entries of a stored package as the test's writer takes them.
std::vector<ZipFile> entries_of(const std::string& stored) {
  std::vector<ZipFile> out;
  auto zip = zip::ZipReader::open(stored, true);
  // The condition tests zip as well, so a package that does not open gives an empty list, which
  // the test then asserts against.
  for (uint64_t i = 0; zip && i < (*zip)->count(); ++i) {
    ZipFile f;
    f.name = (*zip)->entry(i)->name;
    f.data = *(*zip)->read(i, (*zip)->entry(i)->size + 1);
    out.push_back(std::move(f));
  }
  return out;
}

// Packages standing for what the normalisation could have stored, sound
// and broken: the re-parse that takes the first parse's contents, and the
// guard that takes them where the bytes hold the streams they were stored
// as, must answer exactly what the plain re-parse and the guard answer.
TEST(StoredCheck, TakingContentsAsReadAnswersWhatThePlainCheckAnswers) {
  const std::string bytes = book().zip();
  EntryReads reads(bytes);
  auto parsed = parse_workbook(reads);
  ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
  std::vector<bool> kept;
  zip::DeflatedStreams streams;
  auto stored = normalise_core_dates(bytes, reads, &kept, &streams);
  ASSERT_TRUE(stored.ok()) << stored.error().full_text();
  const std::vector<ZipFile> files = entries_of(*stored);
  ASSERT_FALSE(files.empty());
  // Works on a copy, so each case starts from the sound entries and no change carries over to the
  // next.
  auto changed = [&](const std::function<void(std::vector<ZipFile>&)>& change) {
    auto copy = files;
    change(copy);
    return fileguard::testing::build_zip(copy);
  };
  // Returns a reference into the vector, which a later push_back may invalidate; add entries first
  // and call this afterwards. Without a match it falls back to the first entry, so the list must
  // not be empty.
  auto sheet = [](std::vector<ZipFile>& f) -> ZipFile& {
    for (auto& e : f) {
      if (e.name == "xl/worksheets/sheet2.xml") return e;
    }
    return f.front();
  };
  auto crc_of = [](const std::string& s) {
    return static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  struct Case {
    const char* label;
    std::string stored;
    std::string answer;  // how the plain check's answer begins
  };
  const std::string reparse = "workbook failed to re-parse after normalisation";
  const Case cases[] = {
      {"as stored", *stored, "ok"},
      {"written again by another writer", changed([](auto&) {}), "ok"},
      {"a sheet's data other than its records say", changed([&](auto& f) {
         ZipFile& s = sheet(f);
         // Taken before the data changes, so the declared CRC-32 is that of the old content. The
         // replacement is 9 characters for 9, which keeps the size the same too: only the bytes
         // themselves tell the difference.
         s.declared_crc = crc_of(s.data);
         s.data.replace(s.data.find("<v>22</v>"), 9, "<v>xx</v>");
       }),
       reparse},
      {"a sheet of other content the same size", changed([&](auto& f) {
         // Here declared_crc is left alone, unlike in the case above.
         ZipFile& s = sheet(f);
         s.data.replace(s.data.find("<v>22</v>"), 9, "<v>xx</v>");
       }),
       reparse},
      {"a sheet of other content", changed([&](auto& f) {
         sheet(f).data = HandBook().sheet_part("<row><c r=\"A1\" t=\"b\"><v>2</v></c></row>");
       }),
       reparse},
      {"a sheet with a wrong CRC-32", changed([&](auto& f) { sheet(f).declared_crc = 7; }),
       reparse},
      {"a sheet longer than declared",
       changed([&](auto& f) { sheet(f).declared_expanded = sheet(f).data.size() - 1; }), reparse},
      {"a sheet renamed", changed([&](auto& f) { sheet(f).name = "xl/worksheets/sheet9.xml"; }),
       reparse},
      {"two entries swapped", changed([](auto& f) { std::swap(f[f.size() - 1], f[f.size() - 2]); }),
       "ok"},
      {"an entry the guard refuses",
       changed([](auto& f) { f.push_back(ZipFile{.name = "xl/unknown.bin", .data = "x"}); }),
       "workbook failed the file guard"},
      {"an entry the guard refuses and a sheet's data other than its records say",
       changed([&](auto& f) {
         f.push_back(ZipFile{.name = "xl/unknown.bin", .data = "x"});
         ZipFile& s = sheet(f);
         s.declared_crc = crc_of(s.data);
         // 23 is as good a number as 22, so the cell stays well formed and the outdated CRC-32 is
         // what gives the change away. The expected answer is the re-parse failure, which pins
         // that it is reported ahead of the guard's refusal.
         s.data.replace(s.data.find("<v>22</v>"), 9, "<v>23</v>");
       }),
       reparse},
      {"not an archive", "PK\x03\x04 not an archive", reparse},
      {"nothing", "", reparse},
  };
  for (const auto& c : cases) {
    const std::string plain = answer(check_stored_package(c.stored, *parsed));
    EXPECT_EQ(answer(check_stored_package(c.stored, *parsed, reads, kept)), plain) << c.label;
    EXPECT_EQ(answer(check_stored_package(c.stored, *parsed, reads, kept, &streams)), plain)
        << c.label << ", the guard given the streams stored";
    // Compares only the beginning, since the message may go on with details. This keeps the
    // equalities above from passing when all three calls agree on a wrong answer.
    EXPECT_EQ(plain.substr(0, c.answer.size()), c.answer) << c.label << ": " << plain;
  }
}

}  // namespace
}  // namespace stored_check_test
}  // namespace qm::xlsx
