// A sheet past what a workbook keeps whole is kept as its part's text and
// where each row starts: every window of it reads as the window of the
// whole sheet does, and only the first call walks the sheet whole. A sheet
// whose rows a row index cannot stand for is walked whole for each window,
// as before, and still reads right.
#include "xlsx/book_cache.h"

#include <gtest/gtest.h>

#include "hand_built.h"
#include "xlsx/read_tool.h"

namespace qm::xlsx::book_cache_test {
namespace {

using xlsx::testing::HandBook;
using xlsx::testing::styles_with;

// Limits that keep no sheet of these tests whole.
constexpr KeepLimits kSmall{100, kKeptSheetText};

std::string cell(const std::string& ref, const std::string& inner, const std::string& attrs = "") {
  return "<c r=\"" + ref + "\"" + attrs + ">" + inner + "</c>";
}

// 300 rows of five cells: a number, a date, a shared text, an inline text
// and a formula with its value, some rows left out.
std::string long_sheet() {
  std::string data;
  for (int r = 1; r <= 300; ++r) {
    if (r % 17 == 0) continue;
    const std::string n = std::to_string(r);
    data += "<row r=\"" + n + "\">" + cell("A" + n, "<v>" + std::to_string(r * 3) + ".5</v>") +
            cell("B" + n, "<v>" + std::to_string(45000 + r) + "</v>", " s=\"1\"") +
            cell("C" + n, "<v>" + std::to_string(r % 2) + "</v>", " t=\"s\"") +
            cell("D" + n, "<is><t>row " + n + "</t></is>", " t=\"inlineStr\"") +
            cell("E" + n, "<f>A" + n + "*2</f><v>" + std::to_string(r * 6 + 1) + "</v>") + "</row>";
  }
  return data;
}

HandBook book_of(std::string data) {
  HandBook book;
  book.styles = styles_with({}, {0, 14});
  book.shared = {"<t>even</t>", "<t>odd</t>"};
  book.sheets = {{"Data", std::move(data)},
                 {"Small", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}};
  return book;
}

Json rows_args(int64_t start, int64_t count) {
  return Json{{"path", "book.xlsx"}, {"sheet", "Data"}, {"start_row", start}, {"row_count", count}};
}

// What each window of `data` reads, kept whole against kept as rows.
void expect_windows_read_the_same(const std::string& data, bool indexed) {
  const std::string bytes = book_of(data).zip();
  auto whole = OpenedBook::open(bytes);
  ASSERT_TRUE(whole.ok()) << whole.error().full_text();
  auto rows = OpenedBook::open(bytes, kSmall);
  ASSERT_TRUE(rows.ok()) << rows.error().full_text();
  const std::pair<int64_t, int64_t> windows[] = {
      {1, 200}, {150, 7}, {17, 1},  {16, 3},      {290, 200},   {300, 5}, {301, 5},
      {0, 10},  {1, 1},   {2, 200}, {100000, 10}, {1048576, 1}, {1, 200}};
  for (const auto& [start, count] : windows) {
    SCOPED_TRACE("rows from " + std::to_string(start) + ", " + std::to_string(count));
    auto want = book_text(**whole, rows_args(start, count));
    ASSERT_TRUE(want.ok()) << want.error().full_text();
    auto got = book_text(**rows, rows_args(start, count));
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_EQ(*got, *want);
  }
  auto overview_want = book_text(**whole, Json{{"path", "book.xlsx"}, {"sheet", nullptr}});
  auto overview_got = book_text(**rows, Json{{"path", "book.xlsx"}, {"sheet", nullptr}});
  ASSERT_TRUE(overview_want.ok() && overview_got.ok());
  EXPECT_EQ(*overview_got, *overview_want);
  EXPECT_EQ((*whole)->whole_walks(), 2u);  // each sheet once
  const size_t calls = std::size(windows) + 1;
  // Each sheet walked whole once, or the long one once a call.
  EXPECT_EQ((*rows)->whole_walks(), indexed ? 2u : calls + 1) << data.substr(0, 200);
}

TEST(KeptSheets, ALongSheetsWindowsWalkTheirOwnRowsAlone) {
  expect_windows_read_the_same(long_sheet(), true);
}

TEST(KeptSheets, RowsAndCellsWithoutNumbersAreIndexedToo) {
  std::string data;
  for (int r = 1; r <= 300; ++r)
    data += "<row><c><v>" + std::to_string(r) + "</v></c><c t=\"inlineStr\"><is><t>x" +
            std::to_string(r) + "</t></is></c></row>";
  expect_windows_read_the_same(data, true);
  // Numbered and unnumbered rows mixed, empty rows, blanks between rows.
  data.clear();
  for (int r = 1; r <= 300; ++r) {
    if (r % 3 == 0) {
      data += "<row r=\"" + std::to_string(r * 2) + "\"/>\n ";
    } else {
      data += "<row><c><v>" + std::to_string(r) + "</v></c></row>";
    }
  }
  expect_windows_read_the_same(data, true);
}

// Sheets a row index cannot stand for: a row's cell in another row, a cell
// outside any row, rows out of order, a row inside another element of the
// data. Each is walked whole for every window and reads as before.
TEST(KeptSheets, SheetsARowIndexCannotStandForAreWalkedWhole) {
  const std::string rows = long_sheet();
  const std::string cases[] = {
      rows + "<row r=\"301\"><c r=\"A5\"><v>9</v></c></row>",
      "<c r=\"B1\"><v>1</v></c>" + rows,
      rows + "<row r=\"4\"><c r=\"F4\"><v>9</v></c></row>",
      rows + "<extLst><row r=\"400\"><c r=\"A400\"><v>1</v></c></row></extLst>",
  };
  for (const auto& data : cases) expect_windows_read_the_same(data, false);
}

TEST(KeptSheets, ASheetsTextPastItsBudgetIsNotKept) {
  const std::string bytes = book_of(long_sheet()).zip();
  auto book = OpenedBook::open(bytes, KeepLimits{100, 1000});
  ASSERT_TRUE(book.ok());
  for (int start : {1, 201, 1}) ASSERT_TRUE(book_text(**book, rows_args(start, 200)).ok());
  EXPECT_EQ((*book)->whole_walks(), 3u);
}

// The row index over a sheet read by the reader itself: every band reads
// the whole sheet's cells of its rows.
TEST(KeptSheets, EveryBandHoldsTheWholeSheetsCellsOfItsRows) {
  auto book = Workbook::open(book_of(long_sheet()).zip());
  ASSERT_TRUE(book.ok());
  SheetRowIndex rows;
  auto whole = book->read_sheet(0, rows);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(rows.rows.size(), 283u);
  for (uint32_t first : {0u, 1u, 15u, 16u, 17u, 150u, 298u, 299u, 300u}) {
    for (uint32_t count : {1u, 2u, 40u, 400u}) {
      auto band = book->read_rows(0, rows, first, first + count - 1);
      ASSERT_TRUE(band.ok()) << band.error().full_text();
      size_t cells = 0;
      for (uint32_t r = first; r < first + count && r < 300; ++r) {
        for (uint32_t c = 0; c < 5; ++c) {
          const Cell* want = whole->values.at(r, c);
          const Cell* got = band->values.at(r, c);
          ASSERT_EQ(got == nullptr, want == nullptr) << r << " " << c;
          if (want) {
            EXPECT_EQ(*got, *want) << r << " " << c;
          }
          const std::string* formula = whole->formulas.at(r, c);
          const std::string* band_formula = band->formulas.at(r, c);
          ASSERT_EQ(band_formula == nullptr, formula == nullptr);
          if (formula) {
            EXPECT_EQ(*band_formula, *formula);
          }
          cells += want != nullptr;
        }
      }
      EXPECT_EQ(band->values.size(), cells) << first << " " << count;
    }
  }
}

}  // namespace
}  // namespace qm::xlsx::book_cache_test
