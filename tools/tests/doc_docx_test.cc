/*
 * Pins the Word package writer down to its exact XML and its refusals. JSON blocks are read into
 * Block values and composed into named XML parts; those are packed into a zip, given repeating
 * table headers by finish_table_xml, and judged by validate_docx_package against the counts asked
 * for. Builder tests mostly read the composed parts before packing, while the check tests damage a
 * composed document in one way, pack it and compare the error sentence. Packing must precede the
 * marker pass, and a package with tables must have had that pass before it can validate. The last
 * tests hand finished packages to the project's own readers.
 */
#include "tools/doc_docx.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "docx/load.h"
#include "file-guard/check.h"
#include "zip/zip_archive.h"

namespace qm::tools {
namespace {

// Counts matches that do not overlap, since the search resumes after the end of the last one. The
// sought text must not be empty, because its length is what moves the search forward.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// A refused spec is recorded as a failure and yields no blocks, so the calling test goes on with
// an empty document.
std::vector<Block> blocks_of(const char* json_blocks) {
  auto spec = read_doc_spec(Json{{"filename", "a.docx"}, {"blocks", Json::parse(json_blocks)}});
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error());
  return spec.ok() ? spec->blocks : std::vector<Block>{};
}

// A missing part and an empty one both give an empty string; has_part tells them apart.
std::string part(const DocxDocument& document, const std::string& name) {
  for (const auto& p : document.parts) {
    if (p.name == name) return p.xml;
  }
  return {};
}

bool has_part(const DocxDocument& document, const std::string& name) {
  return std::any_of(document.parts.begin(), document.parts.end(),
                     [&](const auto& p) { return p.name == name; });
}

// On failure the error goes into the test output and an empty document comes back, so callers can
// look up parts without testing for success first.
DocxDocument composed(const std::vector<Block>& blocks) {
  auto document = compose_docx_document(blocks);
  EXPECT_TRUE(document.ok()) << (document.ok() ? "" : document.error());
  return document.ok() ? *document : DocxDocument{};
}

// The whole road of the tool: compose, pack, mark the headers.
std::string package_of(const std::vector<Block>& blocks) {
  auto packed = pack_docx(composed(blocks));
  EXPECT_TRUE(packed.ok()) << (packed.ok() ? "" : packed.error().message);
  // Returning here keeps the marker pass from reading a package that does not exist. Callers then
  // see an empty string.
  if (!packed.ok()) return {};
  auto finished = finish_table_xml(*packed);
  EXPECT_TRUE(finished.ok()) << (finished.ok() ? "" : finished.error().message);
  return finished.ok() ? *finished : std::string();
}

// Reads one entry out of a finished package. Failures come back as a short text in brackets and
// not as a test failure, so a comparison with the expected XML shows what went wrong.
std::string entry(const std::string& package, const std::string& name) {
  auto zip = zip::ZipReader::open(package, true);
  if (!zip.ok()) return "(no archive)";
  const auto index = (*zip)->find(name);
  if (!index) return "(no entry)";
  auto text = (*zip)->read(*index, 1 << 26);
  return text.ok() ? *text : "(no entry)";
}

// Stops before packing, so the result is the writer's own XML, without the header markers that
// finish_table_xml adds later.
std::string body_of(const char* json_blocks) {
  return part(composed(blocks_of(json_blocks)), "word/document.xml");
}

// Level 1 gives Title for the opening block and Heading1 afterwards. Levels 2 and 3 have styles of
// their own, and the levels outside that range tried here, 0 and 5, both fall to Heading4.
TEST(DocxBuilder, HeadingStylesFollowLevelAndPlace) {
  const std::string first =
      body_of(R"([{"type":"heading","level":1,"text":"A"},{"type":"heading","level":1,"text":"B"},
      {"type":"heading","level":0,"text":"C"},{"type":"heading","level":5,"text":"D"},
      {"type":"heading","level":2,"text":"E"},{"type":"heading","level":3,"text":"F"},
      {"type":"title","text":"G"},{"type":"subtitle","text":"H"}])");
  const char* expected[] = {
      R"(<w:p><w:pPr><w:pStyle w:val="Title"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">A</w:t>)",
      R"(<w:pStyle w:val="Heading1"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">B<)",
      R"(<w:pStyle w:val="Heading4"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">C<)",
      R"(<w:pStyle w:val="Heading4"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">D<)",
      R"(<w:pStyle w:val="Heading2"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">E<)",
      R"(<w:pStyle w:val="Heading3"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">F<)",
      R"(<w:pStyle w:val="Title"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">G<)",
      R"(<w:pStyle w:val="Subtitle"/><w:keepNext/><w:keepLines/></w:pPr><w:r><w:t xml:space="preserve">H<)",
  };
  // Searching from the last find proves the order as well as the presence. The pieces differ in
  // their letter, so resuming at the start of a match cannot find the same piece twice.
  size_t at = 0;
  for (const char* piece : expected) {
    const size_t found = first.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // A level-1 heading is the title only as the very first block.
  EXPECT_EQ(
      count_of(body_of(R"([{"type":"title","text":"T"},{"type":"heading","level":1,"text":"A"}])"),
               "w:val=\"Title\""),
      1u);
}

// Covers the four mixes of bold and italic, the escaping and the line feed, which becomes a space:
// "net\n30" is stored as "net 30". The preserve attribute keeps spaces at the edges of a run,
// without which words in neighbouring runs could join.
TEST(DocxBuilder, ParagraphRunsAndLineEnds) {
  const std::string body =
      body_of(R"([{"type":"paragraph","runs":[{"text":"net\n30"},{"text":"B","bold":true},
      {"text":"I","italic":true},{"text":"BI","bold":true,"italic":true},{"text":"a<b&\"c'"}]},
      {"type":"paragraph","runs":[]}])");
  EXPECT_NE(
      body.find(
          R"(<w:p><w:pPr><w:pStyle w:val="Normal"/><w:keepLines/><w:widowControl/></w:pPr>)"
          R"(<w:r><w:t xml:space="preserve">net 30</w:t></w:r>)"
          R"(<w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space="preserve">B</w:t></w:r>)"
          R"(<w:r><w:rPr><w:i/><w:iCs/></w:rPr><w:t xml:space="preserve">I</w:t></w:r>)"
          R"(<w:r><w:rPr><w:b/><w:bCs/><w:i/><w:iCs/></w:rPr><w:t xml:space="preserve">BI</w:t></w:r>)"
          R"(<w:r><w:t xml:space="preserve">a&lt;b&amp;&quot;c'</w:t></w:r></w:p>)"),
      std::string::npos)
      << body;
  // A paragraph without runs still writes its properties and so stays in the document as an empty
  // line.
  EXPECT_NE(
      body.find(
          R"(<w:p><w:pPr><w:pStyle w:val="Normal"/><w:keepLines/><w:widowControl/></w:pPr></w:p>)"),
      std::string::npos);
}

// The style is matched exactly and with regard to case. "numbered" and "number" use instance 3,
// the first numbered one; the other spellings tried, "Number", "ordered" and the empty string
// among them, fall back to bullets on instance 2.
TEST(DocxBuilder, ListsUseOneNumberingInstancePerStyle) {
  const std::pair<const char*, const char*> cases[] = {
      {"numbered", "3"}, {"number", "3"}, {"Number", "2"},
      {"ordered", "2"},  {"bullet", "2"}, {"", "2"},
  };
  for (const auto& [style, num] : cases) {
    // The joined string is a temporary, but it lives until the whole expression ends, so its
    // pointer stays valid throughout the call.
    const std::string body = body_of(
        (std::string(R"([{"type":"list","style":")") + style + R"(","items":["one","• two"]}])")
            .c_str());
    // Two items, two numbering references: the numbering sits on the paragraph of an item and not
    // on the list as a whole.
    EXPECT_EQ(count_of(body, std::string("<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"") + num +
                                 "\"/></w:numPr>"),
              2u)
        << style;
    EXPECT_NE(body.find(R"(<w:pStyle w:val="Normal"/><w:keepLines/><w:numPr>)"), std::string::npos);
    // Items are written as given; the package check judges typed bullets.
    EXPECT_NE(body.find("\xE2\x80\xA2 two"), std::string::npos);
  }
  // A list without items leaves no paragraph behind.
  EXPECT_EQ(count_of(body_of(R"([{"type":"list","style":"bullet","items":[]}])"), "<w:p>"), 0u);
  // Even a document without blocks carries the numbering part, with the bullet instance 2 and one
  // numbered instance 3 already defined.
  const std::string numbering = part(composed({}), "word/numbering.xml");
  EXPECT_NE(
      numbering.find(R"(<w:abstractNum w:abstractNumId="2"><w:multiLevelType w:val="singleLevel"/>)"
                     R"(<w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/>)"
                     "<w:lvlText w:val=\"\xE2\x80\xA2\"/><w:lvlJc w:val=\"left\"/>"),
      std::string::npos);
  // In the level text, %1 stands for the current number of the first level, so items read "1.",
  // "2." and so on.
  EXPECT_NE(numbering.find(R"(<w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/>)"),
            std::string::npos);
  // The closing tag at the end of the piece shows that no further instances follow when no
  // numbered list asks for them.
  EXPECT_NE(numbering.find(R"(<w:num w:numId="2"><w:abstractNumId w:val="2"/></w:num>)"
                           R"(<w:num w:numId="3"><w:abstractNumId w:val="3"/><w:lvlOverride )"
                           R"(w:ilvl="0"><w:startOverride w:val="1"/></w:lvlOverride></w:num>)"
                           "</w:numbering>"),
            std::string::npos);
  // The space after the name matters: without it the search would also count the abstractNumId
  // elements inside the instances.
  EXPECT_EQ(count_of(numbering, "<w:abstractNum "), 2u);
  // Bullets and numbers share one indent: text starts at 720 twentieths of a point and the marker
  // hangs 360 to its left.
  EXPECT_EQ(count_of(numbering, R"(<w:ind w:left="720" w:hanging="360"/>)"), 2u);
}

// Instances of one abstract numbering continue one count: each numbered
// list has its own, restarting at 1, so the second list starts again.
TEST(DocxBuilder, EachNumberedListHasAnInstanceOfItsOwn) {
  // By the code's numbering, a and b go on instance 3, c and d on instance 4, and x and y share
  // the bullet instance 2.
  const std::vector<Block> blocks = blocks_of(
      R"([{"type":"list","style":"numbered","items":["a","b"]},
          {"type":"list","style":"bullet","items":["x"]},
          {"type":"list","style":"number","items":[]},
          {"type":"paragraph","runs":[{"text":"between"}]},
          {"type":"list","style":"number","items":["c","d"]},
          {"type":"list","style":"bullet","items":["y"]}])");
  // Three numbered lists are given, but the empty one is not counted, since it writes no item that
  // could carry a number.
  EXPECT_EQ(docx_counts(blocks).numbered_lists, 2u);
  const DocxDocument document = composed(blocks);
  const std::string body = part(document, "word/document.xml");
  const std::string numbering = part(document, "word/numbering.xml");
  // No item refers to instance 5, and the second filled list sits on 4, so the empty list between
  // them did not use up an instance.
  for (const auto& [num, items] : {std::pair{"2", 2u}, {"3", 2u}, {"4", 2u}, {"5", 0u}})
    EXPECT_EQ(count_of(body, std::string("<w:numId w:val=\"") + num + "\"/>"), items) << num;
  for (const char* num : {"3", "4"}) {
    EXPECT_NE(numbering.find(std::string("<w:num w:numId=\"") + num +
                             R"("><w:abstractNumId w:val="3"/><w:lvlOverride w:ilvl="0">)"
                             R"(<w:startOverride w:val="1"/></w:lvlOverride></w:num>)"),
              std::string::npos)
        << num;
  }
  // One bullet instance and two numbered ones. The space in the search text keeps numFmt and numId
  // out of the count.
  EXPECT_EQ(count_of(numbering, "<w:num "), 3u);
  // What a reader of the package numbers them.
  auto loaded = docx::load_document(package_of(blocks));
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  std::vector<std::string> numbers;
  // Only entries with a number are gathered. The expected four values leave no place for the
  // bullet items x and y.
  for (const auto& entry : loaded->outline) {
    if (entry.number) numbers.push_back(*entry.number);
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1.", "2.", "1.", "2."}));
  EXPECT_TRUE(validate_docx_package(package_of(blocks), docx_counts(blocks)).ok());
}

// The signature is one paragraph with line breaks, not several paragraphs, so keepLines holds name
// and title on the same page. Its first break leaves an empty line above the name, and a line feed
// within the name becomes a space.
TEST(DocxBuilder, PageBreakAndSignature) {
  const std::string body = body_of(
      R"([{"type":"page_break"},{"type":"signature_block","name":"Ann\nLee","title":"CEO"}])");
  EXPECT_NE(body.find(R"(<w:body><w:p><w:r><w:br w:type="page"/></w:r></w:p>)"), std::string::npos);
  EXPECT_NE(
      body.find(
          R"(<w:p><w:pPr><w:pStyle w:val="Normal"/><w:keepLines/></w:pPr><w:r><w:br/>)"
          R"(<w:t xml:space="preserve">Ann Lee</w:t><w:br/><w:t xml:space="preserve">CEO</w:t></w:r></w:p>)"),
      std::string::npos);
}

// A table is 9360 wide, shared equally among its columns: three get 3120 each, eight get 1170 and
// a single one takes the whole width.
TEST(DocxBuilder, TablesAndTheirWidths) {
  const std::string body =
      body_of(R"([{"type":"table","header":["a","b","c"],"rows":[["x","y","z"]]}])");
  EXPECT_NE(
      body.find(
          R"(<w:tbl><w:tblPr><w:tblW w:w="9360" w:type="dxa"/><w:tblInd w:w="120" w:type="dxa"/>)"
          R"(<w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="C7CDD4"/>)"),
      std::string::npos);
  // The pieces run on without gaps, so this also fixes the order of borders, layout and cell
  // margins, which the schema prescribes within the table properties.
  EXPECT_NE(
      body.find(
          R"(<w:insideV w:val="single" w:sz="4" w:space="0" w:color="C7CDD4"/></w:tblBorders>)"
          R"(<w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="80" w:type="dxa"/>)"
          R"(<w:left w:w="120" w:type="dxa"/><w:bottom w:w="80" w:type="dxa"/>)"
          R"(<w:right w:w="120" w:type="dxa"/></w:tblCellMar></w:tblPr>)"
          R"(<w:tblGrid><w:gridCol w:w="3120"/><w:gridCol w:w="3120"/><w:gridCol w:w="3120"/></w:tblGrid>)"
          R"(<w:tr><w:trPr><w:cantSplit/></w:trPr><w:tc>)"),
      std::string::npos);
  // One header row and one data row, and neither may split across pages.
  EXPECT_EQ(count_of(body, "<w:tr>"), 2u);
  EXPECT_EQ(count_of(body, "<w:cantSplit/>"), 2u);
  // Three shaded cells out of six: the header has the fill, the data row does not. The TableBody
  // count below splits the cells the same way.
  EXPECT_EQ(count_of(body, "w:fill=\"F2F4F7\""), 3u);
  EXPECT_EQ(count_of(body, "<w:pStyle w:val=\"TableBody\"/><w:keepLines/>"), 3u);
  EXPECT_EQ(count_of(body, "<w:tblHeader"), 0u);  // the marker pass adds it

  // A header without data rows is a complete table of one row.
  const std::string one = body_of(R"([{"type":"table","header":["a"],"rows":[]}])");
  EXPECT_NE(one.find(R"(<w:tblGrid><w:gridCol w:w="9360"/></w:tblGrid>)"), std::string::npos);
  EXPECT_EQ(count_of(one, "<w:tr>"), 1u);
  const std::string eight =
      body_of(R"([{"type":"table","header":["1","2","3","4","5","6","7","8"],"rows":[]}])");
  EXPECT_EQ(count_of(eight, R"(<w:gridCol w:w="1170"/>)"), 8u);

  // Composing fails as a whole on a bad table. The third case has two faults, a row too long in
  // the first table and an empty header in the second; the first in document order is reported.
  const std::pair<const char*, const char*> refusals[] = {
      {R"([{"type":"table","header":[],"rows":[]}])",
       "table header must contain at least one column"},
      {R"([{"type":"table","header":["a","b"],"rows":[["1","2"],["1","2","3"]]}])",
       "table rows must contain the same number of cells as the header"},
      {R"([{"type":"table","header":["a"],"rows":[["1","2"]]},{"type":"table","header":[],"rows":[]}])",
       "table rows must contain the same number of cells as the header"},
  };
  for (const auto& [blocks, sentence] : refusals) {
    auto document = compose_docx_document(blocks_of(blocks));
    // Must stop here on success, since there would be no error to read in the next line.
    ASSERT_FALSE(document.ok()) << blocks;
    EXPECT_EQ(document.error(), sentence);
  }
}

// The threshold counts blocks of any kind: eleven titles have no footer, and a page break as the
// twelfth block brings it.
TEST(DocxBuilder, FooterFromTwelveBlocks) {
  std::vector<Block> blocks(11, doc::Title{"t"});
  const DocxDocument eleven = composed(blocks);
  // The footer leaves traces in several places: the part itself, the reference in the section, the
  // relationship and the content type. They have to appear or be absent together, because a
  // reference without its part makes a broken package.
  EXPECT_FALSE(has_part(eleven, "word/footer1.xml"));
  EXPECT_EQ(part(eleven, "word/document.xml").find("footerReference"), std::string::npos);
  EXPECT_EQ(part(eleven, "[Content_Types].xml").find("footer"), std::string::npos);
  blocks.push_back(doc::PageBreak{});
  const DocxDocument twelve = composed(blocks);
  ASSERT_TRUE(has_part(twelve, "word/footer1.xml"));
  // The page is A4 in twentieths of a point. Its width less both margins, 11906 - 2 * 1273, is
  // 9360, exactly the table width expected in TablesAndTheirWidths, so a change to the margins
  // touches the tables as well.
  EXPECT_NE(
      part(twelve, "word/document.xml")
          .find(
              R"(<w:sectPr><w:footerReference w:type="default" r:id="rIdFooter1"/><w:pgSz w:w="11906" w:h="16838"/>)"
              R"(<w:pgMar w:top="1273" w:right="1273" w:bottom="1273" w:left="1273" w:header="709" )"
              R"(w:footer="709" w:gutter="0"/></w:sectPr></w:body>)"),
      std::string::npos);
  // The section finds the footer through this id, so it has to be the same string as in the
  // footerReference above.
  EXPECT_NE(part(twelve, "word/_rels/document.xml.rels").find(R"(Id="rIdFooter1")"),
            std::string::npos);
  EXPECT_NE(part(twelve, "[Content_Types].xml").find(R"(PartName="/word/footer1.xml")"),
            std::string::npos);
  const std::string footer = part(twelve, "word/footer1.xml");
  EXPECT_NE(
      footer.find(
          R"(<w:pStyle w:val="Footer"/><w:jc w:val="right"/></w:pPr><w:r><w:t xml:space="preserve">Page </w:t>)"),
      std::string::npos);
  // PAGE is a field that the word processor works out for each page when it lays the document out,
  // so no number is stored as text.
  EXPECT_NE(footer.find(R"(<w:instrText xml:space="preserve"> PAGE </w:instrText>)"),
            std::string::npos);
}

// Sizes are in half-points, so 22 means 11 pt. Automatic line spacing is in 240ths of a line, so
// 264 gives 1.1 lines, and the 120 after a paragraph is 6 pt.
TEST(DocxBuilder, StylesInTheirOrderWithTheirValues) {
  const std::string styles = part(composed({}), "word/styles.xml");
  EXPECT_NE(
      styles.find(
          R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" )"
          R"(w:eastAsia="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr>)"
          R"(</w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:before="0" w:after="120" w:line="264" )"
          R"(w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"),
      std::string::npos);
  // Each search starts at the last find, so a style that is present but out of its place fails
  // too.
  size_t at = 0;
  for (const char* id : {"Normal", "Title", "Subtitle", "Heading1", "Heading2", "Heading3",
                         "Heading4", "TableHeader", "TableBody", "Footer"}) {
    const size_t found = styles.find(std::string("w:styleId=\"") + id + "\"", at);
    ASSERT_NE(found, std::string::npos) << id;
    at = found;
  }
  // Heading2 gets outline level 1 because outline levels count from zero. The order of the
  // elements is part of the expectation, as the schema fixes it.
  EXPECT_EQ(
      docx_paragraph_style("Heading2", "Heading 2", 26, "2E74B5", true, 240, 120, 1),
      R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="Heading 2"/><w:basedOn w:val="Normal"/>)"
      R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="240" )"
      R"(w:after="120" w:line="264" w:lineRule="auto"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr>)"
      R"(<w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/><w:b/><w:bCs/>)"
      R"(<w:color w:val="2E74B5"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>)");
  // With false and no outline level, the keep, bold and outline elements are left out entirely and
  // not written with an off value.
  EXPECT_EQ(
      docx_paragraph_style("Subtitle", "Subtitle", 24, "5B6573", false, 0, 240, std::nullopt),
      R"(<w:style w:type="paragraph" w:styleId="Subtitle"><w:name w:val="Subtitle"/><w:basedOn w:val="Normal"/>)"
      R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:before="0" w:after="240" w:line="264" )"
      R"(w:lineRule="auto"/></w:pPr><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" )"
      R"(w:eastAsia="Calibri" w:cs="Calibri"/><w:color w:val="5B6573"/><w:sz w:val="24"/>)"
      R"(<w:szCs w:val="24"/></w:rPr></w:style>)");
}

// XML 1.0 has no way to hold most control characters, U+FFFE or U+FFFF, not even escaped. The
// refused cases put one into a different place each time: title, second run, table cell, list
// item, signature title and heading. The last case holds characters that are allowed, among them
// tab, line feed, DEL and a surrogate pair that forms one character.
TEST(DocxBuilder, TextXmlCannotHoldIsRefused) {
  const std::string sentence = "the document text has a control character Word cannot store";
  const std::pair<const char*, bool> cases[] = {
      {R"([{"type":"title","text":"a\u0001"}])", true},
      {R"([{"type":"paragraph","runs":[{"text":"ok"},{"text":"\u000b"}]}])", true},
      {R"([{"type":"table","header":["a"],"rows":[["\u001f"]]}])", true},
      {R"([{"type":"list","style":"bullet","items":["\uffff"]}])", true},
      {R"([{"type":"signature_block","name":"n","title":"\ufffe"}])", true},
      {R"([{"type":"heading","level":1,"text":"\u0000"}])", true},
      {R"([{"type":"title","text":"tab\tcr\rlf\n\u007f\u0085\ufffd\ud83d\ude00"}])", false},
  };
  for (const auto& [blocks, refused] : cases) {
    const auto fault = docx_text_fault(blocks_of(blocks));
    EXPECT_EQ(fault.has_value(), refused) << blocks;
    // No value means the text can be stored; otherwise the sentence is the same whichever block
    // holds the character.
    if (fault) {
      EXPECT_EQ(*fault, sentence);
    }
  }
}

// The package has two tables with four rows in all, and the marker may appear only twice, once per
// header. The second table has no data rows and is marked just the same.
TEST(DocxHeaderMarker, OneMarkerPerTableBeforeItsFirstRowEnd) {
  const std::string package =
      package_of(blocks_of(R"([{"type":"table","header":["a"],"rows":[["1"],["2"]]},
      {"type":"paragraph","runs":[]},{"type":"table","header":["b","c"],"rows":[]}])"));
  const std::string body = entry(package, "word/document.xml");
  EXPECT_EQ(count_of(body, "<w:tblHeader />"), 2u);
  // The marker goes in last among the properties of the row, behind cantSplit.
  EXPECT_EQ(count_of(body, "<w:trPr><w:cantSplit/><w:tblHeader /></w:trPr>"), 2u);
  // Marking again adds nothing.
  auto again = finish_table_xml(package);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(count_of(entry(*again, "word/document.xml"), "<w:tblHeader />"), 2u);
  // Every other entry comes through byte for byte.
  for (const char* name :
       {"[Content_Types].xml", "word/styles.xml", "word/numbering.xml", "_rels/.rels"})
    EXPECT_EQ(entry(*again, name), entry(package, name)) << name;
}

TEST(DocxHeaderMarker, BrokenTablesAndArchives) {
  // Runs the marker pass over hand-written table XML that the composer would not produce, and
  // returns either the resulting document or the error sentence, so one comparison covers both
  // outcomes. The entry "other/" puts a folder name into the archive, which the pass has to get
  // through as well.
  const auto marked = [](const std::string& body) -> std::string {
    const std::string doc = "<w:document><w:body>" + body + "</w:body></w:document>";
    auto packed = pack_docx({{{"word/document.xml", doc}, {"other/", ""}}});
    if (!packed.ok()) return packed.error().message;
    auto finished = finish_table_xml(*packed);
    return finished.ok() ? entry(*finished, "word/document.xml") : finished.error().message;
  };
  EXPECT_EQ(marked("<w:tbl><w:tr><w:trPr></w:trPr></w:tr>"),
            "table XML is missing its closing tag");
  // The second table is sound, yet the fault in the first one fails the whole pass; no half-marked
  // package comes out.
  EXPECT_EQ(marked("<w:tbl><w:tr></w:tr></w:tbl><w:tbl><w:tr><w:trPr></w:trPr></w:tr></w:tbl>"),
            "table header row is missing row properties");
  // A marker without the space before the slash counts as present too, so no second one is added.
  EXPECT_EQ(marked("<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr></w:tr></w:tbl>"),
            "<w:document><w:body><w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr></w:tr></w:tbl></"
            "w:body></w:document>");
  // Tables are recognised by the exact tag <w:tbl>. With a space inside the tag the table is
  // passed over and the document comes back unchanged.
  EXPECT_EQ(
      marked("<w:tbl ><w:tr><w:trPr></w:trPr></w:tr></w:tbl>"),
      "<w:document><w:body><w:tbl ><w:tr><w:trPr></w:trPr></w:tr></w:tbl></w:body></w:document>");
  // Bytes that are not UTF-8 still pack without complaint; it is the marker pass that refuses
  // them.
  auto packed = pack_docx({{{"word/document.xml", "\xff\xfe"}}});
  ASSERT_TRUE(packed.ok());
  EXPECT_FALSE(finish_table_xml(*packed).ok());
  EXPECT_FALSE(finish_table_xml("not a zip").ok());
  EXPECT_FALSE(finish_table_xml("").ok());
}

// Validation failures, each from a package whose parts were changed one way.
struct Mutation {
  // Names the case in failure messages.
  const char* what;
  std::function<void(DocxDocument&)> change;
  // What the check is told was asked for. Some cases leave the document alone and change these
  // numbers instead.
  DocxCounts counts;
  std::string sentence;  // empty: the package passes
};

// Replaces the first occurrence, or with `all` every one.
void replace_in(DocxDocument& d, const std::string& name, const std::string& from,
                const std::string& to, bool all = false) {
  for (auto& p : d.parts) {
    if (p.name != name) continue;
    size_t at = p.xml.find(from);
    // A text that is not found fails the test. Otherwise a change in the writer's XML could turn a
    // mutation into one that does nothing.
    ASSERT_NE(at, std::string::npos) << from;
    do {
      p.xml.replace(at, from.size(), to);
      // Resumes after the inserted text, so a replacement that contains the sought text is not
      // replaced again without end.
      at = p.xml.find(from, at + to.size());
    } while (all && at != std::string::npos);
  }
}
// A name that matches no part changes nothing and is not reported.
void drop(DocxDocument& d, const std::string& name) {
  std::erase_if(d.parts, [&](const auto& p) { return p.name == name; });
}

// Where several things are wrong at once, the sentence shows which check runs first. Cases that
// plant two faults fix that order, so reordering the checks changes their expected sentences.
TEST(DocxPackageCheck, EachFailureInItsOrder) {
  const std::vector<Block> blocks = blocks_of(R"([{"type":"title","text":"T"},
      {"type":"list","style":"bullet","items":["a","b","c"]},
      {"type":"table","header":["h"],"rows":[["r"]]}])");
  const DocxCounts counts = docx_counts(blocks);
  // One title, one list and one table make three blocks; the three items belong to one block.
  // These values are also the baseline for the literal counts below, which give blocks, list items
  // and tables in that order.
  ASSERT_EQ(counts.blocks, 3u);
  ASSERT_EQ(counts.list_items, 3u);
  ASSERT_EQ(counts.tables, 1u);
  // Claims that no list was asked for, although the document has one.
  const DocxCounts no_lists{3, 0, 1};
  const std::string doc = "word/document.xml";
  const Mutation cases[] = {
      {"as built", [](DocxDocument&) {}, counts, ""},
      {"no rels", [](DocxDocument& d) { drop(d, "word/_rels/document.xml.rels"); }, counts,
       "missing word/_rels/document.xml.rels"},
      {"no types nor rels",
       [](DocxDocument& d) {
         // Both parts are gone, and the content types are the one reported, so they are looked for
         // before the relationships.
         drop(d, "word/_rels/document.xml.rels");
         drop(d, "[Content_Types].xml");
       },
       counts, "missing [Content_Types].xml"},
      {"no document", [&](DocxDocument& d) { drop(d, doc); }, counts, "missing word/document.xml"},
      {"not utf-8", [&](DocxDocument& d) { replace_in(d, doc, ">T<", ">\xC3<"); }, counts,
       "word/document.xml is not UTF-8 text"},
      {"empty body",
       [&](DocxDocument& d) {
         // The body is well-formed but empty while three blocks were asked for. The next case uses
         // the same body with counts of zero and passes.
         for (auto& p : d.parts)
           if (p.name == doc) p.xml = "<w:document><w:body/></w:document>";
       },
       counts, "document body validation failed"},
      {"empty body, no blocks asked",
       [&](DocxDocument& d) {
         for (auto& p : d.parts)
           if (p.name == doc) p.xml = "<w:document><w:body/></w:document>";
       },
       DocxCounts{0, 0, 0}, ""},
      {"end tag mismatch", [&](DocxDocument& d) { replace_in(d, doc, "</w:t>", "</w:x>"); }, counts,
       "the document has a malformed XML part"},
      {"no styles", [](DocxDocument& d) { drop(d, "word/styles.xml"); }, counts, "No such file"},
      {"undefined style before house styles",
       [&](DocxDocument& d) {
         // Two faults at once: a paragraph refers to a style that does not exist, and TableBody is
         // missing from the style sheet. The undefined reference is reported first.
         replace_in(d, doc, "w:val=\"Title\"", "w:val=\"Fancy\"");
         replace_in(d, "word/styles.xml", "w:styleId=\"TableBody\"", "w:styleId=\"Other\"");
       },
       counts, "document references undefined paragraph style Fancy"},
      {"house style missing though no cell uses it",
       [&](DocxDocument& d) {
         // Renaming the style alone would leave the cells with an undefined reference and stop at
         // the earlier check. Pointing the cells at TableHeader gets past it and shows that
         // TableBody is required even when nothing uses it.
         replace_in(d, "word/styles.xml", "w:styleId=\"TableBody\"", "w:styleId=\"Other\"");
         replace_in(d, doc, "w:val=\"TableBody\"", "w:val=\"TableHeader\"", true);
       },
       counts, "document style sheet is missing TableBody"},
      {"two of three items numbered",
       [&](DocxDocument& d) {
         // Takes the numbering off the first item only. Two numbered paragraphs remain against
         // three items asked for.
         replace_in(d, doc, "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/></w:numPr>", "");
       },
       counts, "list items must use native Word numbering"},
      {"a typed bullet on an item",
       [&](DocxDocument& d) {
         replace_in(d, doc, "preserve\">a</w:t>", "preserve\">\xE2\x80\xA2 a</w:t>");
       },
       counts, "list items must not contain literal bullet prefixes"},
      // Anywhere in a document with lists, not only on an item.
      {"a typed bullet outside the list",
       [&](DocxDocument& d) {
         replace_in(d, doc, "preserve\">T</w:t>", "preserve\">\xE2\x80\xA2 T</w:t>");
       },
       counts, "list items must not contain literal bullet prefixes"},
      {"a typed bullet in a cell",
       [&](DocxDocument& d) {
         replace_in(d, doc, "preserve\">r</w:t>", "preserve\">\xE2\x80\xA2 r</w:t>");
       },
       counts, "list items must not contain literal bullet prefixes"},
      {"a bullet inside the text is no typed prefix",
       [&](DocxDocument& d) {
         // Only a bullet at the start of the text counts as typed; "T • U" is ordinary text.
         replace_in(d, doc, "preserve\">T</w:t>", "preserve\">T \xE2\x80\xA2 U</w:t>");
       },
       counts, ""},
      {"no list asked: neither list test runs",
       [&](DocxDocument& d) {
         // Plants both list faults of the cases above, yet the package passes, because a count of
         // zero list items switches both tests off.
         replace_in(d, doc, "preserve\">a</w:t>", "preserve\">\xE2\x80\xA2 a</w:t>");
         replace_in(d, doc, "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/></w:numPr>", "");
       },
       no_lists, ""},
      {"two tables asked, one built", [](DocxDocument&) {}, DocxCounts{3, 3, 2},
       "table count does not match the requested document"},
      {"no table asked, one built", [](DocxDocument&) {}, DocxCounts{3, 3, 0},
       "table count does not match the requested document"},
      {"no cantSplit", [&](DocxDocument& d) { replace_in(d, doc, "<w:cantSplit/>", "", true); },
       counts,
       "table is missing fixed geometry, cell widths, repeating headers, or row pagination "
       "controls"},
      {"narrower table",
       [&](DocxDocument& d) { replace_in(d, doc, "w:w=\"9360\" w:type", "w:w=\"9000\" w:type"); },
       counts,
       "table is missing fixed geometry, cell widths, repeating headers, or row pagination "
       "controls"},
      {"no cell width", [&](DocxDocument& d) { replace_in(d, doc, "<w:tcW", "<w:tcX", true); },
       counts,
       "table is missing fixed geometry, cell widths, repeating headers, or row pagination "
       "controls"},
      {"a table with attributes is no table",
       [&](DocxDocument& d) { replace_in(d, doc, "<w:tbl>", "<w:tbl >"); }, counts,
       "table count does not match the requested document"},
  };
  for (const Mutation& m : cases) {
    // Composed anew for each case, so that one mutation cannot carry over into the next.
    DocxDocument document = composed(blocks);
    m.change(document);
    auto packed = pack_docx(document);
    ASSERT_TRUE(packed.ok()) << m.what;
    auto finished = finish_table_xml(*packed);
    // The marker pass refuses some of these damaged documents itself, such as the one that is not
    // UTF-8. The unmarked package is then checked instead, so the sentence compared is the
    // validator's own.
    const std::string package = finished.ok() ? *finished : *packed;
    auto checked = validate_docx_package(package, m.counts);
    // Success is turned into an empty string, which matches the empty sentence of the cases that
    // should pass.
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().message, m.sentence) << m.what;
  }
}

// As built, a and b use instance 3, x the bullet instance 2 and c instance 4. The mutations break
// one link of that chain at a time, either in the body or in the numbering part.
TEST(DocxPackageCheck, EachNumberedListRestartsAtOne) {
  const std::vector<Block> blocks = blocks_of(R"([
      {"type":"list","style":"numbered","items":["a","b"]},
      {"type":"list","style":"bullet","items":["x"]},
      {"type":"list","style":"numbered","items":["c"]}])");
  const DocxCounts counts = docx_counts(blocks);
  ASSERT_EQ(counts.numbered_lists, 2u);
  const std::string doc = "word/document.xml";
  const std::string numbering = "word/numbering.xml";
  // Leaves out the closing lvlOverride tag on purpose. The replacements below end at the same
  // point, so the tag that stays in the part still closes them and the XML remains well-formed.
  const std::string restart = R"(<w:lvlOverride w:ilvl="0"><w:startOverride w:val="1"/>)";
  const std::string sentence = "each numbered list must restart its numbering at 1";
  const Mutation cases[] = {
      {"as built", [](DocxDocument&) {}, counts, ""},
      {"the second list on the first's instance",
       [&](DocxDocument& d) {
         // Item c now carries on the count of the first list, so it would read "3." and one
         // instance serves where two lists were asked for.
         replace_in(d, doc, "<w:numId w:val=\"4\"/>", "<w:numId w:val=\"3\"/>");
       },
       counts, sentence},
      {"an instance that goes on counting",
       [&](DocxDocument& d) {
         // The override is there but starts at 2, so an override alone is not enough; its value
         // has to be 1.
         replace_in(d, numbering, R"(<w:num w:numId="4"><w:abstractNumId w:val="3"/>)" + restart,
                    R"(<w:num w:numId="4"><w:abstractNumId w:val="3"/><w:lvlOverride w:ilvl="0">)"
                    R"(<w:startOverride w:val="2"/>)");
       },
       counts, sentence},
      {"a restart of another level",
       [&](DocxDocument& d) {
         // The items sit on level 0, so a restart of level 1 does nothing for them.
         replace_in(d, numbering, R"(<w:num w:numId="3"><w:abstractNumId w:val="3"/>)" + restart,
                    R"(<w:num w:numId="3"><w:abstractNumId w:val="3"/><w:lvlOverride w:ilvl="1">)"
                    R"(<w:startOverride w:val="1"/>)");
       },
       counts, sentence},
      {"an item numbered as a bullet",
       [&](DocxDocument& d) {
         // Item c is still a native list item, so the list item count holds, but only one numbered
         // instance is left in use.
         replace_in(d, doc, "<w:numId w:val=\"4\"/>", "<w:numId w:val=\"2\"/>");
       },
       counts, sentence},
      {"three lists asked", [](DocxDocument&) {}, DocxCounts{3, 4, 0, 3}, sentence},
      {"no numbering part", [&](DocxDocument& d) { drop(d, numbering); }, counts, "No such file"},
      {"a numbering part that does not read",
       [&](DocxDocument& d) { replace_in(d, numbering, "</w:numbering>", "</w:numberin>"); },
       counts, "the document has a malformed XML part"},
  };
  for (const Mutation& m : cases) {
    DocxDocument document = composed(blocks);
    m.change(document);
    auto packed = pack_docx(document);
    ASSERT_TRUE(packed.ok()) << m.what;
    // The marker pass is left out here because the document has no tables to mark.
    auto checked = validate_docx_package(*packed, m.counts);
    EXPECT_EQ(checked.ok() ? std::string() : checked.error().message, m.sentence) << m.what;
  }
}

// The error has two layers: a message that names the missing part, and a cause taken from the
// reader, which must not get lost on the way.
TEST(DocxPackageCheck, MissingPartCarriesTheReadersCause) {
  DocxDocument document = composed({});
  drop(document, "word/_rels/document.xml.rels");
  auto checked = validate_docx_package(*pack_docx(document), DocxCounts{});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().cause, "No such file");
}

// The same package is checked before and after finish_table_xml. The writer alone leaves the
// repeating header out, so a caller that skips the pass gets the table sentence.
TEST(DocxPackageCheck, TheMarkerPassIsWhatMakesTablesPass) {
  const std::vector<Block> blocks =
      blocks_of(R"([{"type":"table","header":["h"],"rows":[["r"]]}])");
  auto packed = pack_docx(composed(blocks));
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(validate_docx_package(*packed, docx_counts(blocks)).error().message,
            "table is missing fixed geometry, cell widths, repeating headers, or row pagination "
            "controls");
  EXPECT_TRUE(validate_docx_package(*finish_table_xml(*packed), docx_counts(blocks)).ok());
}

TEST(DocxPackageCheck, SizeFirstThenArchive) {
  // The limit itself is still allowed. These bytes are refused as well, but for not being an
  // archive, so the message must differ from the one for size.
  const std::string exactly(kDocxPackageLimit, 'x');
  auto at_limit = validate_docx_package(exactly, DocxCounts{});
  ASSERT_FALSE(at_limit.ok());
  EXPECT_NE(at_limit.error().message, "document exceeds 20 MB");
  // One byte more and the size is reported, although the bytes are no archive either: size is
  // tested before the content is read.
  const std::string over(kDocxPackageLimit + 1, 'x');
  EXPECT_EQ(validate_docx_package(over, DocxCounts{}).error().message, "document exceeds 20 MB");
  // No bytes at all, a bare zip signature and a run of zero bytes. The error has to carry some
  // message in each case.
  for (const std::string& junk :
       {std::string(), std::string("PK\x03\x04"), std::string(100, '\0')}) {
    auto checked = validate_docx_package(junk, DocxCounts{});
    ASSERT_FALSE(checked.ok());
    EXPECT_FALSE(checked.error().message.empty());
  }
  // A truncated real package is refused by the archive reader.
  const std::string package = package_of(blocks_of(R"([{"type":"title","text":"T"}])"));
  // A zip keeps its directory at the end, so the first half of a package has entries but no
  // directory to find them by.
  EXPECT_FALSE(
      validate_docx_package(package.substr(0, package.size() / 2), DocxCounts{1, 0, 0}).ok());
}

TEST(DocxPackage, SameBlocksSameBytes) {
  const std::vector<Block> blocks =
      blocks_of(R"([{"type":"title","text":"T"},{"type":"table","header":["h"],"rows":[]}])");
  // Composes and packs twice. Equal bytes mean that nothing that varies between runs, such as the
  // clock or a random id, gets into the package.
  EXPECT_EQ(package_of(blocks), package_of(blocks));
  EXPECT_TRUE(validate_docx_package(package_of(blocks), docx_counts(blocks)).ok());
  // No blocks is a valid request: the package has its parts and passes against counts of zero.
  EXPECT_TRUE(validate_docx_package(package_of({}), DocxCounts{}).ok());
}

// What the writer makes, the project's own readers take: the file guard's
// Word check passes it and the Word engine reads its text back, paragraph
// by paragraph and cell by cell.
TEST(DocxPackage, PassesTheFileGuardAndReadsInTheWordEngine) {
  const char* specs[] = {
      R"([{"type":"title","text":"Report & <summary>"},{"type":"subtitle","text":"Q3"},
          {"type":"heading","level":2,"text":"Costs"},
          {"type":"paragraph","runs":[{"text":"net\n30 "},{"text":"days","bold":true}]},
          {"type":"table","header":["Item","Cost"],"rows":[["Pens","12"]]},
          {"type":"list","style":"numbered","items":["one","two"]},
          {"type":"list","style":"bullet","items":["plain"]},
          {"type":"page_break"},{"type":"signature_block","name":"Ann","title":"Director"},
          {"type":"paragraph","runs":[]},{"type":"heading","level":7,"text":"Last"},
          {"type":"paragraph","runs":[{"text":"\"quoted\""}]}])",
      "[]",
  };
  // The signature block is left out of the expected texts, as its name and title share one
  // paragraph with line breaks. "Last" comes from a heading of level 7, which must keep its text
  // whatever its style.
  const std::vector<std::vector<std::string>> texts = {
      {"Report & <summary>", "Q3", "Costs", "net 30 days", "Item", "Cost", "Pens", "12", "one",
       "two", "plain", "Last", "\"quoted\""},
      {},
  };
  for (size_t i = 0; i < std::size(specs); ++i) {
    const std::string package = package_of(blocks_of(specs[i]));
    // The guard judges the bytes by itself, so a failure here is recorded and the Word engine is
    // still tried.
    auto checked = fileguard::check_file(fileguard::DocKind::docx, package);
    EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : checked.error().sentence);
    auto loaded = docx::load_document(package);
    ASSERT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
    // Each block's text is one paragraph's (or cell's) text, in order.
    std::vector<std::string> read;
    for (const auto& paragraph : loaded->document.paragraphs) read.push_back(paragraph.text);
    // Position in the paragraphs read back. Paragraphs that match nothing expected, such as the
    // page break and the signature, are stepped over.
    size_t at = 0;
    for (const std::string& want : texts[i]) {
      while (at < read.size() && read[at] != want) ++at;
      EXPECT_LT(at, read.size()) << "\"" << want << "\" not read back in order";
      // Moves past the match, so two equal expected texts would need two paragraphs.
      ++at;
    }
  }
}

}  // namespace
}  // namespace qm::tools
