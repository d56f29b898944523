/*
 * Checks two functions over formula text: check_workbook_formula, which passes a formula or
 * refuses it with one message, and normalise_formula, which returns it in upper case without its
 * string literals. Each test walks a table and compares exact results, so a changed wording or a
 * changed order of checks fails here.
 */
#include "xlsx/formula_rules.h"

#include <gtest/gtest.h>

namespace qm::xlsx {
namespace {

TEST(FormulaRules, Table) {
  struct Case {
    std::string formula;
    std::string refusal;  // "" when the formula passes
  };
  const Case cases[] = {
      {"SUM(A1:A3)", ""},
      {"IFERROR(VLOOKUP(A2,B:C,2,FALSE),0)", ""},
      {"ROUND(PMT(B1/12,B2,-B3),2)", ""},
      {"sum(a1:a3)", ""},
      {"_xlfn.CONCAT(A1,B1)", ""},
      {"_xlfn._xlfn.CONCAT(A1,B1)", ""},
      {"_xlfn._xlws.SORT(A1:A3)", "formula function _XLWS.SORT is not on the allowlist"},
      {"TRUE()", "formula function TRUE is not on the allowlist"},
      {"SUM (A1)", ""},
      {"SUM\xE3\x80\x80(A1)", ""},  // an ideographic space is white space too
      {"SUM\xC2\xA0(A1)", ""},      // and so is a no-break space
      {"LOG10(A1)", "formula function LOG10 is not on the allowlist"},
      {"IF(A1=\"[x]|y://z\",1,2)", ""},
      {"IF(A1=\"say \"\"[\"\"\",1,2)", ""},
      {"HYPERLINK(\"https://example.com\",\"x\")",
       "formula function HYPERLINK is not on the allowlist"},
      {"'Q1 (draft)'!A1", ""},
      {"'it''s (x)'!A1+SUM(B1)", ""},
      {"'Q1 [draft]'!A1",
       "formula references another file or an external/structured range: 'Q1 [draft]'!A1"},
      {"Table1[Amount]",
       "formula references another file or an external/structured range: Table1[Amount]"},
      {"[1]Sheet1!A1",
       "formula references another file or an external/structured range: [1]Sheet1!A1"},
      {"cmd|' /c calc'!A0", "formula contains a DDE/command pattern: cmd|' /c calc'!A0"},
      {"A1 (B1)", "formula function A1 is not on the allowlist"},
      {"\xC3\x84\xC3\x96(A1)", ""},  // a name of letters outside ASCII is no call
      {"Sum(A1)+Max(B1)+WEBSERVICE(C1)", "formula function WEBSERVICE is not on the allowlist"},
      {"file://x", "formula contains a URL: file://x"},
      {"[a]|b://c", "formula references another file or an external/structured range: [a]|b://c"},
      {"x|y://z", "formula contains a DDE/command pattern: x|y://z"},
      {"\"unclosed [ literal", ""},
      {"'unclosed [ name",
       "formula references another file or an external/structured range: 'unclosed [ name"},
      {"IF(A1,\"a\",\"b\"", ""},
      {"\xFF\xFESUM(A1)", ""},
      {"\xFF"
       "EXEC(A1)",
       "formula function EXEC is not on the allowlist"},
  };
  for (const auto& c : cases) {
    auto status = check_workbook_formula(c.formula);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << c.formula << ": " << (status.ok() ? "" : status.error().message);
    } else {
      ASSERT_FALSE(status.ok()) << c.formula;
      EXPECT_EQ(status.error().message, c.refusal) << c.formula;
      // The message holds the whole refusal, so nothing may be nested beneath it.
      EXPECT_TRUE(status.error().causes.empty());
    }
  }
}

TEST(FormulaRules, Normalisation) {
  // A string literal vanishes with its quotes, so the bracket in "x(" cannot look like a call. A
  // quoted sheet name stays, but its bracket becomes a space: 'never (closed keeps its own space
  // and gains one, hence two. Letters outside ASCII keep their bytes while the t between them
  // becomes T.
  const std::pair<const char*, const char*> cases[] = {
      {"if(a1=\"x(\",b1)", "IF(A1=,B1)"},
      {"'a(b'!c1", "'A B'!C1"},
      {"'a''(b'!c1", "'A'' B'!C1"},
      {"\"a\"\"b\"&c", "&C"},
      {"\"never closed", ""},
      {"'never (closed", "'NEVER  CLOSED"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_formula(in), out) << in;
}

}  // namespace
}  // namespace qm::xlsx
