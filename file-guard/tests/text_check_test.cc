/*
 * Pins down which text and CSV bytes are accepted, and the exact sentence given for each refusal.
 * sentence() turns a status into "ok" or its message, so one table column can hold both outcomes.
 * Whole files are tested for encoding and for the text and row count reported, and CSV cells for
 * formulas that a spreadsheet app might run.
 */
#include "file-guard/text_check.h"

#include <gtest/gtest.h>

#include <string>

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::fileguard::text_check_test {
namespace {

std::string sentence(const CheckStatus& s) {
  return s.ok() ? std::string("ok") : s.error().sentence;
}

std::string formula_refusal(int row, int column, const std::string& c) {
  return "the CSV file has a cell (row " + std::to_string(row) + ", column " +
         std::to_string(column) + ") starting with \"" + c +
         "\" that spreadsheet apps would run as a formula able to fetch from the internet or start "
         "a program";
}

TEST(CheckTextFile, EncodingTable) {
  // Some literals are split because a hex escape swallows every hex digit after it: \x7F followed
  // by b would read as one escape. A UTF-16 byte order mark must be named as such, though its
  // bytes are not valid UTF-8 either.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the file is empty"},
      {"a", "ok"},
      {"\xFF\xFE"
       "a\0",
       "the text file is UTF-16 text; only UTF-8 text files are accepted"},
      {"\xFE\xFF", "the text file is UTF-16 text; only UTF-8 text files are accepted"},
      {"\xEF\xBB\xBFok", "ok"},
      {"caf\xE9", "the text file is not UTF-8 text; only UTF-8 text files are accepted"},
      {"\xED\xA0\x80", "the text file is not UTF-8 text; only UTF-8 text files are accepted"},
      {std::string("a\0b", 3), "the text file contains NUL bytes, so it is not plain text"},
      {"a\x7F"
       "b",
       "ok"},
      {"a\vb", "the text file contains control characters, so it is not plain text"},
      {"a\fb", "ok"},
  };
  for (const auto& [bytes, want] : cases) {
    Report report;
    EXPECT_EQ(sentence(check_text_file(DocKind::txt, bytes, report)), want) << bytes;
    if (want == "ok") {
      EXPECT_TRUE(report.text.has_value());
      EXPECT_FALSE(report.rows.has_value());
    }
  }
  Report r;
  EXPECT_EQ(sentence(check_text_file(DocKind::csv, "\xFE\xFF", r)),
            "the CSV file is UTF-16 text; only UTF-8 text files are accepted");
}

TEST(CheckTextFile, BomIsDroppedFromText) {
  Report report;
  ASSERT_TRUE(check_text_file(DocKind::txt, "\xEF\xBB\xBFhello", report).ok());
  EXPECT_EQ(report.text, "hello");
}

TEST(CheckTextCells, Table) {
  // Each refused cell starts, after any spaces, with a formula sign and also holds an opening
  // parenthesis or an exclamation mark; full-width forms count too. A sign alone passes, as in
  // -foo, and so do parentheses in phone numbers and amounts.
  const std::pair<std::string, bool> cases[] = {
      {"=1+2", true},
      {"=SUM(A1:A3)", false},
      {"@A1", true},
      {"@SUM(1)", false},
      {"-5", true},
      {"+61 (0)2 9999 9999", true},
      {"-(1,234.50) \xE2\x82\xAC", true},
      {"-foo", true},
      {"+cmd|' /C calc'!A0", false},
      {"   =HYPERLINK(\"x\")", false},
      {"", true},
      {"    ", true},
      {"plain (text)!", true},
      {"\xEF\xBC\x9D"
       "A1!B2",
       false},
      {"\xEF\xBC\x8B"
       "x\xEF\xBC\x88",
       false},
  };
  for (const auto& [cell, ok] : cases) EXPECT_EQ(check_text_cells(cell, 1, 1).ok(), ok) << cell;
  EXPECT_EQ(sentence(check_text_cells("\xEF\xBC\x9D"
                                      "A1!B2",
                                      4, 7)),
            formula_refusal(4, 7, "\\u{ff1d}"));
  // A tab counts as a starting sign itself, and the message shows it escaped.
  EXPECT_EQ(sentence(check_text_cells("\t!", 1, 2)), formula_refusal(1, 2, "\\t"));
}

TEST(CheckTextFile, CsvRowsAndPositions) {
  struct Case {
    std::string csv;
    std::string want;
    std::optional<uint32_t> rows;
  };
  // Blank lines move the row number in a message but are not counted in rows: a, an empty line and
  // b give 2, yet a formula in b's place is at row 3. Comma, semicolon and tab all separate cells.
  // A line break inside quotes starts no new row, and a quote in mid-cell is an ordinary
  // character.
  const Case cases[] = {
      {"a\n\n=SUM(A1)", formula_refusal(3, 1, "="), std::nullopt},
      {"a\n\nb", "ok", 2},
      {",\n", "ok", 1},
      {"a\nb\n", "ok", 2},
      {"a,b;c\td\n", "ok", 1},
      {"a,b;c\t=X(1)\n", formula_refusal(1, 4, "="), std::nullopt},
      {"\"x\ny\",z\nq,=A(1)", formula_refusal(2, 2, "="), std::nullopt},
      {"\"=A1!B2\"", formula_refusal(1, 1, "="), std::nullopt},
      {"\n\r\n\r", "ok", 0},
      {"a\r\nb\rc", "ok", 3},
      {"  \"=1\"\"!\"", formula_refusal(1, 1, "="), std::nullopt},
      {"x\"=A(1)", "ok", 1},
      {"\"unterminated, =A(1)", "ok", 1},
  };
  for (const auto& c : cases) {
    Report report;
    auto status = check_text_file(DocKind::csv, c.csv, report);
    EXPECT_EQ(sentence(status), c.want) << c.csv;
    if (status.ok()) {
      EXPECT_EQ(report.rows, c.rows) << c.csv;
    }
  }
}

// Unlike a file of no bytes, which is refused as empty, this one passes with its text set to an
// empty string.
TEST(CheckTextFile, OnlyLineBreaksCsvHasNoRowsAndEmptyText) {
  Report report;
  ASSERT_TRUE(check_text_file(DocKind::csv, "\n\n", report).ok());
  EXPECT_EQ(report.rows, 0u);
  EXPECT_EQ(report.text, "");
}

}  // namespace
}  // namespace qm::fileguard::text_check_test
