/*
 * Feeds small WordprocessingML bodies through load_document and compares the resulting view's JSON
 * text with an exact string. Member order, absent members and explicit nulls therefore all count
 * as part of the result. The first two tests go through view_of, which packs, loads and renders in
 * one step. The last one keeps the loaded document, because it renders both a partial and a whole
 * view from it and checks that the text writer and the JSON value agree.
 */
#include "docx/view.h"

#include <gtest/gtest.h>

#include "docx/load.h"
#include "docx_fixture.h"

namespace qm::docx {
namespace {

using namespace testing;

// A failed load records a test failure and returns an empty string, which matches none of the
// expected texts, so a table row that cannot load does not stop the rows after it. The parts are
// added to the package beside the body.
std::string view_of(const std::string& body,
                    std::vector<std::pair<std::string, std::string>> parts = {}) {
  auto loaded = load_document(package_with(body, std::move(parts)));
  EXPECT_TRUE(loaded.ok()) << loaded.error().full_text();
  if (!loaded.ok()) return "";
  return view_json_text(document_view(*loaded));
}

TEST(DocumentView, WholeDocumentsTable) {
  // In the second row the first run switches bold off with "false", so both runs end up italic and
  // underlined and merge into "xy"; "both" becomes "justify", while "left" writes no align member.
  // In the third, the outer insertion's text "ab" includes the nested deletion's "b", and both
  // changes are undecidable. In the fourth, equal states stay separate segments because their
  // change ids differ. In the fifth, cells without a paragraph are empty arrays and ids run on
  // through tables. In the last, an empty descr gives way to the title, and the drawing without a
  // picture adds no segment.
  const std::pair<std::string, std::string> cases[] = {
      {"<w:p/>",
       R"({"blocks":[{"type":"paragraph","id":"p1","role":"body","segments":[]}],"changes":[],"authors":[]})"},
      {"<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr><w:r><w:rPr><w:b w:val=\"false\"/><w:i/><w:u "
       "w:val=\"single\"/></w:rPr>"
       "<w:t>x</w:t></w:r><w:r><w:rPr><w:i/><w:u/></w:rPr><w:t>y</w:t></w:r></w:p>"
       "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:b w:val=\"1\"/><w:u "
       "w:val=\"none\"/></w:rPr><w:t>z</w:t></w:r></w:p>",
       R"({"blocks":[{"type":"paragraph","id":"p1","role":"body","align":"justify","segments":[{"text":"xy","italic":true,"underline":true,"state":"same"}]},)"
       R"({"type":"paragraph","id":"p2","role":"body","segments":[{"text":"z","bold":true,"state":"same"}]}],"changes":[],"authors":[]})"},
      {"<w:p><w:ins w:id=\"1\" w:author=\"A\"><w:r><w:t>a</w:t></w:r><w:del "
       "w:id=\"2\"><w:r><w:delText>b</w:delText></w:r></w:del>"
       "</w:ins><w:r><w:rPr><w:rPrChange w:id=\"3\" "
       "w:author=\"B\"><w:rPr><w:b/></w:rPr></w:rPrChange></w:rPr><w:t>c</w:t></w:r></w:p>",
       R"({"blocks":[{"type":"paragraph","id":"p1","role":"body","segments":[{"text":"a","state":"inserted","change":"c1"},)"
       R"({"text":"b","state":"deleted","change":"c2"},{"text":"c","state":"same"}]}],)"
       R"("changes":[{"id":"c1","kind":"inserted","author":"A","date":null,"paragraph":"p1","text":"ab","undecidable":"it is a change inside another change"},)"
       R"({"id":"c2","kind":"deleted","author":null,"date":null,"paragraph":"p1","text":"b","undecidable":"it is a change inside another change"},)"
       R"({"id":"c3","kind":"formatting","author":"B","date":null,"paragraph":"p1","text":"","undecidable":"it is a formatting change"}],"authors":["A","B"]})"},
      {"<w:p><w:ins w:id=\"1\"><w:r><w:t>a</w:t></w:r></w:ins><w:ins "
       "w:id=\"2\"><w:r><w:t>b</w:t></w:r></w:ins></w:p>",
       R"({"blocks":[{"type":"paragraph","id":"p1","role":"body","segments":[{"text":"a","state":"inserted","change":"c1"},)"
       R"({"text":"b","state":"inserted","change":"c2"}]}],"changes":[{"id":"c1","kind":"inserted","author":null,"date":null,"paragraph":"p1","text":"a","undecidable":null},)"
       R"({"id":"c2","kind":"inserted","author":null,"date":null,"paragraph":"p1","text":"b","undecidable":null}],"authors":[]})"},
      {"<w:p/><w:tbl><w:tr><w:tc/><w:tc/><w:tc><w:p/></w:tc></w:tr></w:tbl><w:tbl><w:tr><w:tc><w:p/"
       "></w:tc></w:tr></w:tbl>",
       R"({"blocks":[{"type":"paragraph","id":"p1","role":"body","segments":[]},{"type":"table","rows":[[[],[],[{"id":"p2","role":"body","segments":[]}]]]},)"
       R"({"type":"table","rows":[[[{"id":"p3","role":"body","segments":[]}]]]}],"changes":[],"authors":[]})"},
      {"<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" name=\"n\" descr=\"\" "
       "title=\"Logo\"/><a:graphic><a:graphicData>"
       "<pic:pic><pic:blipFill><a:blip "
       "r:embed=\"rId5\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
       "</w:drawing><w:drawing><wp:inline><wp:docPr id=\"2\" "
       "name=\"empty\"/></wp:inline></w:drawing></w:r></w:p>",
       R"({"blocks":[{"type":"paragraph","id":"p1","role":"body","segments":[{"text":"","state":"same","image":{"rel":"rId5","alt":"Logo"}}]}],"changes":[],"authors":[]})"},
  };
  // The body is printed with a mismatch, since the rows have no names to tell them apart.
  for (const auto& [body, want] : cases) EXPECT_EQ(view_of(body), want) << body;
}

TEST(DocumentView, OutlineGivesRolesListsAndNumbers) {
  // The outline level is stored from zero and shown from one, so the value 0 here becomes
  // "level":1.
  const std::string styles =
      "<w:styles><w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name "
      "w:val=\"Title\"/><w:pPr><w:outlineLvl w:val=\"0\"/>"
      "</w:pPr></w:style></w:styles>";
  // Paragraphs name the num 7, which leads to abstractNum 1; the view reports the 7 as the list
  // id. Level 0 is a bullet, so it is unordered and has no number. Level 1 states no format yet
  // counts as ordered, and "%2." takes the second level's counter, giving "1.".
  const std::string numbering =
      "<w:numbering><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt "
      "w:val=\"bullet\"/></w:lvl>"
      "<w:lvl w:ilvl=\"1\"><w:lvlText w:val=\"%2.\"/></w:lvl></w:abstractNum><w:num "
      "w:numId=\"7\"><w:abstractNumId w:val=\"1\"/>"
      "</w:num></w:numbering>";
  // The deletion inside the third paragraph's own run properties concerns its mark, not any text:
  // it appears as "mark":"c1" on the paragraph, with an empty change text and a reason why it is
  // undecidable.
  EXPECT_EQ(
      view_of(
          "<w:p><w:pPr><w:pStyle w:val=\"Title\"/><w:jc w:val=\"end\"/></w:pPr></w:p>"
          "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"7\"/></w:numPr></w:pPr></w:p>"
          "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"1\"/><w:numId w:val=\"7\"/></w:numPr><w:rPr><w:del "
          "w:id=\"4\"/></w:rPr></w:pPr></w:p>",
          {{"word/styles.xml", styles}, {"word/numbering.xml", numbering}}),
      R"({"blocks":[{"type":"paragraph","id":"p1","role":"title","level":1,"align":"right","segments":[]},)"
      R"({"type":"paragraph","id":"p2","role":"body","list":{"id":"7","level":0,"ordered":false},"segments":[]},)"
      R"({"type":"paragraph","id":"p3","role":"body","list":{"id":"7","level":1,"ordered":true},"number":"1.","segments":[],"mark":"c1"}],)"
      R"("changes":[{"id":"c1","kind":"deleted","author":null,"date":null,"paragraph":"p3","text":"","undecidable":"it is a change to a paragraph mark"}],"authors":[]})");
}

TEST(DocumentView, PartialViewsAndTheJsonValue) {
  auto loaded = load_document(
      package_with("<w:p><w:r><w:t>zero</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:ins w:id=\"1\" "
                   "w:author=\"A\"><w:r><w:t>one</w:t></w:r>"
                   "</w:ins></w:p></w:tc></w:tr></w:tbl><w:p><w:del w:id=\"2\" "
                   "w:author=\"B\"><w:r><w:delText>two</w:delText></w:r></w:del></w:p>"));
  // The lines below dereference the result, so a failed load has to end the test here.
  ASSERT_TRUE(loaded.ok());
  // The indices count paragraphs from zero, including those inside tables: 2 is p3, 1 is p2 in the
  // table cell, and 9 lies past the end and is skipped without an error.
  auto view = render_partial_view(loaded->package.document_xml, loaded->document, loaded->outline,
                                  {2, 1, 9});
  // Blocks follow the order asked for, p3 before p2, and the cell's paragraph stands as a block of
  // its own without its table. The changes and authors keep document order.
  EXPECT_EQ(
      view_json_text(view),
      R"({"blocks":[{"type":"paragraph","id":"p3","role":"body","segments":[{"text":"two","state":"deleted","change":"c2"}]},)"
      R"({"type":"paragraph","id":"p2","role":"body","segments":[{"text":"one","state":"inserted","change":"c1"}]}],)"
      R"("changes":[{"id":"c1","kind":"inserted","author":"A","date":null,"paragraph":"p2","text":"one","undecidable":null},)"
      R"({"id":"c2","kind":"deleted","author":"B","date":null,"paragraph":"p3","text":"two","undecidable":null}],"authors":["A","B"]})");
  // The value holds the same members, written in key order.
  EXPECT_EQ(to_json_text(view_to_json(view)), to_json_text(Json::parse(view_json_text(view))));
  // The whole view brings in the table with its nested rows, which the partial view above does not
  // contain.
  auto whole = document_view(*loaded);
  EXPECT_EQ(to_json_text(view_to_json(whole)), to_json_text(Json::parse(view_json_text(whole))));
}

}  // namespace
}  // namespace qm::docx
