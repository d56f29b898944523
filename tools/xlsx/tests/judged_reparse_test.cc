#include <gtest/gtest.h>

#include <functional>

#include "hand_built.h"
#include "xlsx/entry_reads.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace judged_reparse_test {
namespace {

using fileguard::testing::ZipFile;
using xlsx::testing::HandBook;

std::string answer(const XResult<Workbook>& parsed) {
  return parsed ? std::string("ok") : parsed.error().full_text();
}

// Two sheets, the first naming the second of two shared strings.
HandBook judged_book() {
  HandBook book;
  book.shared = {"<t>a</t>", "<t>b</t>"};
  book.sheets = {{"One", "<row><c r=\"A1\" t=\"s\"><v>1</v></c></row>"},
                 {"Two", "<row><c r=\"A1\"><v>2</v></c></row>"}};
  return book;
}

std::string with_second_sheet(const HandBook& book, const std::function<void(ZipFile&)>& change) {
  auto files = book.files();
  for (ZipFile& f : files) {
    if (f.name == "xl/worksheets/sheet2.xml") change(f);
  }
  return fileguard::testing::build_zip(files);
}

// Packages standing for what a rebuild of the judged one could read back
// as: the re-parse judged against the first parse must answer exactly what
// a parse of their own bytes answers, whichever sheets it walks again.
TEST(JudgedReparse, AnswersWhatTheParseOfTheRebuiltBytesAnswers) {
  const HandBook judged = judged_book();
  HandBook changed = judged, fewer = judged, dates = judged, styled = judged;
  changed.sheets[1].second = "<row><c r=\"A1\"><v>x</v></c></row>";
  fewer.shared = {"<t>a</t>"};
  dates.date1904 = true;
  styled.styles = xlsx::testing::styles_with({}, {0, 14});
  struct Rebuilt {
    const char* label;
    std::string bytes;
    bool reads;  // whether the parse of the bytes passes
  };
  const Rebuilt rebuilt[] = {
      {"the same package", judged.zip(), true},
      {"a sheet changed", changed.zip(), false},
      {"the same sheets over fewer shared strings", fewer.zip(), false},
      {"the same sheets in the other date system", dates.zip(), true},
      {"the same sheets under cell formats", styled.zip(), true},
      {"the same sheet with a wrong CRC-32",
       with_second_sheet(judged, [](ZipFile& f) { f.declared_crc = 7; }), false},
      {"the same sheet longer than declared",
       with_second_sheet(judged, [](ZipFile& f) { f.declared_expanded = f.data.size() - 1; }),
       false},
      {"no archive", "PK\x03\x04 not an archive", false},
  };
  const std::string judged_bytes = judged.zip();
  EntryReads judged_reads(judged_bytes);
  auto parsed = parse_workbook(judged_reads);
  ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
  for (const auto& c : rebuilt) {
    EntryReads reads(c.bytes);
    const std::string own = answer(parse_workbook(c.bytes));
    EXPECT_EQ(answer(parse_workbook(reads, &*parsed)), own) << c.label;
    EXPECT_EQ(own == "ok", c.reads) << c.label << ": " << own;
  }
}

// A workbook some of whose sheets were never judged, or failed, vouches
// for none of them.
TEST(JudgedReparse, OnlyAWorkbookWhoseSheetsAllPassedVouchesForThem) {
  HandBook bad = judged_book();
  bad.sheets[1].second = "<row><c r=\"A1\"><v>x</v></c></row>";
  const std::string bytes = bad.zip();
  const std::string own = answer(parse_workbook(bytes));
  ASSERT_NE(own, "ok");
  EntryReads first(bytes);
  auto opened = Workbook::open(first);
  ASSERT_TRUE(opened.ok());
  {
    EntryReads again(bytes);
    EXPECT_EQ(answer(parse_workbook(again, &*opened)), own);
  }
  ASSERT_FALSE(opened->check_every_sheet().ok());
  EntryReads again(bytes);
  EXPECT_EQ(answer(parse_workbook(again, &*opened)), own);
}

}  // namespace
}  // namespace judged_reparse_test
}  // namespace qm::xlsx
