#include "file-guard/office_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm::fileguard {
namespace {

std::string doc_scan(const std::string& body, DocumentScan* out = nullptr) {
  DocumentScan scan;
  auto status = scan_document_xml("<w:document xmlns:w='x'>" + body + "</w:document>", scan);
  if (out) *out = scan;
  return status.ok() ? std::string("ok") : status.error().sentence;
}

std::string begin() { return "<w:r><w:fldChar w:fldCharType='begin'/></w:r>"; }
std::string instr(const std::string& t) {
  return "<w:r><w:instrText>" + t + "</w:instrText></w:r>";
}
std::string separate() { return "<w:r><w:fldChar w:fldCharType='separate'/></w:r>"; }
std::string end() { return "<w:r><w:fldChar w:fldCharType='end'/></w:r>"; }

const std::string kNested =
    "the document has a field whose name is built by another field, a way to hide DDE";
const std::string kDde =
    "the document has a DDE field, which can run a program or fetch from outside when it updates";

// Document bodies and the scan's answer for each.
std::vector<std::pair<std::string, std::string>> field_cases() {
  return {
      {begin() + begin(), kNested},
      {begin() + instr("   ") + begin(), kNested},
      {begin() + instr("IF ") + begin() + instr("PAGE") + end() + end(), "ok"},
      {begin() + instr("DD") + instr("E x") + separate() + end(), kDde},
      {begin() + instr("PAGE") + separate() + instr("DDE x") + end(), kDde},
      {begin() + instr("PAGE") + separate() + "<w:t>DDE x</w:t>" + end(), "ok"},
      {begin() + instr("DDE x") + end(), kDde},
      {"<w:fldChar w:fldCharType='Begin'/>" + begin() + instr("PAGE") + end(), "ok"},
      {"<w:fldSimple w:instr=' DDEAUTO x'/>",
       "the document has a DDEAUTO field, which can run a program or fetch from outside when it "
       "updates"},
      {"<w:altChunk/>", "the document contains an imported HTML, RTF or email chunk"},
      {"<x><y><connectString/></y></x>", "the document contains a database connection"},
      {"<a><b><c><w:attachedTemplate r:id='x'/></c></b></a>",
       "the document contains an attached template"},
      {"<a:hlinkClick action='  PPAction://Program?x'/>",
       "the presentation has an action that runs a program or macro"},
      {"<a:hlinkClick action='ppaction://macro?name=x'/>",
       "the presentation has an action that runs a program or macro"},
      {"<a:hlinkClick action='ppaction://ole?verb=0'/>",
       "the presentation has an action that runs a program or macro"},
      {"<a:hlinkClick action='ppaction://hlinksldjump'/>", "ok"},
      {"<f>\"a\"&amp;\"b\"</f>", "ok"},
      {"<c><f>cmd|' /C calc'!A0</f></c>",
       "the workbook has a formula that uses DDE to run a program"},
      {"<definedName name='x'>WEBSERVICE(\"u\")</definedName>",
       "the workbook has a formula that calls out of the workbook (WEBSERVICE)"},
      {"<f>A1&amp;B1</f>", "ok"},
      // Every element that holds a formula, with or without a prefix.
      {"<x:f>cmd|' /C calc'!A0</x:f>", "the workbook has a formula that uses DDE to run a program"},
      {"<formula>cmd|' /C calc'!A0</formula>",
       "the workbook has a formula that uses DDE to run a program"},
      {"<x14:formula1>cmd|' /C calc'!A0</x14:formula1>",
       "the workbook has a formula that uses DDE to run a program"},
      {"<formula2>cmd|' /C calc'!A0</formula2>",
       "the workbook has a formula that uses DDE to run a program"},
      {"<formula3>cmd|' /C calc'!A0</formula3>", "ok"},
      {"<fx>cmd|' /C calc'!A0</fx>", "ok"},
      // An action on an element of any name, short ones included, whether
      // its attributes are read in place or resolved first.
      {"<a:h action='ppaction://program'/>",
       "the presentation has an action that runs a program or macro"},
      {"<p action='ppaction://macro'/>",
       "the presentation has an action that runs a program or macro"},
      {"<p x:action=\"&#x20;ppaction://ole\"/>",
       "the presentation has an action that runs a program or macro"},
      {"<p a='1'\taction='ppaction://macro'/>",
       "the presentation has an action that runs a program or macro"},
      {"<p x:n='ppaction://macro' action=''/>", "ok"},
      {"<p reaction='ppaction://macro'/>", "ok"},
      // Instructions and formulas gathered from every piece of their text.
      {begin() + instr("D<![CDATA[D]]>&#69; x") + end(), kDde},
      {"<c><f>cmd|&apos; /C calc&apos;!A0</f></c>",
       "the workbook has a formula that uses DDE to run a program"},
      {"<c><f>cmd<![CDATA[|' /C]]> calc'!A0</f></c>",
       "the workbook has a formula that uses DDE to run a program"},
  };
}

TEST(ScanDocumentXml, FieldsTable) {
  for (const auto& [body, want] : field_cases()) EXPECT_EQ(doc_scan(body), want) << body;
}

TEST(ScanDocumentXml, OpenInstructionsAreLeftForTheCaller) {
  DocumentScan scan;
  EXPECT_EQ(doc_scan(instr("DDE x"), &scan), "ok");
  ASSERT_EQ(scan.fields.size(), 1u);
  EXPECT_TRUE(scan.fields[0].instruction_open);
  EXPECT_EQ(scan.fields[0].instruction, "DDE x");
}

// The scan fed the events of another walk of the part passes exactly the
// parts the scan and the check of its open fields pass, fields left open
// at the end among them.
TEST(DocumentScanner, PassesWhatTheScanAndItsOpenFieldsPass) {
  auto cases = field_cases();
  for (const char* open : {"DDE x", "PAGE", "   "}) cases.emplace_back(instr(open), "");
  cases.emplace_back(begin() + instr("IF ") + begin() + instr("DDE x") + end(), "");
  cases.emplace_back(begin() + instr("PAGE") + separate(), "");
  for (const auto& [body, ignored] : cases) {
    const std::string part = "<w:document xmlns:w='x'>" + body + "</w:document>";
    DocumentScan scan;
    const bool scan_passes = scan_document_xml(part, scan).ok() && check_open_fields(scan).ok();
    DocumentScanner scanner;
    ASSERT_TRUE(walk_xml_part(part,
                              [&](const PartEvent& e) -> Checked<bool> {
                                scanner.on(e);
                                return true;
                              })
                    .ok())
        << body;
    EXPECT_EQ(scanner.passed(), scan_passes) << body;
  }
  EXPECT_FALSE(check_open_fields(DocumentScan{{FieldFrame{"DDE x"}}}).ok());
  EXPECT_TRUE(check_open_fields(DocumentScan{{FieldFrame{"DDE x", false}}}).ok());
}

TEST(ScanTextXml, ParagraphsTabsBreaksAndCut) {
  bool in_text = false;
  std::string out;
  ASSERT_TRUE(
      scan_text_xml(
          "<b><p><r><t>a</t></r></p><p><t>b</t></p><p/><p><t>c</t><tab/><br/><t>d&amp;e</t></p>"
          "<instrText>hidden</instrText></b>",
          in_text, out)
          .ok());
  EXPECT_EQ(out, "a\nb\n\nc \nd&e\n");
  std::string big = "<b><p><t>" + std::string(20000, 'x') + "</t></p><!DOCTYPE x></b>";
  out.clear();
  in_text = false;
  ASSERT_TRUE(scan_text_xml(big, in_text, out).ok());
  EXPECT_EQ(out, std::string(16000, 'x'));
  std::string multibyte = "<b><t>" + std::string(15999, 'x') + "\xC3\xA9</t></b>";
  out.clear();
  in_text = false;
  ASSERT_TRUE(scan_text_xml(multibyte, in_text, out).ok());
  EXPECT_EQ(out.size(), 15999u);
}

TEST(ScanIds, SlidesAndSheets) {
  std::vector<std::string> ids;
  ASSERT_TRUE(
      scan_slide_ids_xml(
          "<p:presentation><p:sldIdLst><p:sldId id='256' r:id='rId2'/><p:sldId r:id='rId3'/>"
          "<p:sldId id='258'/></p:sldIdLst></p:presentation>",
          ids)
          .ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"rId2", "rId3"}));
  ids.clear();
  ASSERT_TRUE(
      scan_sheet_ids_xml(
          "<workbook><sheets><sheet name='a' sheetId='1' r:id='rId1'/></sheets></workbook>", ids)
          .ok());
  EXPECT_EQ(ids, (std::vector<std::string>{"rId1"}));
}

TEST(ScanSheetCells, CellsTable) {
  SheetScan scan;
  ASSERT_TRUE(
      scan_sheet_cells_xml(
          "<ws><c t='s'><v>0</v></c><sheetData><row><c t='s'><v>7</v></c><c t='s'><v>+7</v></c>"
          "<c t='s'><v>-7</v></c><c t='s'><v> x</v></c><c t='s'><v></v></c>"
          "<c><v>7</v></c><c t='inlineStr'><is><r><t>a</t></r><r><t>b</t></r></is></c>"
          "<c r='Z1'/></row></sheetData></ws>",
          scan)
          .ok());
  ASSERT_EQ(scan.rows.size(), 1u);
  const auto& row = scan.rows[0];
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(std::get<uint64_t>(row[0].value), 7u);
  EXPECT_EQ(std::get<uint64_t>(row[1].value), 7u);
  EXPECT_EQ(std::get<std::string>(row[2].value), "-7");
  EXPECT_EQ(std::get<std::string>(row[3].value), "x");
  EXPECT_EQ(std::get<std::string>(row[4].value), "");
  EXPECT_EQ(std::get<std::string>(row[5].value), "7");
  EXPECT_EQ(std::get<std::string>(row[6].value), "ab");
  EXPECT_EQ(scan.cells, 7u);

  SheetScan long_cell;
  ASSERT_TRUE(
      scan_sheet_cells_xml("<s><row><c t='str'><v>" + std::string(1200, 'q') + "</v></c></row></s>",
                           long_cell)
          .ok());
  EXPECT_EQ(std::get<std::string>(long_cell.rows[0][0].value), std::string(1000, 'q'));

  std::string many = "<s>";
  for (int r = 0; r < 100; ++r) {
    many += "<row>";
    for (int c = 0; c < 10; ++c) many += "<c><v>1</v></c>";
    many += "</row>";
  }
  many += "<!DOCTYPE x></s>";
  SheetScan capped;
  ASSERT_TRUE(scan_sheet_cells_xml(many, capped).ok());
  EXPECT_EQ(capped.cells, 400u);
  EXPECT_EQ(capped.rows.size(), 40u);
}

TEST(ScanSharedStrings, WantedEntriesOnly) {
  SharedStringsScan scan;
  scan.wanted = {1, 5};
  scan.last_wanted = 5;
  std::string part =
      "<sst><si><t>zero</t></si><si><r><t>ab</t></r><r><t>cd</t></r><rPh><t>ph</t></rPh></si>";
  for (int i = 2; i < 6; ++i) part += "<si><t>s" + std::to_string(i) + "</t></si>";
  part += "<!DOCTYPE x></sst>";
  ASSERT_TRUE(scan_shared_strings_xml(part, scan).ok());
  EXPECT_EQ(scan.index, 6u);
  EXPECT_EQ(scan.found.size(), 2u);
  EXPECT_EQ(scan.found.at(1), "abcd");
  EXPECT_EQ(scan.found.at(5), "s5");
}

}  // namespace
}  // namespace qm::fileguard
