/*
 * Builds small Office packages in memory, runs them through the guard and compares the exact
 * sentence that comes back, so the wording of each refusal tested here is part of the contract.
 * Most tests start from an acceptable package, change one thing and zip it again, which ties the
 * expected sentence to that change. The office helper drives the complete check, while
 * scan_with_budget calls the package check and the part scan itself so that it can choose the
 * expansion budget. The remaining tests cover the preview text and counts in Report and the
 * resolving of relationship targets to part names.
 */
#include "file-guard/office.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file-guard/ooxml.h"
#include "file-guard/zip.h"
#include "ooxml_packager.h"

namespace qm::fileguard {
namespace {

using namespace testing;

// Folds the outcome into one string, "ok" or the refusal sentence, so that a test needs a single
// comparison. Each call fills a fresh Report and copies it over *out even after a refusal, so a
// test that reuses one Report sees nothing left from the call before.
std::string office(DocKind kind, const std::string& bytes, Report* out = nullptr) {
  Report report;
  auto status = check_office_document(kind, bytes, report);
  if (out) *out = report;
  return status.ok() ? std::string("ok") : status.error().sentence;
}

// The kind is decided by the declared content type of the main part, not by the part's contents:
// the macro-enabled case below changes just the override and keeps the same document XML.
TEST(CheckOfficeDocument, KindsAndMainTypes) {
  Package word = word_package();
  EXPECT_EQ(office(DocKind::docx, word.zip()), "ok");
  Package book = workbook_package("<row><c t=\"inlineStr\"><is><t>A</t></is></c></row>");
  EXPECT_EQ(office(DocKind::docx, book.zip()),
            "the file is named as a Word document but its contents are an Excel workbook");
  Package docm = word_package();
  docm.overrides["/word/document.xml"] = "application/vnd.ms-word.document.macroEnabled.main+xml";
  EXPECT_EQ(office(DocKind::docx, docm.zip()),
            "the file is named as a Word document but its contents are a macro-enabled Word "
            "document (.docm)");
  // The declared type is compared as a whole. A parameter after the type makes it match no known
  // kind, so the result is "another kind" rather than a Word document.
  Package charset = word_package();
  charset.overrides["/word/document.xml"] = std::string(kWordMain) + "; charset=utf-8";
  EXPECT_EQ(
      office(DocKind::docx, charset.zip()),
      "the file is named as a Word document but its contents are an Office file of another kind");
  // Letter case does not count in a content type, so this upper-case spelling is still a Word
  // document.
  Package upper = word_package();
  upper.overrides["/word/document.xml"] =
      "APPLICATION/VND.OPENXMLFORMATS-OFFICEDOCUMENT.WORDPROCESSINGML.DOCUMENT.MAIN+XML";
  EXPECT_EQ(office(DocKind::docx, upper.zip()), "ok");
  // A ZIP without a content types part is no Office package at all, so the sentence calls it an
  // archive instead of naming an Office kind.
  ZipFile text;
  text.name = "notes.txt";
  text.data = "plain";
  EXPECT_EQ(office(DocKind::xlsx, build_zip({text})),
            "the file is named as an Excel workbook but its contents are a ZIP archive");
}

TEST(CheckOoxmlPackage, NotAPackageAndMainPart) {
  // Without the package relationships nothing leads to a main part, so the package counts as a
  // plain ZIP although its content types are intact.
  Package no_rels = word_package();
  no_rels.remove("_rels/.rels");
  EXPECT_EQ(office(DocKind::docx, no_rels.zip()),
            "the file is named as a Word document but its contents are a ZIP archive");
  // There must be exactly one main document relationship. Two are refused even though both name
  // the same part.
  Package two = word_package();
  two.set("_rels/.rels", relationships({{"rId1", "officeDocument", "word/document.xml"},
                                        {"rId2", "officeDocument", "word/document.xml"}}));
  EXPECT_EQ(office(DocKind::docx, two.zip()),
            "the file is named as a Word document but its contents are a ZIP archive");
  // The target is absolute and carries a fragment. Both the leading slash and "#x" are dropped
  // before the lookup, which then finds word/document.xml.
  Package fragment = word_package();
  fragment.set("_rels/.rels", relationships({{"rId1", "officeDocument", "/word/document.xml#x"}}));
  EXPECT_EQ(office(DocKind::docx, fragment.zip()), "ok");
  // One relationship with a target that does not exist gets a sentence of its own: the file is
  // recognised as a package, but the part it names is not there.
  Package missing = word_package();
  missing.set("_rels/.rels", relationships({{"rId1", "officeDocument", "word/other.xml"}}));
  EXPECT_EQ(office(DocKind::docx, missing.zip()), "the document's main part is missing");
  // Upper-case names of the package parts are found too.
  Package p = word_package();
  // The entries are put together by hand because Package::zip writes the content types under a
  // fixed mixed-case name.
  std::vector<ZipFile> files;
  ZipFile types;
  types.name = "[CONTENT_TYPES].XML";
  types.data = p.content_types();
  files.push_back(types);
  for (const auto& [name, content] : p.parts) {
    ZipFile f;
    f.name = name == "_rels/.rels" ? "_RELS/.RELS" : name;
    f.data = content;
    files.push_back(f);
  }
  std::string upper_bytes = build_zip(files);
  // The package check is called alone first, to show that the later refusal comes from the part
  // scan and not from a failed lookup of the upper-case names.
  auto upper_check = check_ooxml_package(upper_bytes);
  ASSERT_TRUE(upper_check.ok());
  EXPECT_TRUE(std::holds_alternative<OoxmlPackage>(*upper_check));
  // The package parts are found, but a relationships part must be named in lower case.
  EXPECT_EQ(office(DocKind::docx, upper_bytes), "the document has a misplaced relationships part");
  // The overrides map tells the two spellings apart and writes both, but the guard compares part
  // names without regard to case and so sees one part declared twice.
  Package dup = word_package();
  dup.overrides["/Word/Document.xml"] = kWordMain;
  EXPECT_EQ(office(DocKind::docx, dup.zip()), "the document declares a part's type twice");
}

// Each row adds one part to a sound Word package. Either the name or the declared type is enough
// for a refusal: xl/vbaProject.bin is refused although declared as a picture, and word/x.bin is
// refused for its macro type although the name says nothing.
TEST(ScanOoxmlParts, PartPolicyTable) {
  struct Case {
    std::string name;
    std::string type;  // override, empty for none
    std::string content;
    std::string want;
  };
  // The first two rows differ in their folder. Neither .dat part has a type, since the defaults
  // cover only rels and xml, yet the one under [trash] is let through.
  const Case cases[] = {
      {"customXml/item1.dat", "", "x", "the document has a part with no declared type"},
      {"[trash]/0001.dat", "", "x", "ok"},
      {"xl/vbaProject.bin", "image/png", "x", "the document contains macros"},
      {"word/vbaData.xml", "application/xml", "<a/>", "the document contains macros"},
      {"word/embeddings/oleObject1.bin", "image/png", "x",
       "the document contains an embedded OLE object"},
      {"word/activeX/activeX1.xml", "application/xml", "<a/>",
       "the document contains an ActiveX control"},
      {"word/x.bin", "application/vnd.ms-office.vbaProject", "x", "the document contains macros"},
      {"word/media/a.png", "image/png", "x", "ok"},
      {"word/fonts/a.ttf", "application/x-font-ttf", "x", "ok"},
      {"word/x.bin", "application/octet-stream", "x",
       "the document contains a part of a kind Quenmoor does not accept "
       "(application/octet-stream)"},
      {"word/document.xml.rels", "application/xml", "<Relationships/>",
       "the document has a misplaced relationships part"},
      {"_rels/x.RELS", "application/xml", "<Relationships/>",
       "the document has a misplaced relationships part"},
      {"WORD/_RELS/document.xml.rels", "", "", "ok"},
      {"word/_rels/settings.xml.rels", "image/png", "x",
       "the document has a malformed relationships part"},
      {"word/settings.xml", "application/xml",
       "<w:settings><w:attachedTemplate r:id='x'/></w:settings>",
       "the document contains an attached template"},
      {"word/bad.xml", "application/xml", "<a><b></a>", "the document has a malformed XML part"},
      {"xl/connections.xml",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.connections+xml", "<c/>",
       "the document contains a data connection that can fetch from outside"},
  };
  for (const Case& c : cases) {
    Package p = word_package();
    // This row checks that the folder of a relationships part may be in upper case. Its contents
    // have to be a real relationships list, so they are built here instead of being taken from the
    // row.
    if (c.name == "WORD/_RELS/document.xml.rels") {
      p.remove("word/_rels/document.xml.rels");
      p.set(c.name, relationships({{"rId5", "hyperlink", "HTTPS://example.com", "External"}}));
    } else {
      p.set(c.name, c.content);
    }
    // Override names start with a slash while archive names do not. A row with an empty type gets
    // no override, so its type comes from the extension default, if there is one.
    if (!c.type.empty()) p.overrides["/" + c.name] = c.type;
    EXPECT_EQ(office(DocKind::docx, p.zip()), c.want) << c.name;
  }
}

// Each row is the single relationship of the main document: id, short type, target and, for
// outside targets, the mode. Link schemes are matched without regard to case or a leading space,
// and an outside image is refused although an outside hyperlink to a web page is fine.
TEST(ScanOoxmlParts, RelationshipRules) {
  // No row adds the part it points to. The template, macro, subdocument and chunk rows are
  // therefore refused for the relationship type alone, and the internal image row shows that a
  // picture target which is not in the archive is accepted.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"r1", "hyperlink", "HTTPS://example.com", "External"}, "ok"},
      {{"r1", "hyperlink", " mailto:a@b", "External"}, "ok"},
      {{"r1", "hyperlink", "file:///c:/x", "External"},
       "the document has a link to a file, a network share or a script rather than a web page, "
       "email address or phone "
       "number"},
      {{"r1", "hyperlink", "\\\\server\\share", "External"},
       "the document has a link to a file, a network share or a script rather than a web page, "
       "email address or phone "
       "number"},
      {{"r1", "image", "http://x/a.png", "External"},
       "the document loads something from outside itself when opened (an external image "
       "relationship)"},
      {{"r1", "attachedTemplate", "t.dotx"}, "the document contains an attached template"},
      {{"r1", "vbaProject", "vbaProject.bin"}, "the document contains macros"},
      {{"r1", "subDocument", "x.docx"},
       "the document contains a frame or subdocument loaded from another file"},
      {{"r1", "aFChunk", "x.htm"}, "the document contains an imported HTML, RTF or email chunk"},
      {{"r1", "image", "media/a.png"}, "ok"},
      {{"r1", "package", "embeddings/x.bin"},
       "the document embeds an object Quenmoor cannot check"},
  };
  for (const auto& [rel, want] : cases) {
    Package p = word_package();
    p.set("word/_rels/document.xml.rels", relationships({rel}));
    EXPECT_EQ(office(DocKind::docx, p.zip()), want) << rel[2];
  }
}

TEST(ScanOoxmlParts, EmbeddedDocuments) {
  const char* docx_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // Wraps the given bytes as a part that is declared as a Word document and linked from the main
  // document. The bytes need not be a valid package, which lets the same helper carry "not a zip".
  auto with_embedded = [&](const std::string& bytes) {
    Package p = word_package();
    p.set("word/embeddings/inner.docx", bytes);
    p.overrides["/word/embeddings/inner.docx"] = docx_type;
    p.set("word/_rels/document.xml.rels",
          relationships({{"r1", "package", "embeddings/inner.docx"}}));
    return p;
  };
  EXPECT_EQ(office(DocKind::docx, with_embedded(word_package().zip()).zip()), "ok");
  // The embedded package is sound in itself, but its kind has to agree with the Word type that the
  // outer package declares for it.
  EXPECT_EQ(office(DocKind::docx, with_embedded(workbook_package("").zip()).zip()),
            "in an embedded document: it is an Excel workbook");
  EXPECT_EQ(office(DocKind::docx, with_embedded("not a zip").zip()),
            "in an embedded document: it is not a Word document");
  Package templ = word_package();
  templ.overrides["/word/document.xml"] =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml";
  EXPECT_EQ(office(DocKind::docx, with_embedded(templ.zip()).zip()),
            "in an embedded document: it is a Word template");
  Package macro_inside = word_package();
  macro_inside.set("word/vbaProject.bin", "x");
  EXPECT_EQ(office(DocKind::docx, with_embedded(macro_inside.zip()).zip()),
            "in an embedded document: the document contains macros");
  // One level of embedding is accepted, as the first check of this test shows. Here the wrapper is
  // applied twice, so the embedded document embeds another, and the refusal comes from the middle
  // level, hence a single "in an embedded document" prefix.
  std::string nested = with_embedded(with_embedded(word_package().zip()).zip()).zip();
  EXPECT_EQ(office(DocKind::docx, nested),
            "in an embedded document: the document embeds documents inside embedded documents");
}

TEST(CheckOfficeDocument, Previews) {
  Report r;
  EXPECT_EQ(office(DocKind::pptx, presentation_package({"a", "b", "c"}).zip(), &r), "ok");
  EXPECT_EQ(r.slides, 3u);
  EXPECT_EQ(r.text, "a b c");

  // The second cell of the first row holds no text of its own. Its value 0 is an index into the
  // shared strings, where the only entry is "B", so the row reads "A | B".
  std::string rows =
      "<row><c t=\"inlineStr\"><is><t>A</t></is></c><c t=\"s\"><v>0</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>C</t></is></c></row>";
  EXPECT_EQ(office(DocKind::xlsx, workbook_package(rows, {"B"}).zip(), &r), "ok");
  // Sheets are counted from the list in the workbook part, which names two, although the package
  // holds a part for just the first.
  EXPECT_EQ(r.sheets, 2u);
  EXPECT_EQ(r.text, "A | B / C");
  // The slide count of the presentation checked above must be gone; a report carries only the
  // counts that belong to its own kind.
  EXPECT_FALSE(r.slides.has_value());
  // Both the part and its override are removed, but the workbook's relationship to it stays. A
  // shared string that cannot be looked up leaves its cell empty and does not fail the check.
  Package no_strings = workbook_package(rows, {"B"});
  no_strings.remove("xl/sharedStrings.xml");
  no_strings.overrides.erase("/xl/sharedStrings.xml");
  EXPECT_EQ(office(DocKind::xlsx, no_strings.zip(), &r), "ok");
  EXPECT_EQ(r.text, "A | / C");
  // With no relationships the first sheet cannot be traced to a part. The count still comes from
  // the workbook list, and the text is empty but present.
  Package no_rels = workbook_package(rows);
  no_rels.set("xl/_rels/workbook.xml.rels", relationships({}));
  EXPECT_EQ(office(DocKind::xlsx, no_rels.zip(), &r), "ok");
  EXPECT_EQ(r.sheets, 2u);
  EXPECT_EQ(r.text, "");

  std::string body;
  // 400 paragraphs of 50 letters make 20,000 letters, far over the 4,000 bytes at which the
  // preview text is cut.
  for (int i = 0; i < 400; ++i) body += paragraph(std::string(50, 'w'));
  EXPECT_EQ(office(DocKind::docx, word_package(body).zip(), &r), "ok");
  EXPECT_EQ(r.text->size(), 4000u);
  EXPECT_FALSE(r.sheets.has_value());
}

// The preview skips the UTF-8 check only of bytes the part scan walked as
// XML; a part the scan took as binary (declared as a picture, say) is still
// checked when the preview reads it as XML.
TEST(CheckOfficeDocument, PreviewChecksTheUtf8OfPartsTheScanDidNotWalk) {
  const std::string not_utf8 = "the document has an XML part that is not UTF-8";
  struct Case {
    std::string name;
    Package package;
    DocKind kind;
    std::string part;
    std::string want;
  };
  Package slides = presentation_package({"a"});
  Package sheet = workbook_package("<row><c t=\"inlineStr\"><is><t>A</t></is></c></row>");
  std::vector<Case> cases = {
      {"slide", slides, DocKind::pptx, "ppt/slides/slide1.xml", not_utf8},
      {"sheet", sheet, DocKind::xlsx, "xl/worksheets/sheet1.xml", not_utf8},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string xml;
    for (const auto& [name, content] : c.package.parts) {
      if (name == c.part) xml = content;
    }
    // Stops the case if the part name matched nothing; rfind on an empty string would otherwise
    // give no position to split at.
    ASSERT_FALSE(xml.empty());
    // The last "</" starts the end tag of the root element. The byte put before it is the lead of
    // a two-byte UTF-8 sequence, and the "<" that follows cannot complete it, so the markup stays
    // well placed while the encoding is broken.
    const size_t text = xml.rfind("</");
    c.package.set(c.part, xml.substr(0, text) + "\xC3" + xml.substr(text));
    // As XML, the scan refuses the part itself.
    EXPECT_EQ(office(c.kind, c.package.zip()), not_utf8);
    // As a picture the scan only expands it; the preview still refuses it.
    c.package.overrides["/" + c.part] = "image/png";
    EXPECT_EQ(office(c.kind, c.package.zip()), c.want);
  }
}

// The preview reads the first sheet the workbook lists, whichever part
// holds it and wherever the parts lie in the archive: the scan keeps the
// parts it will read, except when the workbook part is too large to look
// at before the scan.
TEST(CheckOfficeDocument, WorkbookPreviewReadsTheFirstListedSheetWhereverItLies) {
  // Here archive order and list order disagree. The workbook lists rId1 first, and rId1 is pointed
  // at sheet2.xml, while sheet1.xml lies earlier in the archive. A preview that took the first
  // sheet part it met would say "first" instead of "S | second".
  auto two_sheets = [] {
    Package p = workbook_package("<row><c t=\"inlineStr\"><is><t>first</t></is></c></row>", {"S"});
    p.overrides["/xl/worksheets/sheet2.xml"] =
        "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
    p.set("xl/worksheets/sheet2.xml",
          sheet_xml("<row><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>second</t></is></c>"
                    "</row>"));
    p.set("xl/_rels/workbook.xml.rels",
          relationships({{"rId1", "worksheet", "worksheets/sheet2.xml"},
                         {"rId2", "sharedStrings", "sharedStrings.xml"},
                         {"rId9", "worksheet", "worksheets/sheet1.xml"}}));
    return p;
  };
  // Moves the workbook part to the end, so that the sheets are met before the list that says which
  // one comes first. The entry is copied before the erase, because erasing invalidates the
  // iterator.
  auto workbook_last = [](Package p) {
    auto it = std::find_if(p.parts.begin(), p.parts.end(),
                           [](const auto& part) { return part.first == "xl/workbook.xml"; });
    auto moved = *it;
    p.parts.erase(it);
    p.parts.push_back(moved);
    return p;
  };
  auto large_workbook = [](Package p) {
    // Letters no compressor shortens much, so that the part passes the
    // guard's compression-ratio rule.
    std::string noise;
    // A fixed start value gives the same letters on every run. The arithmetic wraps at 32 bits by
    // design, and the letter is taken from the upper half because the low bits of such a generator
    // repeat after a short period.
    uint32_t state = 1;
    // 1,048,577 letters, one more than 1 MiB, so the part is over the size even before its own
    // markup is counted.
    for (int i = 0; i < (1 << 20) + 1; ++i) {
      state = state * 1103515245u + 12345u;
      noise.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    for (auto& [name, content] : p.parts) {
      // The noise goes into a comment after the root element, where XML allows one, so the sheet
      // list is unchanged. Being letters only, it cannot contain the "--" that would end the
      // comment early.
      if (name == "xl/workbook.xml") content += "<!--" + noise + "-->";
    }
    return p;
  };
  const std::pair<const char*, Package> cases[] = {
      {"workbook part first", two_sheets()},
      {"sheets before the workbook part", workbook_last(two_sheets())},
      {"a workbook part over 1 MiB", large_workbook(workbook_last(two_sheets()))},
  };
  for (const auto& [label, package] : cases) {
    SCOPED_TRACE(label);
    Report r;
    EXPECT_EQ(office(DocKind::xlsx, package.zip(), &r), "ok");
    EXPECT_EQ(r.sheets, 2u);
    EXPECT_EQ(r.text, "S | second");
  }
}

// Runs the two stages separately in order to pass a budget of its own. The stages must run in this
// order, since the scan works on the OoxmlPackage that the check returns; a plain ZIP yields the
// other alternative and is reported as "not a package".
std::string scan_with_budget(const std::string& bytes, uint64_t budget) {
  auto checked = check_ooxml_package(bytes);
  if (!checked.ok()) return checked.error().sentence;
  const auto* package = std::get_if<OoxmlPackage>(&*checked);
  if (!package) return "not a package";
  auto status = scan_ooxml_parts(*package, false, budget);
  return status.ok() ? std::string("ok") : status.error().sentence;
}

TEST(ScanOoxmlParts, OneBudgetForTheDocumentAndItsEmbeddedDocuments) {
  const char* docx_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  Package inner = word_package();
  inner.set("word/media/big.png", std::string(5000, 'a'));
  inner.overrides["/word/media/big.png"] = "image/png";
  std::string inner_zip = inner.zip();
  Package outer = word_package();
  outer.set("word/embeddings/inner.docx", inner_zip);
  outer.overrides["/word/embeddings/inner.docx"] = docx_type;
  outer.set("word/media/late.png", std::string(3000, 'c'));
  outer.overrides["/word/media/late.png"] = "image/png";
  std::string bytes = outer.zip();
  // Adds up the expanded sizes of the outer entries except the content types, which the budget
  // does not charge. The embedded archive counts here as an ordinary part; what it expands to is
  // added separately in inner_total.
  uint64_t own = 0;
  {
    auto zip = audit_zip(bytes);
    ASSERT_TRUE(zip.ok());
    for (const auto& e : zip->entries) {
      if (e.name != "[Content_Types].xml") own += e.expanded_size;
    }
  }
  uint64_t inner_total = 0;
  {
    auto zip = audit_zip(inner_zip);
    ASSERT_TRUE(zip.ok());
    for (const auto& e : zip->entries) {
      if (e.name != "[Content_Types].xml") inner_total += e.expanded_size;
    }
  }
  // The limit is inclusive: a budget equal to the exact sum passes, and one byte less is refused.
  EXPECT_EQ(scan_with_budget(bytes, own + inner_total), "ok");
  EXPECT_EQ(
      scan_with_budget(bytes, own + inner_total - 1),
      "the document expands to more than Quenmoor checks");  // the last part of the document itself
  // The budget is own + 1000. The outer parts apart from the 3,000 bytes of late.png use own -
  // 3000, which leaves 4,000 for the embedded document, and its 5,000-byte picture runs past that.
  // The prefix shows that the budget ran out inside.
  EXPECT_EQ(scan_with_budget(bytes, own + 4000 - 3000),
            "in an embedded document: the document expands to more than Quenmoor checks");
}

// The first argument is the part that holds the relationship, empty for the package itself.
// Relative targets start from that part's folder, and a leading slash starts from the root.
TEST(ResolvePartName, Table) {
  EXPECT_EQ(resolve_part_name("", "word/document.xml"), "word/document.xml");
  EXPECT_EQ(resolve_part_name("", "/word/document.xml#x"), "word/document.xml");
  EXPECT_EQ(resolve_part_name("word/document.xml", "media/a.png"), "word/media/a.png");
  EXPECT_EQ(resolve_part_name("word/document.xml", "../customXml/item1.xml"),
            "customXml/item1.xml");
  // Steps above the root are dropped, not refused, so a target cannot name anything outside the
  // archive.
  EXPECT_EQ(resolve_part_name("word/document.xml", "../../../x"), "x");
  // "." and empty segments vanish, while percent escapes stay as written, so "d%20e.xml" is not
  // turned into a name with a space.
  EXPECT_EQ(resolve_part_name("a/b.xml", "./c//d%20e.xml"), "a/c/d%20e.xml");
}

}  // namespace
}  // namespace qm::fileguard
