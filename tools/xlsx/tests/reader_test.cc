/*
 * Checks how Workbook opens a package and turns a sheet into two sparse grids, one of stored
 * values and one of formula texts. Most tests write sheet XML into a HandBook, zip it and compare
 * single cells by zero-based row and column, so A1 is (0, 0). Others cover the calendar rule for
 * date serials, column letters and the refusal of malformed packages. Opening and reading are
 * separate steps, and a fault may surface in either, so the refusal tests allow for both.
 */
#include "xlsx/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hand_built.h"

namespace qm::xlsx {
namespace {

using testing::HandBook;
using testing::styles_with;

// Opens the book and reads its first sheet. A failure is recorded and empty grids come back,
// because EXPECT lets the test run on and the result must not be used after an error.
SheetGrids read_only_sheet(const HandBook& book) {
  auto opened = Workbook::open(book.zip());
  EXPECT_TRUE(opened.ok()) << opened.error().full_text();
  if (!opened) return {};
  auto grids = opened->read_sheet(0);
  EXPECT_TRUE(grids.ok()) << grids.error().full_text();
  return grids ? std::move(*grids) : SheetGrids{};
}

// A position without a value gives a default Cell, so a comparison with Cell{} also passes when
// nothing is stored. Tests that care about absence look at the grid's pointer instead.
Cell value_at(const SheetGrids& g, uint32_t row, uint32_t col) {
  const Cell* c = g.values.at(row, col);
  return c ? *c : Cell{};
}

TEST(SpreadsheetReader, CellTypes) {
  HandBook book;
  // The runs of a rich string are joined, its phonetic text PH is left out, and the escape _x000D_
  // becomes a carriage return. Leading blanks are kept.
  book.shared = {
      "<t>plain</t>",
      "<r><t>rich </t></r><r><rPr><b/></rPr><t>runs</t></r><rPh sb=\"0\" eb=\"1\"><t>PH</t></rPh>",
      "<t xml:space=\"preserve\">  spaced _x000D_end</t>"};
  // A cell's style indexes the second list: 1 is format 14, 2 to 4 are the custom formats 164 to
  // 166, and 5 is format 22. The table ends there, so style 9 on O1 points past it.
  book.styles =
      styles_with({{164, "yyyy-mm-dd hh:mm"}, {165, "[h]:mm"}, {166, "0.00&quot; m&quot;"}},
                  {0, 14, 164, 165, 166, 22});
  book.sheets = {
      {"S",
       "<row r=\"1\">"
       "<c r=\"A1\"><v>1.5</v></c>"
       "<c r=\"B1\" t=\"s\"><v>0</v></c>"
       "<c r=\"C1\" t=\"s\"><v>1</v></c>"
       "<c r=\"D1\" t=\"s\"><v>2</v></c>"
       "<c r=\"E1\" t=\"str\"><f>A1&amp;\"x\"</f><v>1.5x</v></c>"
       "<c r=\"F1\" t=\"inlineStr\"><is><t>in</t><r><t>line</t></r><rPh><t>no</t></rPh></is></c>"
       "<c r=\"G1\" t=\"b\"><v>1</v></c>"
       "<c r=\"H1\" t=\"b\"><v>0</v></c>"
       "<c r=\"I1\" t=\"d\"><v>2024-01-02T03:04:05</v></c>"
       "<c r=\"J1\" s=\"1\"><v>45292</v></c>"
       "<c r=\"K1\" s=\"2\"><v>45292.5</v></c>"
       "<c r=\"L1\" s=\"3\"><v>1.25</v></c>"
       "<c r=\"M1\" s=\"4\"><v>7</v></c>"
       "<c r=\"N1\" s=\"5\"><v>2</v></c>"
       "<c r=\"O1\" s=\"9\"><v>3</v></c>"
       "<c r=\"P1\" s=\"1\"/>"
       "</row>"}};
  const SheetGrids g = read_only_sheet(book);
  // In a DateTimeSerial the second member is the 1904 date system and the third marks an elapsed
  // time, which only the [h]:mm format of L1 sets here.
  const std::vector<Cell> expected = {
      1.5,
      std::string("plain"),
      std::string("rich runs"),
      std::string("  spaced \rend"),
      std::string("1.5x"),
      std::string("inline"),
      true,
      false,
      IsoDateText{"2024-01-02T03:04:05"},
      DateTimeSerial{45292, false, false},
      DateTimeSerial{45292.5, false, false},
      DateTimeSerial{1.25, false, true},
      7.0,  // a quoted "m" is no date letter
      DateTimeSerial{2, false, false},
      3.0,  // a style index past the table reads as a plain number
  };
  for (uint32_t col = 0; col < expected.size(); ++col)
    EXPECT_EQ(value_at(g, 0, col), expected[col]) << col;
  EXPECT_EQ(g.values.at(0, 15), nullptr);  // a styled empty cell holds no value
  ASSERT_NE(g.formulas.at(0, 4), nullptr);
  // The formula's text has its XML entities resolved: the sheet writes &amp; and the grid holds a
  // plain ampersand.
  EXPECT_EQ(*g.formulas.at(0, 4), "A1&\"x\"");
  EXPECT_EQ(g.formulas.size(), 1u);
}

// A cell's reference, type and style are the first attributes of those
// local names, whatever their order, prefixes or neighbours, and whether
// or not the tag's values needed resolving.
TEST(SpreadsheetReader, ACellTagReadsTheSameInEveryForm) {
  HandBook book;
  book.styles = styles_with({}, {0, 14});
  book.sheets = {{"S",
                  "<row r=\"1\">"
                  "<c s=\"1\" t=\"n\" r=\"B1\"><v>45292</v></c>"
                  "<c x:r=\"C1\" x:t=\"b\" xmlns:x=\"urn:x\"><v>1</v></c>"
                  "<c r=\"D1\" t=\"str\" note=\"a&amp;b\" s=\"1\"><v>x</v></c>"
                  "<c rr=\"Z9\" r=\"E1\" ts=\"b\" t=\"str\" ss=\"1\"><v>y</v></c>"
                  "<c r=\"F1\"\n t=\"b\"><v>0</v></c>"
                  "<c r=\"G1\" x:r=\"H1\" t=\"b\" x:t=\"e\" xmlns:x=\"urn:x\"><v>1</v></c>"
                  "</row>"}};
  const SheetGrids g = read_only_sheet(book);
  // The list starts at A1, which the sheet does not have. In G1 the plain attributes come first,
  // so x:r and x:t are ignored: the cell stays at G1 as a boolean and H1 is empty. In E1 the names
  // rr, ts and ss only resemble the real ones and must not match.
  const std::vector<Cell> expected = {
      Cell{},
      DateTimeSerial{45292, false, false},
      true,
      std::string("x"),  // a text cell's style changes nothing
      std::string("y"),
      false,
      true,
      Cell{},
  };
  for (uint32_t col = 0; col < expected.size(); ++col)
    EXPECT_EQ(value_at(g, 0, col), expected[col]) << col;
  EXPECT_EQ(g.values.size(), 6u);
}

TEST(SpreadsheetReader, EveryErrorAndThe1904System) {
  HandBook book;
  book.date1904 = true;
  book.styles = styles_with({}, {0, 14});
  std::string row = "<row r=\"1\">";
  const char* codes[] = {"#DIV/0!", "#N/A",  "#NAME?",  "#NULL!",
                         "#NUM!",   "#REF!", "#VALUE!", "#GETTING_DATA"};
  // The cells carry no reference, so they fill A1 to H1 in order, and the row added after them
  // becomes row 2.
  for (int i = 0; i < 8; ++i) row += "<c t=\"e\"><v>" + std::string(codes[i]) + "</v></c>";
  row += "</row><row><c s=\"1\"><v>0</v></c></row>";
  book.sheets = {{"E", row}};
  const SheetGrids g = read_only_sheet(book);
  const CellErrorKind kinds[] = {
      CellErrorKind::div0, CellErrorKind::na,  CellErrorKind::name,  CellErrorKind::null,
      CellErrorKind::num,  CellErrorKind::ref, CellErrorKind::value, CellErrorKind::getting_data};
  // Each error shows the text it was read from, except the last: #GETTING_DATA is shown as #DATA!.
  const char* texts[] = {"#DIV/0!", "#N/A",  "#NAME?",  "#NULL!",
                         "#NUM!",   "#REF!", "#VALUE!", "#DATA!"};
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(value_at(g, 0, i), Cell(kinds[i])) << i;
    EXPECT_EQ(cell_error_text(kinds[i]), texts[i]);
  }
  // The serial carries the workbook's date system with it, because the number alone does not give
  // the date: 0 is 1 January 1904 here but 31 December 1899 in the 1900 system.
  EXPECT_EQ(value_at(g, 1, 0), Cell(DateTimeSerial{0, true, false}));
  EXPECT_EQ(serial_to_calendar(0, true), (CalendarTime{1904, 1, 1, 0, 0, 0, 0}));
}

// The office suite's newer versions write an extension block whose own
// workbookPr (chart tracking) says nothing of dates: the date system is
// the one of the workbook's own workbookPr, whichever comes last.
TEST(SpreadsheetReader, TheDateSystemIsTheWorkbooksOwn) {
  const std::string ext =
      "<extLst><ext uri=\"{140A7094-0E35-4892-8432-C4D2E57EDEB5}\" "
      "xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\">"
      "<x15:workbookPr chartTrackingRefBase=\"1\"/></ext></extLst>";
  // With true, the extension's silence about dates must not reset the system to 1900; with false,
  // the extension must not bring in 1904.
  for (const bool date1904 : {true, false}) {
    HandBook book;
    book.date1904 = date1904;
    book.workbook_tail = ext;
    book.sheets = {{"S", ""}};
    auto opened = Workbook::open(book.zip());
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(opened->date1904(), date1904);
  }
  // An extension that claims the 1904 system changes nothing either.
  HandBook book;
  book.workbook_tail =
      "<extLst><ext uri=\"{x}\" xmlns:y=\"urn:y\"><y:workbookPr date1904=\"1\"/></ext></extLst>";
  book.sheets = {{"S", ""}};
  auto opened = Workbook::open(book.zip());
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_FALSE(opened->date1904());
}

TEST(SpreadsheetReader, SharedFormulaFollowersShowTheirValues) {
  HandBook book;
  book.sheets = {
      {"F",
       "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A3\" si=\"0\">B1*2</f><v>2</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><f t=\"array\" ref=\"A3\">SUM(B1:B2)</f></c></row>"}};
  const SheetGrids g = read_only_sheet(book);
  ASSERT_NE(g.formulas.at(0, 0), nullptr);
  EXPECT_EQ(*g.formulas.at(0, 0), "B1*2");
  // A follower has only the shared index and no text of its own, so it gets no entry among the
  // formulas and its stored 4 is what remains.
  EXPECT_EQ(g.formulas.at(1, 0), nullptr);
  EXPECT_EQ(value_at(g, 1, 0), Cell(4.0));
  EXPECT_EQ(*g.formulas.at(2, 0), "SUM(B1:B2)");
  EXPECT_EQ(g.values.at(2, 0), nullptr);  // a formula without a stored result
  // Row 3 has a formula but no value, so the value grid ends at row 2.
  EXPECT_EQ(g.values.row_count(), 2u);
}

TEST(SpreadsheetReader, RowsAndCellsWithoutNumbersFollowTheirNeighbours) {
  HandBook book;
  book.sheets = {{"R",
                  "<row><c><v>1</v></c><c><v>2</v></c></row>"
                  "<row r=\"5\"><c r=\"C5\"><v>3</v></c><c><v>4</v></c></row>"
                  "<row><c><v>5</v></c></row>"}};
  const SheetGrids g = read_only_sheet(book);
  // Numbering goes on from the last known position: the cell after C5 is D5, at (4, 3), and the
  // row after row 5 is row 6, whose first cell is at (5, 0).
  EXPECT_EQ(value_at(g, 0, 0), Cell(1.0));
  EXPECT_EQ(value_at(g, 0, 1), Cell(2.0));
  EXPECT_EQ(value_at(g, 4, 2), Cell(3.0));
  EXPECT_EQ(value_at(g, 4, 3), Cell(4.0));
  EXPECT_EQ(value_at(g, 5, 0), Cell(5.0));
  EXPECT_EQ(g.values.size(), 5u);
}

TEST(SpreadsheetReader, FarCornersCostTwoCells) {
  HandBook book;
  book.sheets = {{"Far",
                  "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                  "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>"}};
  const SheetGrids g = read_only_sheet(book);
  // The size counts stored cells, while the row and column counts reach to the farthest one. Two
  // cells at opposite corners must not cost memory for the 17 billion positions between them.
  EXPECT_EQ(g.values.size(), 2u);
  EXPECT_EQ(g.values.row_count(), 1048576u);
  EXPECT_EQ(g.values.col_count(), 16384u);
  EXPECT_EQ(value_at(g, 1048575, 16383), Cell(2.0));
}

TEST(SpreadsheetReader, CellsOutOfOrderAreSortedAndTheLastOfAPositionWins) {
  HandBook book;
  // Row 2 comes before row 1, and A1 is given twice with 2 and then 3; the later 3 is kept and the
  // cell counts once.
  book.sheets = {{"O",
                  "<row r=\"2\"><c r=\"B2\"><v>1</v></c></row><row r=\"1\"><c r=\"A1\"><v>2</v></c>"
                  "<c r=\"A1\"><v>3</v></c></row>"}};
  const SheetGrids g = read_only_sheet(book);
  EXPECT_EQ(g.values.size(), 2u);
  EXPECT_EQ(value_at(g, 0, 0), Cell(3.0));
  EXPECT_EQ(value_at(g, 1, 1), Cell(1.0));
}

TEST(SpreadsheetReader, SheetsInWorkbookOrderThroughTheirRelationships) {
  HandBook book;
  book.sheets = {{"Zeta", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}, {"Alpha", ""}};
  auto opened = Workbook::open(book.zip());
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  // The names keep the workbook's order instead of being sorted. Looking one up gives its index in
  // that order, which is what read_sheet takes, and letter case has to match.
  EXPECT_EQ(opened->sheet_names(), (std::vector<std::string>{"Zeta", "Alpha"}));
  EXPECT_EQ(opened->find_sheet("Alpha"), 1u);
  EXPECT_EQ(opened->find_sheet("alpha"), std::nullopt);
  auto empty = opened->read_sheet(1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->values.empty());
}

TEST(SerialDates, TheConventionsRule) {
  struct Case {
    double serial;
    bool date1904;
    CalendarTime expected;
  };
  // In the 1900 system serial 60 stands for a 29 February that 1900 did not have, so it shares 28
  // February with 59, and 61 is 1 March. The time is rounded to the millisecond: 0.999999 * 86400
  // is 86399.9136 seconds, which gives 23:59:59 and 914.
  const Case cases[] = {
      {1, false, {1900, 1, 1}},
      {59, false, {1900, 2, 28}},
      {60, false, {1900, 2, 28}},
      {61, false, {1900, 3, 1}},
      {45292, false, {2024, 1, 1}},
      {45292.5, false, {2024, 1, 1, 12, 0, 0, 0}},
      {45292.999999, false, {2024, 1, 1, 23, 59, 59, 914}},
      {0, false, {1899, 12, 31}},
      {-1, false, {1899, 12, 30}},
      {1, true, {1904, 1, 2}},
      {2958465, false, {9999, 12, 31}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serial_to_calendar(c.serial, c.date1904), c.expected) << c.serial;
  // 1e17 would still fit a 64-bit integer as days but not as milliseconds, so the range has to be
  // checked before any such conversion. Infinity and NaN are refused in the same way.
  for (double far : {1e300, -1e300, 1e17, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(serial_to_calendar(far, false), std::nullopt) << far;
  }
  // The sentence writes the number with 17 significant digits, which is why 1e300 does not appear
  // as a round number.
  EXPECT_EQ(unconvertible_date_text({1e300, true, false}),
            "date-time serial 1.0000000000000001e+300 (1904 date system) is outside the calendar");
}

TEST(SpreadsheetReader, MalformedAndHostileInputIsRefusedWithASentence) {
  struct Case {
    std::string name;
    std::string
        data;  // sheetData content of the only sheet, or a whole package when it starts with "PK"
    std::string expected;  // part of the full error text
  };
  // The column limit is XFD and the row limit 1048576, so XFE and 1048577 are the first ones
  // refused. An empty expected text matches any message: for "not a zip" it is enough that the
  // package fails.
  const Case cases[] = {
      {"bad reference", "<row><c r=\"1A\"><v>1</v></c></row>", "cell reference 1A is not valid"},
      {"column past XFD", "<row><c r=\"XFE1\"><v>1</v></c></row>",
       "cell reference XFE1 is not valid"},
      {"row past the last", "<row r=\"1048577\"/>", "row number 1048577 is not valid"},
      {"row zero", "<row r=\"0\"/>", "row number 0 is not valid"},
      {"not a number", "<row><c><v>12abc</v></c></row>",
       "cell A1 holds \"12abc\", which is not a number"},
      {"infinite", "<row><c><v>inf</v></c></row>", "which is not a number"},
      {"shared string past the table", "<row><c t=\"s\"><v>3</v></c></row>",
       "names shared string \"3\""},
      {"negative shared string", "<row><c t=\"s\"><v>-1</v></c></row>", "names shared string"},
      {"boolean", "<row><c t=\"b\"><v>yes</v></c></row>", "which is not a boolean"},
      {"unknown type", "<row><c t=\"q\"><v>1</v></c></row>", "unknown type \"q\""},
      {"unclosed", "<row><c><v>1</v></c>", "xl/worksheets/sheet1.xml: the document has"},
      {"entity", "<row><c t=\"str\"><v>&ext;</v></c></row>",
       "xl/worksheets/sheet1.xml: the document has"},
      {"DTD", "", "xl/worksheets/sheet1.xml: the document has"},
      {"not a zip", "PK-not really", ""},
  };
  for (const auto& c : cases) {
    std::string bytes;
    // A DTD has to stand before the root element, which sheetData content cannot do, so this case
    // replaces the whole sheet part.
    if (c.name == "DTD") {
      HandBook book;
      book.sheets = {{"S", ""}};
      auto files = book.files();
      for (auto& f : files) {
        if (f.name == "xl/worksheets/sheet1.xml")
          f.data = "<!DOCTYPE x [<!ENTITY a \"b\">]><worksheet/>";
      }
      bytes = fileguard::testing::build_zip(files);
    } else if (c.data.rfind("PK", 0) == 0) {
      bytes = c.data;
    } else {
      HandBook book;
      book.sheets = {{"S", c.data}};
      bytes = book.zip();
    }
    auto opened = Workbook::open(bytes);
    // Some faults stop the package from opening and others appear only when the sheet is read.
    // Either will do, as long as the message holds the expected words.
    if (!opened) {
      EXPECT_NE(opened.error().full_text().find(c.expected), std::string::npos)
          << c.name << ": " << opened.error().full_text();
      continue;
    }
    auto grids = opened->read_sheet(0);
    ASSERT_FALSE(grids.ok()) << c.name;
    EXPECT_NE(grids.error().full_text().find(c.expected), std::string::npos)
        << c.name << ": " << grids.error().full_text();
    // The check that keeps no cells refuses with the same words.
    auto checked = opened->check_sheet(0);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().full_text(), grids.error().full_text()) << c.name;
  }
}

TEST(SpreadsheetReader, PackagesMissingTheirPartsAreRefused) {
  HandBook book;
  book.sheets = {{"S", ""}};
  // Removes one part but leaves whatever refers to it, so the package still names something it
  // does not have.
  auto without = [&](const std::string& name) {
    auto files = book.files();
    std::erase_if(files, [&](const auto& f) { return f.name == name; });
    return fileguard::testing::build_zip(files);
  };
  auto no_workbook = Workbook::open(without("xl/workbook.xml"));
  ASSERT_FALSE(no_workbook.ok());
  EXPECT_EQ(no_workbook.error().message, "the package has no workbook part");
  auto no_sheet = Workbook::open(without("xl/worksheets/sheet1.xml"));
  // A missing sheet part does not stop the workbook from opening; the error comes when that sheet
  // is read, and it gives the sheet's name.
  ASSERT_TRUE(no_sheet.ok());
  ASSERT_FALSE(no_sheet->read_sheet(0).ok());
  EXPECT_EQ(no_sheet->read_sheet(0).error().message, "the sheet S has no part in the package");
  // Without package relationships the usual workbook path is still found.
  EXPECT_TRUE(Workbook::open(without("_rels/.rels")).ok());
}

TEST(SpreadsheetReader, APartIsNeverReadPastItsDeclaredSize) {
  HandBook book;
  book.sheets = {{"S", "<row><c><v>1</v></c></row>"}};
  auto files = book.files();
  for (auto& f : files) {
    // Ten bytes are far fewer than the sheet's XML has, so a reader that trusted the content over
    // the declared size would go past it.
    if (f.name == "xl/worksheets/sheet1.xml") f.declared_expanded = 10;
  }
  auto opened = Workbook::open(fileguard::testing::build_zip(files));
  if (!opened) return;  // refused at the directory: fine too
  auto grids = opened->read_sheet(0);
  ASSERT_FALSE(grids.ok());
  EXPECT_NE(grids.error().full_text().find("cannot be read"), std::string::npos)
      << grids.error().full_text();
}

TEST(ColumnLetters, Table) {
  // Letters count in base 26 with A as 1, less one at the end: XFD is 24 * 676 + 6 * 26 + 4 - 1 =
  // 16383, the last column. Lower case is accepted; an empty text, a digit and anything past XFD
  // give no column.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"A", 0},
      {"z", 25},
      {"AA", 26},
      {"XFD", 16383},
      {"XFE", std::nullopt},
      {"", std::nullopt},
      {"AAAA", std::nullopt},
      {"A1", std::nullopt},
  };
  for (const auto& [letters, col] : cases) EXPECT_EQ(column_from_letters(letters), col) << letters;
}

}  // namespace
}  // namespace qm::xlsx
