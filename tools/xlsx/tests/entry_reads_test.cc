#include "xlsx/entry_reads.h"

#include <gtest/gtest.h>

#include "hand_built.h"
#include "xlsx/normalise.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace entry_reads_test {
namespace {

using fileguard::testing::ZipFile;
using xlsx::testing::HandBook;

std::string parse_text(XResult<Workbook> parsed) {
  return parsed ? std::string("ok") : parsed.error().full_text();
}

// Packages for which the parse through shared reads must say exactly what
// the parse of the bytes says: a clean one, and ones whose sheet the ZIP
// reader refuses (a wrong CRC-32, more content than declared) or that are
// no archive at all.
std::vector<std::pair<const char*, std::string>> packages() {
  HandBook book;
  book.sheets = {{"One", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"},
                 {"Two", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"}};
  auto with_sheet = [&](auto change) {
    auto files = book.files();
    for (ZipFile& f : files) {
      if (f.name == "xl/worksheets/sheet2.xml") change(f);
    }
    return fileguard::testing::build_zip(files);
  };
  return {
      {"clean", book.zip()},
      {"a sheet with a wrong CRC-32", with_sheet([](ZipFile& f) { f.declared_crc = 7; })},
      {"a sheet longer than declared",
       with_sheet([](ZipFile& f) { f.declared_expanded = f.data.size() - 1; })},
      {"a sheet that is not XML", with_sheet([](ZipFile& f) { f.data = "<row"; })},
      {"no archive", "PK\x03\x04 not an archive"},
      {"nothing", ""},
  };
}

TEST(EntryReads, TheParseThroughThemSaysWhatTheParseOfTheBytesSays) {
  for (const auto& [label, bytes] : packages()) {
    SCOPED_TRACE(label);
    EntryReads reads(bytes);
    EXPECT_EQ(parse_text(parse_workbook(reads)), parse_text(parse_workbook(bytes)));
    // Every entry then reads as the ZIP reader reads it, error included.
    if (reads.archive() == nullptr) {
      EXPECT_FALSE(reads.open_error().empty());
      EXPECT_FALSE(reads.read(0).ok());
      continue;
    }
    auto own = zip::ZipReader::open(bytes, true);
    ASSERT_TRUE(own.ok());
    for (uint64_t i = 0; i < (*own)->count(); ++i) {
      auto fresh = (*own)->read(i, (*own)->entry(i)->size + 1);
      const auto& shared = reads.read(i);
      ASSERT_EQ(shared.ok(), fresh.ok()) << i;
      EXPECT_EQ(shared.ok() ? *shared : shared.error(), fresh.ok() ? *fresh : fresh.error());
    }
    EXPECT_FALSE(reads.read((*own)->count()).ok());
  }
}

TEST(EntryReads, AnEntryIsReadOnceForEveryStepThatReadsIt) {
  HandBook book;
  book.sheets = {{"One", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}};
  const std::string bytes = book.zip();
  EntryReads reads(bytes);
  ASSERT_NE(reads.archive(), nullptr);
  const auto sheet = reads.archive()->find("xl/worksheets/sheet1.xml");
  ASSERT_TRUE(sheet.has_value());
  ASSERT_TRUE(parse_workbook(reads).ok());
  // The parse read the sheet; a later read is the same bytes, not a copy.
  const std::string* first = &*reads.read(*sheet);
  EXPECT_EQ(&*reads.read(*sheet), first);

  // The normalisation through the reads makes what it makes of the bytes,
  // reads the sheet where the parse left it and leaves it there.
  auto through_reads = normalise_core_dates(bytes, reads);
  ASSERT_TRUE(through_reads.ok());
  EXPECT_EQ(*through_reads, *normalise_core_dates(bytes));
  EXPECT_EQ(&*reads.read(*sheet), first);
  EXPECT_NE(first->find("<v>1</v>"), std::string::npos);
}

}  // namespace
}  // namespace entry_reads_test
}  // namespace qm::xlsx
