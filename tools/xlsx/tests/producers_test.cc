// Workbooks written by real producers (checked in with the scripts that
// made them, see data/make_fixtures.sh) read through the tool.
#include <gtest/gtest.h>

#include "test_dir.h"
#include "xlsx/package.h"
#include "xlsx/read_tool.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::xlsx::producers_test {
namespace {

std::string fixture(const std::string& name) {
  return tools::testing::read_all(std::string(QM_XLSX_DATA) + "/" + name);
}

std::string read_text(const std::string& name, Json sheet) {
  tools::testing::TestDir dir;
  dir.write(name, fixture(name));
  tools::ToolContext ctx;
  ctx.scope.root = dir.path();
  auto r = read_workbook(
      ctx, Json{{"path", name}, {"sheet", sheet}, {"start_row", nullptr}, {"row_count", nullptr}});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r->content["text"].get<std::string>() : "";
}

TEST(Producers, LibreOfficeWorkbook) {
  EXPECT_TRUE(parse_workbook(fixture("budget.xlsx")).ok());
  // LibreOffice stores the booleans of a cell without a boolean format as
  // the numbers 1 and 0, and keeps the formula of an error cell.
  const std::string table =
      "  A         | B           | C          | D   \n"
      "1 Item      | Amount      | Due        | Paid\n"
      "2 Caf\xC3\xA9 rent | 1200.5      | 01/01/2024 | 1\n"
      "3 Power     | -0.25       | 01/03/1900 | 0\n"
      "4 Total     | =SUM(B2:B3) | =1/0\n";
  EXPECT_EQ(read_text("budget.xlsx", "Budget"),
            "<untrusted-xlsx path=\"budget.xlsx\">\nSheet \"Budget\" (4 rows total)\n" +
                table.substr(0, table.size() - 1) + "\n</untrusted-xlsx>");
  EXPECT_EQ(read_text("budget.xlsx", nullptr),
            "<untrusted-xlsx path=\"budget.xlsx\">\nSheet \"Budget\": 4 rows x 4 columns\n" +
                table +
                "\nSheet \"Notes\": 1 rows x 1 columns\n  C           \n1 starts at "
                "C3\n\n</untrusted-xlsx>");
}

TEST(Producers, OpenpyxlWorkbook) {
  EXPECT_TRUE(parse_workbook(fixture("openpyxl_book.xlsx")).ok());
  // openpyxl stores formulas without results: the formulas show.
  EXPECT_EQ(read_text("openpyxl_book.xlsx", nullptr),
            "<untrusted-xlsx path=\"openpyxl_book.xlsx\">\nSheet \"Sales\": 4 rows x 4 columns\n"
            "  A      | B           | C                                | D               \n"
            "1 Region | Q1          | Q2                               | Since\n"
            "2 North  | 10          | 12.5                             | 01/01/2024\n"
            "3 South  | 7           | 3                                | 01/01/2024 12:00\n"
            "4 Total  | =SUM(B2:B3) | =IFERROR(VLOOKUP(\"South\",A2:C3,\xE2\x80\xA6\n\n"
            "Sheet \"Empty\": 0 rows x 0 columns\n(sheet is empty)\n\n</untrusted-xlsx>");
}

}  // namespace
}  // namespace qm::xlsx::producers_test
