#include "docx/parse.h"

#include <gtest/gtest.h>

namespace qm::docx {
namespace {

const std::string kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"><w:body>";
const std::string kClose = "</w:body></w:document>";

std::string doc(const std::string& body) { return kOpen + body + kClose; }

ParsedDocument parsed(const std::string& xml) {
  auto result = parse_document(xml);
  EXPECT_TRUE(result.ok()) << result.error().full_text();
  return result.ok() ? std::move(*result) : ParsedDocument{};
}

std::string error_of(const std::string& xml) {
  auto result = parse_document(xml);
  return result.ok() ? "ok" : result.error().message;
}

std::string slice(const std::string& xml, uint64_t start, uint64_t end) {
  return xml.substr(start, end - start);
}

TEST(ParseDocument, EmptySelfClosingParagraph) {
  const std::string xml = doc("<w:p/>");
  auto d = parsed(xml);
  ASSERT_EQ(d.paragraphs.size(), 1u);
  const auto& p = d.paragraphs[0];
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.text, "");
  EXPECT_TRUE(p.runs.empty());
  EXPECT_EQ(slice(xml, p.start, p.end), "<w:p/>");
}

TEST(ParseDocument, ParagraphIdsArePositions) {
  auto d = parsed(
      doc("<w:p w14:paraId=\"AB\"/><w:p/><w:p w14:paraId=\"AB\"><w:r><w:t>x</w:t></w:r></w:p>"));
  ASSERT_EQ(d.paragraphs.size(), 3u);
  EXPECT_EQ(d.paragraphs[0].id, "p1");
  EXPECT_EQ(d.paragraphs[1].id, "p2");
  EXPECT_EQ(d.paragraphs[2].id, "p3");
  EXPECT_EQ(d.paragraphs[0].para_id, "AB");
  EXPECT_FALSE(d.paragraphs[1].para_id);
  EXPECT_EQ(d.paragraphs[2].para_id, "AB");
}

TEST(ParseDocument, InsertionAndDeletion) {
  const std::string xml =
      doc("<w:p><w:r><w:t xml:space=\"preserve\">keep </w:t></w:r>"
          "<w:ins w:id=\"1\" w:author=\"Ann\" "
          "w:date=\"2024-01-02T03:04:05Z\"><w:r><w:t>new</w:t></w:r></w:ins>"
          "<w:del w:id=\"2\" w:author=\"Bo &amp; "
          "Co\"><w:r><w:delText>old</w:delText></w:r></w:del></w:p>");
  auto d = parsed(xml);
  ASSERT_EQ(d.paragraphs.size(), 1u);
  const auto& p = d.paragraphs[0];
  EXPECT_EQ(p.text, "keep new");
  EXPECT_EQ(p.old_text, "keep old");
  ASSERT_EQ(d.changes.size(), 2u);
  EXPECT_EQ(d.changes[0].id, "c1");
  EXPECT_EQ(d.changes[0].kind, ChangeKind::Insertion);
  EXPECT_EQ(d.changes[0].text, "new");
  EXPECT_EQ(d.changes[0].author, "Ann");
  EXPECT_EQ(d.changes[0].date, "2024-01-02T03:04:05Z");
  EXPECT_FALSE(d.changes[0].word_only);
  EXPECT_EQ(d.changes[1].kind, ChangeKind::Deletion);
  EXPECT_EQ(d.changes[1].text, "old");
  EXPECT_EQ(d.changes[1].author, "Bo & Co");
  EXPECT_FALSE(d.changes[1].date);
  EXPECT_FALSE(d.changes[1].word_only);
  EXPECT_EQ(slice(xml, d.changes[0].start, d.changes[0].end).substr(0, 7), "<w:ins ");
  EXPECT_EQ(slice(xml, d.changes[0].content_start, d.changes[0].content_end),
            "<w:r><w:t>new</w:t></w:r>");
  ASSERT_EQ(p.runs.size(), 3u);
  EXPECT_EQ(p.runs[1].changes.size(), 1u);
  EXPECT_EQ(p.runs[1].changes[0].w_id, "1");
  EXPECT_EQ(slice(xml, p.runs[2].pieces[0].content_start, p.runs[2].pieces[0].content_end), "old");
  ASSERT_EQ(p.spans.size(), 2u);
  EXPECT_EQ(p.spans[1].start, 5u);
  EXPECT_EQ(p.spans[1].run, 1u);
}

TEST(ParseDocument, ParagraphMarkChange) {
  auto d =
      parsed(doc("<w:p><w:pPr><w:rPr><w:ins w:id=\"3\" "
                 "w:author=\"A\"/></w:rPr></w:pPr><w:r><w:t>x</w:t></w:r></w:p>"
                 "<w:p><w:ins w:id=\"4\"/><w:r><w:t>y</w:t></w:r></w:p>"));
  ASSERT_EQ(d.changes.size(), 1u);
  EXPECT_TRUE(d.changes[0].on_mark);
  EXPECT_EQ(d.changes[0].word_only, "it is a change to a paragraph mark");
  ASSERT_TRUE(d.paragraphs[0].mark_change);
  EXPECT_EQ(d.paragraphs[0].mark_change->change, 0u);
  EXPECT_FALSE(d.paragraphs[1].mark_change);
  EXPECT_EQ(d.paragraphs[1].text, "y");
}

TEST(ParseDocument, WordOnlyReasonsTable) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"<w:p><w:ins w:id=\"1\"><w:bookmarkStart w:id=\"0\"/><w:r><w:t>a</w:t></w:r></w:ins></w:p>",
       {"it holds a bookmark, comment or other marker"}},
      {"<w:p><w:ins w:id=\"1\"><w:proofErr/><w:r><w:t>a</w:t></w:r></w:ins></w:p>", {""}},
      {"<w:p><w:ins w:id=\"1\"><w:del "
       "w:id=\"2\"><w:r><w:delText>a</w:delText></w:r></w:del></w:ins></w:p>",
       {"it is a change inside another change", "it is a change inside another change"}},
      {"<w:p><w:ins w:id=\"1\"><w:ins w:id=\"2\"><w:r><w:t>a</w:t></w:r></w:ins></w:ins></w:p>",
       {"it is a change inside another change", "it is a change inside another change"}},
      {"<w:p><w:moveFrom w:id=\"1\"><w:r><w:delText>a</w:delText></w:r></w:moveFrom></w:p>",
       {"it is a move"}},
      {"<w:p><w:ins w:id=\"1\"><w:r><w:rPr><w:rPrChange "
       "w:id=\"2\"/></w:rPr><w:t>a</w:t></w:r></w:ins></w:p>",
       {"it has a formatting change inside it", "it is a formatting change"}},
      {"<w:p><w:ins w:id=\"1\"><w:r><w:fldChar "
       "w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
       "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r>"
       "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:ins></w:p>",
       {"it holds part of a field"}},
      {"<w:p><w:ins w:id=\"1\"><w:r><w:t>a&nbsp;b</w:t></w:r></w:ins></w:p>",
       {"its text could not be read"}},
      {"<w:p><w:ins w:id=\"1\"><w:r><w:t><![CDATA[a]]></w:t></w:r></w:ins></w:p>",
       {"its text could not be read"}},
      // The first of the change's runs that leaves it to Word gives the reason.
      {"<w:p><w:ins w:id=\"1\"><w:r><w:t>a&nbsp;</w:t></w:r><w:r><w:rPr><w:rPrChange "
       "w:id=\"2\"/></w:rPr><w:t>b</w:t></w:r></w:ins></w:p>",
       {"its text could not be read", "it is a formatting change"}},
  };
  for (const auto& [body, reasons] : cases) {
    auto d = parsed(doc(body));
    ASSERT_EQ(d.changes.size(), reasons.size()) << body;
    for (size_t i = 0; i < reasons.size(); ++i)
      EXPECT_EQ(d.changes[i].word_only.value_or(""), reasons[i]) << body;
  }
}

TEST(ParseDocument, HoldsAndLocksTable) {
  const std::tuple<std::string, std::vector<std::string>, std::string> cases[] = {
      {"<w:p><w:del w:id=\"1\"><w:ins w:id=\"2\"><w:r><w:t>a</w:t></w:r></w:ins></w:del></w:p>",
       {"a change inside a change"},
       ""},
      {"<w:p><w:ins w:id=\"1\"><w:ins w:id=\"2\"><w:r><w:t>a</w:t></w:r></w:ins></w:ins></w:p>",
       {},
       ""},
      {"<w:p><w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p>",
       {"a field"},
       "it is inside a field"},
      {"<w:p><w:sdt><w:sdtContent><w:r><w:t>1</w:t></w:r></w:sdtContent></w:sdt></w:p>",
       {"a content control"},
       "it is inside a content control"},
      {"<w:p><w:r><w:rPr><w:b/><w:rPrChange "
       "w:id=\"5\"><w:rPr/></w:rPrChange></w:rPr><w:t>a</w:t></w:r></w:p>",
       {"a formatting change"},
       "it has a formatting change"},
      {"<w:p><w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>", {"a footnote"}, ""},
      {"<w:p><w:moveTo w:id=\"1\"><w:r><w:t>a</w:t></w:r></w:moveTo></w:p>", {"moved text"}, ""},
      {"<w:p><w:r><w:t><![CDATA[x]]></w:t></w:r></w:p>",
       {"CDATA text"},
       "its text is in a CDATA section"},
      {"<w:p><w:r><w:t>a&nbsp;</w:t></w:r></w:p>", {}, "its text could not be read"},
  };
  for (const auto& [body, holds, lock] : cases) {
    auto d = parsed(doc(body));
    ASSERT_EQ(d.paragraphs.size(), 1u) << body;
    EXPECT_EQ(d.paragraphs[0].holds, holds) << body;
    ASSERT_FALSE(d.paragraphs[0].runs.empty()) << body;
    EXPECT_EQ(d.paragraphs[0].runs[0].lock.value_or(""), lock) << body;
  }
}

// Each alternative of an mc:AlternateContent holds its own copy of the
// content; an office suite shows one, so only the first mc:Choice is read.
TEST(ParseDocument, OnlyTheFirstChoiceOfAlternateContentIsRead) {
  const std::string choice_fallback =
      "<mc:AlternateContent><mc:Choice Requires=\"w14\"><w:r><w:t>CHOICE</w:t></w:r></mc:Choice>"
      "<mc:Fallback><w:r><w:t>FALLBACK</w:t></w:r></mc:Fallback></mc:AlternateContent>";
  struct Case {
    std::string body, text;
    std::vector<std::string> locks;  // per run
    size_t changes;
  };
  const Case cases[] = {
      {"<w:p><w:r><w:t xml:space=\"preserve\">Tick </w:t></w:r>" + choice_fallback +
           "<w:r><w:t xml:space=\"preserve\"> box.</w:t></w:r></w:p>",
       "Tick CHOICE box.",
       {"", "it is inside alternate content", ""},
       0},
      // A second choice is passed over as the fallback is, changes and
      // paragraphs of text boxes in them too.
      {"<w:p><mc:AlternateContent><mc:Choice Requires=\"w14\"><w:r><w:t>A</w:t></w:r></mc:Choice>"
       "<mc:Choice Requires=\"w15\"><w:ins w:id=\"1\"><w:r><w:t>B</w:t></w:r></w:ins></mc:Choice>"
       "<mc:Fallback><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>C</w:t></w:r></w:p>"
       "</w:txbxContent></w:pict></w:r><w:r/></mc:Fallback></mc:AlternateContent>"
       "<w:r><w:t>D</w:t></w:r></w:p>",
       "AD",
       {"it is inside alternate content", ""},
       0},
      // Alternatives inside the first choice, and one that is empty.
      {"<w:p><mc:AlternateContent><mc:Choice Requires=\"w14\">" + choice_fallback +
           "<mc:AlternateContent/></mc:Choice><mc:Fallback><w:r><w:t>X</w:t></w:r></mc:Fallback>"
           "</mc:AlternateContent></w:p>",
       "CHOICE",
       {"it is inside alternate content"},
       0},
      // Around whole paragraphs: those of the fallback are no paragraphs.
      {"<mc:AlternateContent><mc:Choice Requires=\"w14\"><w:p><w:ins w:id=\"1\"><w:r><w:t>"
       "CHOICE</w:t></w:r></w:ins></w:p></mc:Choice><mc:Fallback><w:p><w:r><w:t>FALLBACK</w:t>"
       "</w:r></w:p></mc:Fallback></mc:AlternateContent>",
       "CHOICE",
       {"it is inside alternate content"},
       1},
  };
  for (const auto& c : cases) {
    auto d = parsed(doc(c.body + "<w:p><w:r><w:t>after</w:t></w:r></w:p>"));
    ASSERT_EQ(d.paragraphs.size(), 2u) << c.body;
    const Paragraph& p = d.paragraphs[0];
    EXPECT_EQ(p.text, c.text) << c.body;
    EXPECT_EQ(p.holds, std::vector<std::string>{"alternate content"}) << c.body;
    ASSERT_EQ(p.runs.size(), c.locks.size()) << c.body;
    for (size_t r = 0; r < c.locks.size(); ++r)
      EXPECT_EQ(p.runs[r].lock.value_or(""), c.locks[r]) << c.body << " run " << r;
    EXPECT_EQ(d.changes.size(), c.changes) << c.body;
    EXPECT_EQ(d.paragraphs[1].id, "p2");
    EXPECT_EQ(d.paragraphs[1].text, "after") << c.body;
    EXPECT_TRUE(d.paragraphs[1].holds.empty()) << c.body;
  }
  // The nesting of a passed-over alternative still counts.
  std::string deep = "<w:p><mc:AlternateContent><mc:Choice/><mc:Fallback>";
  for (int i = 0; i < 300; ++i) deep += "<w:x>";
  EXPECT_EQ(error_of(doc(deep)), "word/document.xml is nested too deeply");
}

TEST(ParseDocument, ComplexFieldCodeStaysOutOfTheText) {
  auto d =
      parsed(doc("<w:p><w:r><w:t>Page </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                 "<w:r><w:t>PAGE</w:t></w:r><w:r><w:fldChar "
                 "w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r>"
                 "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"));
  const auto& p = d.paragraphs[0];
  EXPECT_EQ(p.text, "Page 3");
  EXPECT_EQ(p.old_text, "Page 3");
  EXPECT_EQ(p.holds, std::vector<std::string>{"a field"});
  EXPECT_TRUE(p.runs[2].in_field_code);
  EXPECT_FALSE(p.runs[4].in_field_code);
  EXPECT_TRUE(p.runs[4].in_field);
  EXPECT_FALSE(p.runs[0].in_field);
}

TEST(ParseDocument, TextPiecesAndCharacters) {
  auto d =
      parsed(doc("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>a&amp;b</w:t><w:tab/><w:br/><w:noBreakHyphen/"
                 "><w:lastRenderedPageBreak/>"
                 "<w:drawing/><w:t/><w:cr/><w:ptab/></w:r></w:p>"));
  const auto& run = d.paragraphs[0].runs[0];
  EXPECT_EQ(d.paragraphs[0].text, "a&b\t\n\xE2\x80\x91\n\t");
  ASSERT_EQ(run.pieces.size(), 9u);
  EXPECT_TRUE(run.props);
  EXPECT_EQ(run.pieces[4].kind, PieceKind::PageBreakMark);
  EXPECT_EQ(run.pieces[5].kind, PieceKind::Other);
  EXPECT_EQ(run.pieces[6].kind, PieceKind::Text);
  EXPECT_EQ(run.pieces[6].content_start, run.pieces[6].end);
}

TEST(ParseDocument, TextBoxParagraphsAreNotParagraphs) {
  auto d =
      parsed(doc("<w:p><w:r><w:t>outer</w:t></w:r><w:r><w:pict><v:shape><v:textbox><w:txbxContent>"
                 "<w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></"
                 "w:pict></w:r></w:p><w:p/>"));
  ASSERT_EQ(d.paragraphs.size(), 2u);
  EXPECT_EQ(d.paragraphs[0].text, "outer");
  EXPECT_EQ(d.paragraphs[0].holds, std::vector<std::string>{"a text box"});
  EXPECT_EQ(d.paragraphs[0].runs.size(), 2u);
}

TEST(ParseDocument, TablePositions) {
  std::string rows;
  for (int r = 0; r < 3; ++r) rows += "<w:tr><w:tc><w:p/></w:tc><w:tc><w:p/><w:p/></w:tc></w:tr>";
  auto d = parsed(doc("<w:p/><w:tbl>" + rows +
                      "</w:tbl><w:tbl><w:tr><w:tc><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
                      "</w:tc></w:tr></w:tbl><w:p/>"));
  ASSERT_EQ(d.paragraphs.size(), 1u + 9u + 1u + 1u);
  EXPECT_FALSE(d.paragraphs[0].table_pos);
  const auto& third_row_second_cell = d.paragraphs[1 + 3 + 3 + 1];
  ASSERT_TRUE(third_row_second_cell.table_pos);
  EXPECT_EQ(third_row_second_cell.table_pos->table, 0u);
  EXPECT_EQ(third_row_second_cell.table_pos->row, 2u);
  EXPECT_EQ(third_row_second_cell.table_pos->cell, 1u);
  const auto& nested = d.paragraphs[10];
  ASSERT_TRUE(nested.table_pos);
  EXPECT_EQ(nested.table_pos->table, 1u);
  EXPECT_EQ(nested.table_pos->row, 0u);
  EXPECT_EQ(nested.table_pos->cell, 0u);
  EXPECT_TRUE(nested.in_cell);
  EXPECT_FALSE(d.paragraphs[11].table_pos);
  EXPECT_FALSE(d.paragraphs[11].in_cell);
}

TEST(ParseDocument, ParagraphProperties) {
  auto d =
      parsed(doc("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:numPr><w:ilvl w:val=\"1\"/><w:numId "
                 "w:val=\"7\"/></w:numPr>"
                 "<w:jc w:val=\"center\"/><w:pPrChange w:id=\"9\"><w:pPr><w:pStyle "
                 "w:val=\"Old\"/></w:pPr></w:pPrChange></w:pPr></w:p>"
                 "<w:p><w:pPr><w:numPr><w:numId w:val=\"3\"/></w:numPr></w:pPr></w:p>"));
  EXPECT_EQ(d.paragraphs[0].style, "Heading1");
  EXPECT_EQ(d.paragraphs[0].align, "center");
  ASSERT_TRUE(d.paragraphs[0].numbering);
  EXPECT_EQ(d.paragraphs[0].numbering->ilvl, "1");
  EXPECT_EQ(d.paragraphs[0].numbering->num_id, "7");
  EXPECT_EQ(d.paragraphs[0].holds, std::vector<std::string>{"a formatting change"});
  EXPECT_EQ(d.paragraphs[1].numbering->ilvl, "");
  EXPECT_EQ(d.paragraphs[1].numbering->num_id, "3");
}

std::string nested(int open_inside_body) {
  std::string body;
  for (int i = 0; i < open_inside_body; ++i) body += "<x>";
  for (int i = 0; i < open_inside_body; ++i) body += "</x>";
  return doc(body);
}

TEST(ParseDocument, FailuresTable) {
  const std::string bind =
      "this .docx does not bind the standard w: prefix, so Quenmoor cannot edit it";
  const std::pair<std::string, std::string> cases[] = {
      {doc("<w:p/>"), "ok"},
      {"<w:document "
       "xmlns:w=\"http://purl.oclc.org/ooxml/wordprocessingml/main\"><w:body/></w:document>",
       "ok"},
      {"<w:document xmlns:w=\"http://example.com/w\"><w:body/></w:document>", bind},
      {"<document "
       "xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body/></document>",
       bind},
      {"<w:document><w:body/></w:document>", bind},
      {"<w:document xmlns:w=\"&bad;\"/>", "word/document.xml is not well-formed XML"},
      {nested(254), "ok"},
      {nested(255), "word/document.xml is nested too deeply"},
      {kOpen + "<w:p>", "word/document.xml ends inside an element"},
      {doc("<w:p></w:r>"), "word/document.xml is not well-formed XML"},
      {doc("<w:p a='1' a='2'/>"), "word/document.xml is not well-formed XML"},
      {doc("<w:p><w:ins w:id='&x;'/></w:p>"), "ok"},
      {doc("<w:p><w:ins w:id='&x;'></w:ins></w:p>"), "word/document.xml is not well-formed XML"},
      {"", "word/document.xml is not well-formed XML"},
      {doc("") + "<w:document xmlns:w=\"http://purl.oclc.org/ooxml/wordprocessingml/main\"/>",
       "word/document.xml is not well-formed XML"},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(error_of(xml), want) << xml.substr(0, 200);
}

TEST(ParseDocument, ByteOrderMarkCounts) {
  const std::string xml = "\xEF\xBB\xBF" + doc("<w:p/>");
  auto d = parsed(xml);
  ASSERT_EQ(d.paragraphs.size(), 1u);
  EXPECT_EQ(d.paragraphs[0].start, 3u + kOpen.size());
}

TEST(TextsWithDecisions, AcceptedInsertionAndRejectedDeletion) {
  auto d =
      parsed(doc("<w:p><w:r><w:t>a </w:t></w:r><w:ins w:id=\"1\"><w:r><w:t>new</w:t></w:r></w:ins>"
                 "<w:del w:id=\"2\"><w:r><w:delText> old</w:delText></w:r></w:del></w:p>"));
  const auto& p = d.paragraphs[0];
  auto both = texts_with_decisions(p, {{0, false}, {1, true}});
  EXPECT_EQ(both.text, "a new old");
  EXPECT_EQ(both.old_text, "a new old");
  auto reverse = texts_with_decisions(p, {{0, true}, {1, false}});
  EXPECT_EQ(reverse.text, "a ");
  EXPECT_EQ(reverse.old_text, "a ");
  auto none = texts_with_decisions(p, {});
  EXPECT_EQ(none.text, p.text);
  EXPECT_EQ(none.old_text, p.old_text);
  ASSERT_EQ(none.spans.size(), p.spans.size());
  for (size_t i = 0; i < none.spans.size(); ++i) EXPECT_EQ(none.spans[i].start, p.spans[i].start);
}

}  // namespace
}  // namespace qm::docx
