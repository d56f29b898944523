/*
 * Tests the two text rules for active content: one takes a Word field instruction, the other a
 * workbook formula. Each returns a bare status, which the helper turns into "ok" or the refusal's
 * sentence for comparison with a table. The passing rows matter as much as the refused ones, since
 * they mark where a match must stop.
 */
#include "file-guard/formula_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::fileguard {
namespace {

std::string sentence(const CheckStatus& s) {
  return s.ok() ? std::string("ok") : s.error().sentence;
}

TEST(CheckFieldInstruction, Table) {
  // The field name is the first word, matched without regard to case or surrounding quotes.
  // INCLUDEPICTURE passes with a cid: target but is refused with a path or with no target. The
  // last row uses U+3000, the ideographic space, as a separator; its literal is split because 'D'
  // would extend the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"ddeauto c:\\windows\\system32\\cmd.exe \"/k calc\"",
       "the document has a DDEAUTO field, which can run a program or fetch from outside when it "
       "updates"},
      {"\"DDE\" a b",
       "the document has a DDE field, which can run a program or fetch from outside when it "
       "updates"},
      {" LINK Excel.Sheet x",
       "the document has a LINK field, which can run a program or fetch from outside when it "
       "updates"},
      {"INCLUDEPICTURE \"cid:image001\"", "ok"},
      {"INCLUDEPICTURE \"C:\\x.png\"",
       "the document has an INCLUDEPICTURE field, which fetches from outside when it updates"},
      {"INCLUDEPICTURE",
       "the document has an INCLUDEPICTURE field, which fetches from outside when it updates"},
      {"includetext \"C:\\a.docx\"",
       "the document has an INCLUDETEXT field, which fetches from outside when it updates"},
      {"", "ok"},
      {"   \t ", "ok"},
      {" PAGE ", "ok"},
      {"HYPERLINK \"https://x\"", "ok"},
      {"\xE3\x80\x80"
       "DDE\xE3\x80\x80x",
       "the document has a DDE field, which can run a program or fetch from outside when it "
       "updates"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(sentence(check_field_instruction(text)), want) << text;
}

TEST(CheckWorkbookFormulas, Table) {
  // A '|' counts only outside quotes: inside a string or a quoted sheet name it is plain text, and
  // a doubled quote does not end the string. A function name counts only when a parenthesis
  // follows, with spaces allowed between, so "=CALL" passes. Names match whole, which lets
  // REGISTERED through, and prefixes such as _xlfn. are left out of the reported name.
  const std::pair<std::string, std::string> cases[] = {
      {"=cmd|' /C calc'!A0", "the workbook has a formula that uses DDE to run a program"},
      {"\"a|b\"", "ok"},
      {"='x|y'!A1", "ok"},
      {"_xlfn.WEBSERVICE(\"http://x\")",
       "the workbook has a formula that calls out of the workbook (WEBSERVICE)"},
      {"webservice (\"x\")",
       "the workbook has a formula that calls out of the workbook (WEBSERVICE)"},
      {"=_xll.Foo(1)", "the workbook has a formula that calls an add-in"},
      {"=CALL", "ok"},
      {"=SUM(A1:A3)", "ok"},
      {"=IMAGEN(1)", "ok"},
      {"=REGISTERED(1)", "ok"},
      {"REGISTER.ID(\"a\")",
       "the workbook has a formula that calls out of the workbook (REGISTER.ID)"},
      {"\"a\"\"|\"", "ok"},
      {"\"open", "ok"},
      {"x|", "the workbook has a formula that uses DDE to run a program"},
      {"_xlws.RTD(1)", "the workbook has a formula that calls out of the workbook (RTD)"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(sentence(check_workbook_formulas(text)), want) << text;
}

}  // namespace
}  // namespace qm::fileguard
