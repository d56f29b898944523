/*
 * Runs inspect_workbook over small packages that differ from a clean one by a single change or a
 * few, and checks which refusal comes back or that the package passes. Helpers alter either the
 * HandBook before it is zipped or the finished entries, the latter for changes HandBook has no
 * field for. The refusal table also fixes precedence, through packages with two faults at once.
 * Later tests separate what the inspection refuses itself from what the file guard refuses, and
 * check that the size budget works from declared sizes.
 */
#include "xlsx/inspect.h"

#include <gtest/gtest.h>

#include <functional>

#include "hand_built.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace {

using xlsx::testing::HandBook;
using xlsx::testing::kRelsNs;

// Holds null bytes, so it must be copied with its length of 16; a string built from the pointer
// alone would stop after the first 8 bytes.
const char* kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// The baseline of the tests: one sheet with a number and an allowed formula. It has to pass by
// itself, or a refusal elsewhere would say nothing about the change under test.
HandBook clean_book() {
  HandBook book;
  book.sheets = {
      {"S",
       "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>SUM(A1:A1)</f><v>1</v></c></row>"}};
  return book;
}

// Each call starts from a fresh clean book, so no change carries over from one case to the next.
std::string with(const std::function<void(HandBook&)>& change) {
  HandBook book = clean_book();
  change(book);
  return book.zip();
}

// A part the spreadsheet reader never opens, so that only inspection's own
// walk judges it.
std::function<void(HandBook&)> app_part(std::string xml) {
  // The text is captured by value because the returned function runs after this call has ended.
  return [xml](HandBook& b) { b.extra.push_back({"docProps/app.xml", xml}); };
}

// A sheet whose part is the document properties part, with a number the
// normalisation's fixed date replaces: it reads before the normalisation,
// not after.
std::string sheet_in_core_properties() {
  HandBook book = clean_book();
  // Before the normalisation the nested element yields the text 12, a valid number; afterwards it
  // yields 2000-01-01T00:00:00Z, which a numeric cell cannot hold.
  book.sheets[0].second = "<row><c r=\"A1\"><v><dcterms:created>12</dcterms:created></v></c></row>";
  auto files = book.files();
  for (auto& f : files) {
    // The entry is renamed after files() has built it, since HandBook numbers its sheet parts
    // itself. The relationship below has to follow, or the sheet would point at a part that is
    // gone.
    if (f.name == "xl/worksheets/sheet1.xml") f.name = "docProps/core.xml";
    if (f.name == "xl/_rels/workbook.xml.rels") {
      const std::string from = "worksheets/sheet1.xml";
      // The target is resolved from xl/, so it needs ../ to reach docProps. If files() ever wrote
      // the target differently, find would return npos and replace would throw, so the helper
      // cannot quietly build the wrong package.
      f.data.replace(f.data.find(from), from.size(), "../docProps/core.xml");
    }
  }
  return fileguard::testing::build_zip(files);
}

// `book` with the whole part `name` changed by `change`.
std::string with_part(const HandBook& book, const std::string& name,
                      const std::function<void(std::string&)>& change) {
  auto files = book.files();
  for (auto& f : files) {
    // The name must match the entry exactly, case included; with no match the package comes back
    // unchanged.
    if (f.name == name) change(f.data);
  }
  return fileguard::testing::build_zip(files);
}

// Reaches the text outside <sheetData>, such as the space before or after the root, which the
// sheets field of HandBook cannot touch.
std::string with_sheet_part(const std::function<void(std::string&)>& change) {
  return with_part(clean_book(), "xl/worksheets/sheet1.xml", change);
}

// The clean book with a shared strings part, changed by `change`.
std::string with_shared_strings_part(const std::function<void(std::string&)>& change) {
  HandBook book = clean_book();
  // files() writes the shared strings part only when there is at least one string, so one is
  // needed for there to be a part to change.
  book.shared = {"<t>a</t>"};
  return with_part(book, "xl/sharedStrings.xml", change);
}

std::string emf() {
  // The length of 4 keeps the null bytes. With the 36 filler bytes after them, the mark " EMF"
  // lands at offset 40, where an EMF header carries its signature.
  std::string s("\x01\0\0\0", 4);
  s += std::string(36, 'x') + " EMF" + std::string(20, 'y');
  return s;
}

TEST(InspectWorkbook, RefusalsInTheirOrder) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string full;  // the full rendering of the refusal
  };
  const std::string ext = std::string(kRelsNs) + "/";
  // The first size is 20 * 1'048'576 + 1, the smallest that exceeds 20 MB, and its bytes are no
  // archive at all, so the size has to be judged before the package is opened.
  const Case cases[] = {
      {"over 20 MB", std::string(20'971'521, 'x'), "workbook exceeds 20 MB"},
      {"no workbook part", with([](HandBook& b) { b.sheets.clear(); }), "workbook has no sheets"},
      {"a sheet that does not read",
       with([](HandBook& b) { b.sheets[0].second = "<row><c t=\"s\"><v>0</v></c></row>"; }),
       "sheet S does not parse: xl/worksheets/sheet1.xml: cell A1 names shared string \"0\", which "
       "the workbook does not have"},
      {"macro project in capitals", with([](HandBook& b) {
         // The name is in capitals while the refusal is the usual one, so entry names are matched
         // without regard to case.
         b.extra = {{"xl/VBAPROJECT.BIN", "x"}};
       }),
       "workbook contains a macro project (vbaProject.bin); macros are never accepted"},
      {"a macro project wins over an external link", with([](HandBook& b) {
         // The external link comes first in the package and still loses, so this precedence does
         // not follow the order of the entries.
         b.extra = {{"xl/externalLinks/externalLink1.xml", "<e/>"}, {"xl/vbaProject.bin", "x"}};
       }),
       "workbook contains a macro project (vbaProject.bin); macros are never accepted"},
      {"external links folder", with([](HandBook& b) {
         b.extra = {{"xl/externalLinks/externalLink1.xml", "<e/>"}};
       }),
       "workbook contains external workbook references"},
      {"macro sheets folder", with([](HandBook& b) {
         b.extra = {{"xl/macrosheets/sheet1.xml", "<m/>"}};
       }),
       "workbook contains a macro sheet; macros are never accepted"},
      {"printer settings", with([](HandBook& b) {
         // The byte FF cannot occur in UTF-8 and the content starts like no known image, so
         // neither way of accepting a part applies. The message gives the part name in lower case.
         b.extra = {{"xl/printerSettings/printerSettings1.bin", "\xFF\x01\x02"}};
       }),
       "workbook part xl/printersettings/printersettings1.bin is neither a plain image nor UTF-8 "
       "XML"},
      {"macro-enabled content type", with([](HandBook& b) {
         // No entry xl/x.xml exists in this package: the declaration in [Content_Types].xml is
         // enough for the refusal.
         b.overrides = {{"xl/x.xml", "application/vnd.ms-excel.sheet.macroEnabled.main+xml"}};
       }),
       "workbook declares a macro-enabled content type"},
      {"external link content type", with([](HandBook& b) {
         b.overrides = {{"xl/y.xml", "application/x-externalLink+xml"}};
       }),
       "workbook contains external workbook references"},
      {"DTD", with(app_part("<!DOCTYPE a><a/>")),
       "workbook part docprops/app.xml: workbook XML declares a DTD"},
      {"text before the root", with(app_part("x<a/>")),
       "workbook part docprops/app.xml: part is not well-formed XML"},
      {"two roots", with(app_part("<a/><b/>")),
       "workbook part docprops/app.xml: part is not well-formed XML"},
      {"left open", with(app_part("<a><b></b>")),
       "workbook part docprops/app.xml: part is not well-formed XML"},
      {"no root", with(app_part("<?xml version=\"1.0\"?>  ")),
       "workbook part docprops/app.xml: part is not well-formed XML"},
      {"mismatched end", with(app_part("<a></b>")), "workbook part docprops/app.xml: "},
      {"undeclared entity in a formula",
       with(app_part("<a><calculatedColumnFormula>A1&ext;</calculatedColumnFormula></a>")),
       "workbook part docprops/app.xml: workbook XML uses an undeclared entity"},
      {"an undeclared entity outside formulas passes the walk and meets the file guard",
       with(app_part("<a><t>&ext;</t></a>")),
       "workbook failed the file guard: the document has an XML part that uses an undeclared "
       "entity"},
      {"a refused element", with(app_part("<a><x:ddeLink/></a>")),
       "workbook part docprops/app.xml: workbook contains external workbook references or DDE/OLE "
       "links"},
      {"a refused attribute", with(app_part("<a><sp macro=\"Run\"/></a>")),
       "workbook part docprops/app.xml: workbook assigns a macro to a shape or control; macros are "
       "never accepted"},
      {"external target", with([ext](HandBook& b) {
         // The target is an ordinary hyperlink; its mode alone brings the refusal, whatever the
         // relationship type.
         b.sheet1_rels = "<Relationship Id=\"h\" Type=\"" + ext +
                         "hyperlink\" Target=\"https://x\" TargetMode=\"External\"/>";
       }),
       "workbook contains an external target (hyperlink or linked object)"},
      {"a part's own refusal wins over its external target",
       with(app_part("<a><r TargetMode=\"External\"/><x:oleLink/></a>")),
       "workbook part docprops/app.xml: workbook contains external workbook references or DDE/OLE "
       "links"},
      {"an external target wins over a formula of an earlier part", with([ext](HandBook& b) {
         // The sheet is stored before xl/zz.xml, yet its forbidden formula is not what gets
         // reported, so formulas are judged only after the targets of all parts are known. The
         // mode "Extern" is no valid value and still counts as external, whereas "INTERNAL" passes
         // in the test below.
         b.sheets[0].second = "<row><c><f>WEBSERVICE(A2)</f></c></row>";
         b.extra = {{"xl/zz.xml", "<r TargetMode=\"Extern\"/>"}};
       }),
       "workbook contains an external target (hyperlink or linked object)"},
      {"a refused element in a sheet", with([](HandBook& b) {
         // The row before the refused element is valid, so the sheet itself reads and the refusal
         // comes from the inspection's rules.
         b.sheets[0].second = "<row><c r=\"A1\"><v>1</v></c></row><x:ddeLink/>";
       }),
       "workbook part xl/worksheets/sheet1.xml: workbook contains external workbook references or "
       "DDE/OLE links"},
      {"an external target in a sheet", with([](HandBook& b) {
         b.sheets[0].second = "<row><c r=\"A1\"><v>1</v></c></row><x:r TargetMode=\"External\"/>";
       }),
       "workbook contains an external target (hyperlink or linked object)"},
      {"a sheet's formula through CDATA and references", with([](HandBook& b) {
         // The CDATA section ends at the last ]]>, which leaves [1] as its content, and &amp;
         // becomes &. The formula is judged on the joined text SUM([1]A1)&, so splitting it up
         // hides nothing.
         b.sheets[0].second = "<row><c r=\"A1\"><f>SUM(<![CDATA[[1]]]>A1)&amp;</f></c></row>";
       }),
       "formula references another file or an external/structured range: SUM([1]A1)&"},
      {"a refusal of the content types wins over a sheet's", with([](HandBook& b) {
         b.overrides = {{"xl/x.xml", "application/vnd.ms-excel.sheet.macroEnabled.main+xml"}};
         b.sheets[0].second = "<row><c r=\"A1\"><v>1</v></c></row><x:ddeLink/>";
       }),
       "workbook declares a macro-enabled content type"},
      {"a sheet's refusal wins over a later part's", with([](HandBook& b) {
         // Both parts carry a refused element, and the sheet is the earlier entry, so its refusal
         // is the one returned.
         b.sheets[0].second = "<row><c r=\"A1\"><v>1</v></c></row><x:ddeLink/>";
         b.extra = {{"docProps/app.xml", "<a><sp macro=\"Run\"/></a>"}};
       }),
       "workbook part xl/worksheets/sheet1.xml: workbook contains external workbook references or "
       "DDE/OLE links"},
      {"a refused element in the shared strings",
       with([](HandBook& b) { b.shared = {"<t>a</t><x:oleLink/>"}; }),
       "workbook part xl/sharedstrings.xml: workbook contains external workbook references or "
       "DDE/OLE links"},
      {"a formula in the shared strings",
       with([](HandBook& b) { b.shared = {"<t>a</t><f>WEBSERVICE(A1)</f>"}; }),
       "formula function WEBSERVICE is not on the allowlist"},
      {"Unicode white space before the shared strings' root",
       with_shared_strings_part(
           [](std::string& part) { part.insert(part.find("<sst"), "\xC2\xA0"); }),
       "workbook part xl/sharedstrings.xml: part is not well-formed XML"},
      {"Unicode white space before a sheet's root",
       with_sheet_part([](std::string& part) { part.insert(part.find("<worksheet"), "\xC2\xA0"); }),
       "workbook part xl/worksheets/sheet1.xml: part is not well-formed XML"},
      {"Unicode white space after a sheet's root",
       with_sheet_part([](std::string& part) { part += "\xE2\x80\x83"; }),
       "workbook part xl/worksheets/sheet1.xml: part is not well-formed XML"},
      {"formula outside the allow list",
       with([](HandBook& b) { b.sheets[0].second = "<row><c><f>WEBSERVICE(A2)</f></c></row>"; }),
       "formula function WEBSERVICE is not on the allowlist"},
      {"a formula ending in a reference to amp",
       with(app_part("<a><formula>[1]A1&amp;</formula></a>")),
       "formula references another file or an external/structured range: [1]A1&"},
      {"formula text through nested elements and CDATA",
       with(app_part("<a><definedName>SU<x>M<y/>(</x><![CDATA[[x]]]></definedName></a>")),
       "formula references another file or an external/structured range: SUM([x]"},
      {"attribute formulas count", with(app_part("<a><ctrl fmlaLink=\" 'x y'|z \"/></a>")),
       "formula contains a DDE/command pattern: 'x y'|z"},
      {"a sheet that does not read after the normalisation", sheet_in_core_properties(),
       "workbook failed to re-parse after normalisation: sheet S does not parse: "
       "docProps/core.xml: cell A1 holds \"2000-01-01T00:00:00Z\", which is not a number"},
  };
  for (const auto& c : cases) {
    auto out = inspect_workbook(c.bytes);
    ASSERT_FALSE(out.ok()) << c.label;
    // Only the start is compared. The mismatched end tag relies on this: its row gives just the
    // part name, leaving the wording of the XML error open. Other rows give as much of the text as
    // they mean to fix.
    EXPECT_EQ(out.error().full_text().substr(0, c.full.size()), c.full)
        << c.label << ": " << out.error().full_text();
  }
}

TEST(InspectWorkbook, WhatPasses) {
  struct Case {
    std::string label;
    std::function<void(HandBook&)> change;
  };
  const std::string ext = std::string(kRelsNs) + "/";
  const Case cases[] = {
      {"a clean package", [](HandBook&) {}},
      {"images skipped by their content",
       [](HandBook& b) {
         // The explicit lengths keep null bytes inside the samples. Several samples are not UTF-8,
         // so they would be refused as the printer settings are if their first bytes did not mark
         // them as images.
         b.extra = {{"xl/media/image1.png", std::string(kPng, 16)},
                    {"xl/media/image2.gif", "GIF89a\x01\0\x01\0"},
                    {"xl/media/image3.emf", emf()},
                    {"xl/media/image4.wmf", std::string("\xD7\xCD\xC6\x9A\0\0", 6)},
                    {"docProps/thumbnail.jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10)},
                    {"xl/media/image5.bmp", "BM\xFF\xFE"},
                    {"xl/media/image6.tif", std::string("II*\0\xFF", 5)}};
         // Each image is declared under a type that names no real format, so the content must be
         // what lets it pass.
         for (const auto& [name, bytes] : b.extra) b.overrides.push_back({name, "image/x-test"});
       }},
      {"an internal target in capitals",
       [ext](HandBook& b) {
         b.sheet1_rels = "<Relationship Id=\"x\" Type=\"" + ext +
                         "drawing\" Target=\"d.xml\" TargetMode=\"INTERNAL\"/>";
       }},
      {"white space and empty formulas add nothing",
       [](HandBook& b) {
         // The first formula is only white space and the second has no text, just a link to a
         // shared formula. Neither may reach the formula check as something to refuse.
         b.sheets[0].second =
             "<row><c r=\"A1\"><f> \n </f><v>1</v></c><c r=\"A2\"><f t=\"shared\" "
             "si=\"0\"/><v>2</v></c></row>";
       }},
      {"a formula of references and the allowed calls",
       app_part("<a><definedName>_xlfn.CONCAT(&apos;Q1 "
                "(x)&apos;!A1,&quot;[|]&quot;)&#x20;</definedName></a>")},
      {"a folder entry",
       [](HandBook& b) {
         // The name ends in a slash and the entry has no bytes; judged as a part it would be
         // neither an image nor XML.
         b.extra = {{"xl/media/", ""}};
       }},
  };
  for (const auto& c : cases) {
    HandBook book = clean_book();
    c.change(book);
    const std::string bytes = book.zip();
    auto out = inspect_workbook(bytes);
    ASSERT_TRUE(out.ok()) << c.label << ": " << out.error().full_text();
    EXPECT_NE(*out, bytes) << c.label;  // the stored form, never the bytes that came in
    // The result has to be a readable workbook in its own right, not merely a changed set of
    // bytes.
    EXPECT_TRUE(parse_workbook(*out).ok()) << c.label;
    // Inspecting the stored form again must pass too, so the normalisation may not add anything
    // that the rules refuse.
    auto again = inspect_workbook(*out);
    EXPECT_TRUE(again.ok()) << c.label;
  }
}

// These packages pass the inspection's own rules, so the refusal must come from the file guard,
// which is recognised by its fixed message.
TEST(InspectWorkbook, TheFileGuardRefusesDataConnections) {
  const std::string ext = std::string(kRelsNs) + "/";
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string connection = "<connections xmlns=\"" + main_ns +
                                 "\"><connection id=\"1\" name=\"q\" type=\"1\" "
                                 "refreshedVersion=\"6\"><dbPr connection=\"DSN=x\" "
                                 "command=\"SELECT 1\"/></connection></connections>";
  const std::string web = "<connections xmlns=\"" + main_ns +
                          "\"><connection id=\"1\" name=\"w\" type=\"4\"><webPr sourceData=\"1\" "
                          "url=\"http://example.com/\"/></connection>"
                          "</connections>";
  const std::string query = "<queryTable xmlns=\"" + main_ns + "\" name=\"q\" connectionId=\"1\"/>";
  const std::vector<std::pair<std::string, std::function<void(HandBook&)>>> cases = {
      {"a data connection",
       [&](HandBook& b) {
         // The three settings belong together: the part, the workbook relationship that leads to
         // it and its content type all name xl/connections.xml, so the connection is a proper
         // member of the package and not a stray entry.
         b.extra = {{"xl/connections.xml", connection}};
         b.workbook_rels = {{ext + "connections", "connections.xml"}};
         b.overrides = {
             {"xl/connections.xml",
              "application/vnd.openxmlformats-officedocument.spreadsheetml.connections+xml"}};
       }},
      {"a query table",
       [&](HandBook& b) {
         b.extra = {{"xl/queryTables/queryTable1.xml", query}};
         // This relationship starts from the sheet, so ../ climbs from xl/worksheets/ to xl/
         // before entering queryTables.
         b.sheet1_rels = "<Relationship Id=\"q\" Type=\"" + ext +
                         "queryTable\" Target=\"../queryTables/queryTable1.xml\"/>";
         b.overrides = {
             {"xl/queryTables/queryTable1.xml",
              "application/vnd.openxmlformats-officedocument.spreadsheetml.queryTable+xml"}};
       }},
      {"a web query",
       [&](HandBook& b) {
         b.extra = {{"xl/connections.xml", web}};
         b.workbook_rels = {{ext + "connections", "connections.xml"}};
         b.overrides = {
             {"xl/connections.xml",
              "application/vnd.openxmlformats-officedocument.spreadsheetml.connections+xml"}};
       }},
  };
  for (const auto& [label, change] : cases) {
    HandBook book = clean_book();
    change(book);
    auto out = inspect_workbook(book.zip());
    ASSERT_FALSE(out.ok()) << label;
    // The message is the same for every refusal by the guard; what it found is in the causes,
    // which full_text() adds after a colon.
    EXPECT_EQ(out.error().message, "workbook failed the file guard")
        << label << ": " << out.error().full_text();
    EXPECT_FALSE(out.error().causes.empty()) << label;
  }
}

// What only the file guard's scan refuses, in the parts the reader walks
// for the inspection too (the sheets and the shared strings), a field left
// open at the part's end among them: the guard judges these parts as it
// judges any other.
TEST(InspectWorkbook, TheFileGuardScansThePartsTheReaderWalks) {
  // Each case keeps valid rows or strings next to the planted element, so the reader accepts the
  // part and the refusal is left to the guard.
  const std::vector<std::pair<std::string, std::function<void(HandBook&)>>> cases = {
      {"a DDE field in a sheet",
       [](HandBook& b) { b.sheets[0].second += "<fldSimple instr=\" DDEAUTO x\"/>"; }},
      {"a DDE field left open at a sheet's end",
       [](HandBook& b) { b.sheets[0].second += "<instrText>DDE x</instrText>"; }},
      {"a DDE field in the second sheet",
       [](HandBook& b) {
         // The first sheet stays clean, so this case fails if the guard's scan covers only the
         // first sheet.
         b.sheets.push_back({"T",
                             "<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>"
                             "<fldSimple instr=\" DDEAUTO x\"/>"});
       }},
      {"an imported chunk in the shared strings",
       [](HandBook& b) { b.shared = {"<t>a</t><altChunk/>"}; }},
  };
  for (const auto& [label, change] : cases) {
    HandBook book = clean_book();
    change(book);
    auto out = inspect_workbook(book.zip());
    ASSERT_FALSE(out.ok()) << label;
    EXPECT_EQ(out.error().message, "workbook failed the file guard")
        << label << ": " << out.error().full_text();
  }
  // The counterpart to the altChunk case: the same shared strings without that element pass, so
  // the element and not the mere presence of the part causes the refusal above.
  HandBook shared = clean_book();
  shared.shared = {"<t>a</t>"};
  EXPECT_TRUE(inspect_workbook(shared.zip()).ok());
}

TEST(InspectWorkbook, TheBudgetComesBeforeAnythingInflates) {
  HandBook book = clean_book();
  // HandBook writes extras last, which is why the two entries are found at size() - 2 and size() -
  // 1 below; a part added after them would shift the declared sizes onto the wrong entries.
  book.extra = {{"xl/media/a.bin", ""}, {"xl/media/b.bin", ""}};
  auto files = book.files();
  // Both entries are empty, so only the declared sizes can exceed the limit. Together they make
  // 104'857'601, which is 100 * 1'048'576 plus 1, while either alone is about half of that.
  files[files.size() - 2].declared_expanded = 52'428'800;
  files[files.size() - 1].declared_expanded =
      52'428'801;  // each small, both together one byte over
  auto out = inspect_workbook(fileguard::testing::build_zip(files));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().full_text(), "workbook expands beyond the safety limit");
}

}  // namespace
}  // namespace qm::xlsx
