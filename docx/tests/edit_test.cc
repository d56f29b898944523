/*
 * Checks that quoted text in a Word paragraph is replaced by tracked changes, and that an edit
 * which cannot be made is refused with an exact message. Most tests pass a body and replacements
 * through apply_edits and look at both the written XML and the reparsed document, whose paragraphs
 * hold the text with changes applied and the old text. Others cover the search for the largest
 * change id and the two preview routes, edit_document_text and edit_paragraph_text, which must
 * agree with the save and with each other.
 */
#include "docx/edit.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "docx/load.h"
#include "docx/view.h"
#include "docx_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::docx::edit_test {
namespace {

using namespace testing;

// The author holds an ampersand and quotation marks so that the tests show it escaped in the XML
// and restored on parsing.
const EditContext kStamp{"Quenmoor & \"Co\"", std::chrono::system_clock::from_time_t(
                                                  1741079107)};  // 2025-03-04T09:05:07Z
const std::string kIns = "<w:ins w:id=\"";
// Starts with the quotation mark that closes the id, so an expected tag is written as the opening
// text, the bare number and then kWho.
const std::string kWho =
    "\" w:author=\"Quenmoor &amp; &quot;Co&quot;\" w:date=\"2025-03-04T09:05:07Z\">";

DResult<WriteOutcome> edit(const std::string& body, std::vector<Replacement> replacements,
                           std::vector<std::pair<std::string, std::string>> parts = {}) {
  // Every call uses kStamp, so the author and date in the output are known in advance.
  return apply_edits(package_with(body, std::move(parts)), replacements, kStamp);
}

std::string edited_body(const DResult<WriteOutcome>& result) {
  // An ASSERT macro returns without a value and cannot be used in a function that returns a
  // string, so a failure is recorded here and an empty body returned.
  EXPECT_TRUE(result.ok()) << result.error().full_text();
  if (!result.ok()) return "";
  std::string xml = document_of(result->package);
  return xml.substr(kDocOpen.size(), xml.size() - kDocOpen.size() - kDocClose.size());
}

TEST(ApplyEdits, TheWordsThatDifferBecomeChanges) {
  // The quote has three words but only "30" differs, so the run is split into the text before, a
  // deletion, an insertion and the text after. Each part repeats the run's italic property and
  // preserves its spaces. The document has no ids yet, so the new ones are 1 and 2.
  auto result =
      edit("<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>Payment is due net 30 days.</w:t></w:r></w:p>",
           {{"p1", "net 30 days", "net 45 days"}});
  EXPECT_EQ(
      edited_body(result),
      "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">Payment is due net </w:t></w:r>"
      "<w:del w:id=\"1" +
          kWho +
          "<w:r><w:rPr><w:i/></w:rPr><w:delText xml:space=\"preserve\">30</w:delText></w:r></w:del>"
          "<w:ins w:id=\"2" +
          kWho +
          "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">45</w:t></w:r></w:ins>"
          "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\"> days.</w:t></w:r></w:p>");
  ASSERT_TRUE(result.ok());
  // One replaced word counts as two tracked changes, a deletion and an insertion.
  EXPECT_EQ(result->tracked_changes_written, 2u);
  auto after = parsed_package(result->package);
  EXPECT_EQ(after.paragraphs[0].text, "Payment is due net 45 days.");
  EXPECT_EQ(after.paragraphs[0].old_text, "Payment is due net 30 days.");
}

TEST(ApplyEdits, AnUnchangedQuoteWritesNothing) {
  const std::string body = "<w:p><w:r><w:t>same words</w:t></w:r></w:p>";
  auto result = edit(body, {{"p1", "same", "same"}});
  // The run is not split and no attribute is added when the new text equals the quote.
  EXPECT_EQ(edited_body(result), body + "");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->tracked_changes_written, 0u);
}

TEST(ApplyEdits, RefusalsTable) {
  // The curly apostrophe does not match a straight one in a quote. In "aaa" the quote "aa" fits at
  // offsets 0 and 1, so overlapping matches also count as more than one.
  const std::string plain = "<w:p><w:r><w:t>aaa don\xE2\x80\x99t</w:t></w:r></w:p>";
  // The new text is checked for broken UTF-8 and for characters Word cannot store; the string with
  // a zero byte is built with its length, since a plain literal would end there. A quote that
  // stops halfway through a character does not match, even though its bytes are there. Of
  // alternate content the first choice is the paragraph's text and the fallback is not. In the
  // last case the bookmark already holds the largest 64-bit number, which leaves no next id.
  const std::tuple<std::string, Replacement, std::string> cases[] = {
      {plain, {"p2", "a", "b"}, "there is no paragraph p2"},
      {plain, {"P1", "a", "b"}, "there is no paragraph P1"},
      {plain, {"p1", "", "b"}, "in paragraph p1: the quote is empty"},
      {plain,
       {"p1", "don't", "do not"},
       "in paragraph p1: the quote is not in the paragraph (check it against read_docx)"},
      {plain,
       {"p1", "aa", "b"},
       "in paragraph p1: the quote appears more than once in the paragraph; quote more of it"},
      {plain, {"p1", "aaa", "a\rb"}, "the new text has a control character Word cannot store"},
      {plain,
       {"p1", "aaa", std::string("a\0b", 3)},
       "the new text has a control character Word cannot store"},
      {plain,
       {"p1", "aaa",
        "a\xC2\x85"
        "b"},
       "the new text has a control character Word cannot store"},
      {plain,
       {"p1", "aaa", "a\xEF\xBF\xBE"},
       "the new text has a control character Word cannot store"},
      {plain,
       {"p1", "aaa", "a\xEF\xBF\xBF"},
       "the new text has a control character Word cannot store"},
      {plain, {"p1", "aaa", "a\xC3"}, "the new text is not valid UTF-8"},
      {"<w:p><w:r><w:t>caf\xC3\xA9</w:t></w:r></w:p>",
       {"p1", "caf\xC3", "cafe"},
       "in paragraph p1: the quote is not in the paragraph (check it against read_docx)"},
      {"<w:p><w:sdt><w:sdtContent><w:r><w:t>locked text</w:t></w:r></w:sdtContent></w:sdt></w:p>",
       {"p1", "locked", "open"},
       "cannot edit this text in paragraph p1: it is inside a content control"},
      {"<w:p><mc:AlternateContent><mc:Choice Requires=\"w14\"><w:r><w:t>CHOICE</w:t></w:r>"
       "</mc:Choice><mc:Fallback><w:r><w:t>FALLBACK</w:t></w:r></mc:Fallback>"
       "</mc:AlternateContent></w:p>",
       {"p1", "CHOICE", "other"},
       "cannot edit this text in paragraph p1: it is inside alternate content"},
      {"<w:p><mc:AlternateContent><mc:Choice Requires=\"w14\"><w:r><w:t>CHOICE</w:t></w:r>"
       "</mc:Choice><mc:Fallback><w:r><w:t>FALLBACK</w:t></w:r></mc:Fallback>"
       "</mc:AlternateContent></w:p>",
       {"p1", "FALLBACK", "other"},
       "in paragraph p1: the quote is not in the paragraph (check it against read_docx)"},
      {"<w:p><w:ins w:id=\"3\"><w:r><w:t>new text</w:t></w:r></w:ins></w:p>",
       {"p1", "new", "old"},
       "cannot edit this text in paragraph p1: it already has a tracked change; accept or reject "
       "that first"},
      {"<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>X</w:instrText></w:r>"
       "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>field result</w:t></w:r>"
       "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
       {"p1", "field", "other"},
       "cannot edit this text in paragraph p1: it is inside a field"},
      {"<w:p><w:r><w:t>see</w:t><w:footnoteReference w:id=\"2\"/><w:t> here</w:t></w:r></w:p>",
       {"p1", "see", "look"},
       "cannot edit this text in paragraph p1: its run holds a drawing, note, symbol or field "
       "mark"},
      {"<w:p/>",
       {"p1", "x", "y"},
       "in paragraph p1: the quote is not in the paragraph (check it against read_docx)"},
      {"<w:p><w:r><w:t>w:id=\"18446744073709551615\"</w:t></w:r><w:bookmarkStart "
       "w:id=\"18446744073709551615\"/>"
       "<w:r><w:t>one</w:t></w:r></w:p>",
       {"p1", "one", "two"},
       "the document's change ids are used up, so Quenmoor cannot add tracked changes to it"},
  };
  for (const auto& [body, replacement, want] : cases) {
    auto result = edit(body, {replacement});
    ASSERT_FALSE(result.ok()) << want;
    // The full text is compared because some refusals carry their reason as a separate cause after
    // the message.
    EXPECT_EQ(result.error().full_text(), want);
  }
}

TEST(ApplyEdits, OverlapsAndTouchingEdits) {
  const std::string body = "<w:p><w:r><w:t>one two three</w:t></w:r></w:p>";
  // The first quote ends at byte 4, where the second begins. Edits that meet without sharing a
  // byte are both applied.
  auto touching = edit(body, {{"p1", "one ", "1 "}, {"p1", "two", "2"}});
  ASSERT_TRUE(touching.ok()) << touching.error().full_text();
  EXPECT_EQ(parsed_package(touching->package).paragraphs[0].text, "1 2 three");
  // "one two" covers bytes 0 to 7 and "two three" starts at byte 4, so they share "two" and the
  // whole call is refused.
  auto overlapping = edit(body, {{"p1", "one two", "x"}, {"p1", "two three", "y"}});
  ASSERT_FALSE(overlapping.ok());
  EXPECT_EQ(overlapping.error().message, "two edits overlap in paragraph p1");
  EXPECT_FALSE(edit(body, {}).ok());
  EXPECT_EQ(edit(body, {}).error().message, "no edits given");
}

TEST(ApplyEdits, IdsCountEveryWordPartAndNoOther) {
  // The glossary's 900 counts although no edit touches that part, so the new ids are 901 and 902.
  // The larger numbers are passed over: one lies outside the word folder, the other is in a text
  // file.
  auto result = edit("<w:p><w:r><w:t>net 30</w:t></w:r></w:p>", {{"p1", "30", "45"}},
                     {{"word/glossary/document.xml", "<x w:id=\"900\"/>"},
                      {"customXml/item1.xml", "<x w:id=\"5000\"/>"},
                      {"word/media/notes.txt", "w:id=\"7000\""}});
  std::string body = edited_body(result);
  EXPECT_NE(body.find("<w:del w:id=\"901\""), std::string::npos) << body;
  EXPECT_NE(body.find("<w:ins w:id=\"902\""), std::string::npos) << body;
}

TEST(ApplyEdits, IdsFollowAComment) {
  // The new ids must exceed the largest in any counted part: the bookmark has 12, but the
  // comment's 40 decides, giving 41 and 42.
  auto result =
      edit("<w:p><w:bookmarkStart w:id=\"12\" w:name=\"b\"/><w:r><w:t>net 30</w:t></w:r></w:p>",
           {{"p1", "30", "45"}},
           {{"word/comments.xml", "<w:comments><w:comment w:id=\"40\"/></w:comments>"}});
  std::string body = edited_body(result);
  EXPECT_NE(body.find("<w:del w:id=\"41\""), std::string::npos) << body;
  EXPECT_NE(body.find("<w:ins w:id=\"42\""), std::string::npos) << body;
}

TEST(LargestChangeId, EveryWordPartAndNoOther) {
  const struct {
    std::string body;
    std::vector<std::pair<std::string, std::string>> parts;
    // An empty value means that no id was found, which differs from a failure and from a largest
    // id of zero.
    std::optional<uint64_t> largest;
  } cases[] = {
      {"<w:p/>", {}, std::nullopt},
      {"<w:p><w:bookmarkStart w:id=\"12\" w:name=\"b\"/></w:p>", {}, 12},
      {"<w:p/>", {{"word/comments.xml", "<w:comment w:id=\"40\"/>"}}, 40},
      {"<w:p/>", {{"customXml/item1.xml", "<x w:id=\"5000\"/>"}}, std::nullopt},
      {"<w:p/>", {{"word/media/notes.txt", "w:id=\"7000\""}}, std::nullopt},
      {"<w:p/>",
       {{"word/footer1.xml", "<x w:id=\"18446744073709551615\"/>"}},
       18446744073709551615ull},
      // A number past the 64-bit range is no id Word wrote; it is skipped.
      {"<w:p/>", {{"word/footer1.xml", "<x w:id=\"18446744073709551616\"/>"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto opened = open_docx(package_with(c.body, c.parts));
    ASSERT_TRUE(opened.ok());
    // Two layers are checked: the search itself must succeed, and its result may still be empty.
    auto largest = largest_change_id(*opened);
    ASSERT_TRUE(largest.ok());
    EXPECT_EQ(*largest, c.largest) << c.body;
  }
}

TEST(EditDocumentText, ProvesTheTextAndRefusesAsTheSaveWould) {
  const std::string package =
      package_with("<w:p><w:r><w:t>net 30 days</w:t></w:r></w:p><w:p><w:r><w:t>x</w:t></w:r></w:p>",
                   {{"word/comments.xml", "<w:comment w:id=\"40\"/>"}});
  auto opened = open_docx(package);
  ASSERT_TRUE(opened.ok());
  auto doc = parse_document(opened->document_xml);
  ASSERT_TRUE(doc.ok());
  // The caller passes the largest id in use, here the comment's 40. It must be the number the save
  // finds for itself, or the two texts compared below would differ in their ids.
  auto text = edit_document_text(*opened, *doc, {{"p1", "30", "45"}}, kStamp, 40);
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  EXPECT_EQ(text->document_xml,
            document_of(apply_edits(package, {{"p1", "30", "45"}}, kStamp).value().package));
  EXPECT_EQ(text->document.paragraphs[0].text, "net 45 days");
  EXPECT_EQ(text->document.paragraphs[0].old_text, "net 30 days");
  EXPECT_EQ(text->touched_paragraphs, (std::vector<uint64_t>{0}));
  EXPECT_EQ(text->tracked_changes_written, 2u);
  // Paragraph p2 exists but holds just "x", so both routes must refuse the quote "y" in the same
  // words.
  EXPECT_EQ(edit_document_text(*opened, *doc, {{"p2", "y", "z"}}, kStamp, 40).error().full_text(),
            apply_edits(package, {{"p2", "y", "z"}}, kStamp).error().full_text());
  // With the largest 64-bit number in use there is no next id, and the edit is refused instead of
  // wrapping round to a used number.
  EXPECT_EQ(edit_document_text(*opened, *doc, {{"p1", "30", "45"}}, kStamp,
                               std::numeric_limits<uint64_t>::max())
                .error()
                .message,
            "the document's change ids are used up, so Quenmoor cannot add tracked changes to it");
}

// A preview's proof that reads the edited paragraph alone answers as the
// proof of the whole text: the same text, the same pane, the same refusal;
// it reads alone where the parser's state allows, and the whole text when
// the paragraph leaves the parser elsewhere than the original did.
std::string para(const std::string& text) {
  // The text goes in unescaped, so it must not contain characters that are markup in XML.
  return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

TEST(EditParagraphText, AnswersAsTheWholeTextsProof) {
  // Leaves a field open at the end of its paragraph, so the paragraphs after it start inside the
  // field until field_close ends it.
  const std::string field_open =
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE "
      "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r></w:p>";
  const std::string field_close =
      "<w:p><w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>after</w:t></w:r></w:p>";
  // Holds a tracked insertion ahead of the editable words. Used twice in one body, it checks that
  // a paragraph read alone still gets its changes right when an earlier paragraph has some too.
  const std::string change =
      "<w:p><w:ins w:id=\"7\" w:author=\"Ann\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>new "
      "words</w:t></w:r></w:ins><w:r><w:t> and net 30 days</w:t></w:r></w:p>";
  struct Case {
    std::string body;
    Replacement replacement;
    bool alone;  // the paragraph is read alone
  };
  // A table cell, a heading and a field that has already closed still allow reading alone. The
  // entries with a missing quote or paragraph are refusals, for which just the error text is
  // compared and the flag is not looked at.
  const Case cases[] = {
      {para("one") + para("net 30 days") + para("three"), {"p2", "30", "45"}, true},
      {para("net 30 days"), {"p1", "net 30", "within 45"}, true},
      {change + change, {"p2", "30", "45"}, true},
      {"<w:tbl><w:tr><w:tc>" + para("a") + "</w:tc><w:tc>" + para("net 30 days") +
           "</w:tc></w:tr></w:tbl>" + para("z"),
       {"p2", "30", "45"},
       true},
      {"<w:sdt><w:sdtContent>" + para("net 30 days") + "</w:sdtContent></w:sdt>",
       {"p1", "30", "45"},
       false},
      {field_open + para("net 30 days") + field_close, {"p2", "30", "45"}, false},
      {field_open + field_close + para("net 30 days"), {"p3", "30", "45"}, true},
      {para("net 30 days"), {"p1", "60", "45"}, false},
      {para("net 30 days"), {"p9", "30", "45"}, false},
      {"<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>net 30 days</w:t></w:r></w:p>",
       {"p1", "net 30 days", "net 45 days"},
       true},
  };
  for (const auto& c : cases) {
    auto loaded = load_document(package_with(c.body));
    ASSERT_TRUE(loaded.ok()) << c.body;
    const auto& package = loaded->package;
    const auto& doc = loaded->document;
    // The states come from the original document, before the edit, for the paragraphs the
    // replacement names; the single-paragraph route needs them to start in the right place.
    const auto states = paragraph_states_for(package, doc, {c.replacement});
    // Both routes get the same stamp and the same largest id, so their XML can be compared byte
    // for byte.
    auto alone = edit_paragraph_text(package, doc, c.replacement, kStamp, 40, states);
    auto whole = edit_document_text(package, doc, {c.replacement}, kStamp, 40);
    ASSERT_EQ(alone.ok(), whole.ok()) << c.body;
    if (!whole.ok()) {
      EXPECT_EQ(alone.error().full_text(), whole.error().full_text()) << c.body;
      continue;
    }
    EXPECT_EQ(alone->document_xml, whole->document_xml) << c.body;
    EXPECT_EQ(alone->touched_paragraphs, whole->touched_paragraphs) << c.body;
    EXPECT_EQ(alone->tracked_changes_written, whole->tracked_changes_written) << c.body;
    // Renders the touched paragraphs as the preview shows them, using the original document's
    // outline for both routes. This compares the parsed documents where it matters, since the one
    // read alone lacks the other paragraphs.
    auto pane = [&](const TextEdit& e) {
      return view_json_text(
          render_partial_view(e.document_xml, e.document, loaded->outline, e.touched_paragraphs));
    };
    EXPECT_EQ(pane(*alone), pane(*whole)) << c.body;
    // Read alone, the other paragraphs are left empty.
    bool read_alone = true;
    // An empty paragraph id marks one that was not read. A single filled paragraph besides the
    // edited one proves that the whole text was parsed.
    for (uint64_t i = 0; i < doc.paragraphs.size(); ++i) {
      if (i != whole->touched_paragraphs[0] && !alone->document.paragraphs[i].id.empty())
        read_alone = false;
    }
    // A body with one paragraph has no others to look at, so both sides are false there and the
    // flag decides nothing.
    EXPECT_EQ(read_alone && doc.paragraphs.size() > 1, c.alone && doc.paragraphs.size() > 1)
        << c.body;
  }
}

TEST(ApplyEdits, AQuoteAcrossABoldAndAPlainRun) {
  // The quote ends the bold run and begins the plain one. The space between the changed words
  // joins the change, so "words " and "plain" are deleted and "text normal" goes in as one
  // insertion.
  auto result = edit(
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Bold words </w:t></w:r>"
      "<w:r w:rsidR=\"00AB\"><w:t>plain words</w:t></w:r></w:p>",
      {{"p1", "words plain", "text normal"}});
  std::string body = edited_body(result);
  ASSERT_TRUE(result.ok());
  auto after = parsed_package(result->package);
  EXPECT_EQ(after.paragraphs[0].text, "Bold text normal words");
  // Two deletions, one for each run, and one insertion.
  ASSERT_EQ(after.changes.size(), 3u) << body;
  EXPECT_EQ(after.changes[0].kind, ChangeKind::Deletion);
  EXPECT_EQ(after.changes[0].text + after.changes[1].text, "words plain");
  // The deletion is one w:del per run, each with its run's own start tag and properties.
  EXPECT_NE(
      body.find("<w:r><w:rPr><w:b/></w:rPr><w:delText xml:space=\"preserve\">words </w:delText>"),
      std::string::npos)
      << body;
  EXPECT_NE(body.find("<w:r w:rsidR=\"00AB\"><w:delText xml:space=\"preserve\">plain</w:delText>"),
            std::string::npos)
      << body;
  // The insertion takes the formatting of the text just before it: the plain run's.
  EXPECT_NE(
      body.find(
          "<w:r w:rsidR=\"00AB\"><w:t xml:space=\"preserve\">text normal</w:t></w:r></w:ins>"),
      std::string::npos)
      << body;
}

TEST(ApplyEdits, AnInsertionBeforeTheFirstWord) {
  // Just "Final " is new, and no text stands before it to take formatting from, so the insertion
  // must open the paragraph.
  auto result =
      edit("<w:p><w:r><w:t>Report ready</w:t></w:r></w:p>", {{"p1", "Report", "Final Report"}});
  std::string body = edited_body(result);
  EXPECT_EQ(body.find("<w:p><w:ins w:id=\"1"), 0u) << body;
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(parsed_package(result->package).paragraphs[0].text, "Final Report ready");
}

TEST(ApplyEdits, BreaksTabsAndPageBreakMarks) {
  // In quotes and new text a tab stands for w:tab and a line feed for w:br. The tab is the same on
  // both sides but lies between two changed words, so it is deleted and inserted along with them.
  auto result = edit(
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:lastRenderedPageBreak/><w:t> c</w:t></w:r>"
      "<w:r><w:lastRenderedPageBreak/><w:t> d</w:t></w:r></w:p>",
      {{"p1", "a\tb c", "x\ty\nz c"}});
  std::string body = edited_body(result);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(body.find("<w:delText xml:space=\"preserve\">a</w:delText><w:tab/><w:delText "
                      "xml:space=\"preserve\">b</w:delText>"),
            std::string::npos)
      << body;
  EXPECT_NE(
      body.find(
          "<w:t xml:space=\"preserve\">x</w:t><w:tab/><w:t xml:space=\"preserve\">y</w:t><w:br/>"
          "<w:t xml:space=\"preserve\">z</w:t>"),
      std::string::npos)
      << body;
  // Only the untouched run keeps its page-break mark.
  EXPECT_EQ(body.find("<w:lastRenderedPageBreak/>"), body.rfind("<w:lastRenderedPageBreak/>"));
  EXPECT_NE(body.find("<w:r><w:lastRenderedPageBreak/><w:t> d</w:t></w:r>"), std::string::npos);
  auto after = parsed_package(result->package);
  EXPECT_EQ(after.paragraphs[0].text, "x\ty\nz c d");
  EXPECT_EQ(after.paragraphs[0].old_text, "a\tb c d");
}

TEST(ApplyEdits, UnchangedTextInALockedRunDoesNotStopTheCall) {
  // The quote reaches into the content control, but "Locked " is unchanged and the difference lies
  // in the free run. The lock matters for the text that changes, not for all that is quoted.
  auto result = edit(
      "<w:p><w:sdt><w:sdtContent><w:r><w:t>Locked </w:t></w:r></w:sdtContent></w:sdt>"
      "<w:r><w:t>free text</w:t></w:r></w:p>",
      {{"p1", "Locked free", "Locked open"}});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(parsed_package(result->package).paragraphs[0].text, "Locked open text");
}

TEST(ApplyEdits, QuotesOverAnEarlierInsertion) {
  const std::string body =
      "<w:p><w:r><w:t>alpha </w:t></w:r><w:ins w:id=\"5\"><w:r><w:t>beta</w:t></w:r></w:ins>"
      "<w:r><w:t> gamma delta</w:t></w:r></w:p>";
  // The quote starts in the earlier insertion, but only "delta" changes and it lies in a plain
  // run, so the edit is allowed.
  auto ok = edit(body, {{"p1", "beta gamma delta", "beta gamma epsilon"}});
  ASSERT_TRUE(ok.ok()) << ok.error().full_text();
  // Here "beta" itself would have to be deleted, and it belongs to an existing tracked insertion.
  auto inside = edit(body, {{"p1", "alpha beta", "alpha gamma"}});
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().full_text(),
            "cannot edit this text in paragraph p1: it already has a tracked change; accept or "
            "reject that first");
  // The new word goes in after the space, which is plain text, so the earlier insertion is left
  // alone.
  auto after_it = edit(body, {{"p1", "beta gamma", "beta new gamma"}});
  EXPECT_TRUE(after_it.ok());
  // The comma would go directly after "beta", at the edge of the tracked insertion, and that
  // counts as editing it.
  auto right_after = edit(body, {{"p1", "beta gamma", "beta, gamma"}});
  ASSERT_FALSE(right_after.ok());
  // The cause holds the reason alone, without the message about paragraph p1 that comes before it
  // in the full text.
  EXPECT_EQ(right_after.error().causes.at(0),
            "it already has a tracked change; accept or reject that first");
}

TEST(ApplyEdits, EveryChangeOfOneCallHasOneDate) {
  auto result = edit(
      "<w:p><w:r><w:t>one two three four</w:t></w:r></w:p><w:p><w:r><w:t>five</w:t></w:r></w:p>",
      {{"p1", "one two three four", "1 two 3 four"}, {"p2", "five", "5"}});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  auto after = parsed_package(result->package);
  // Three words are replaced over two paragraphs, "one", "three" and "five", each giving a
  // deletion and an insertion; "two" stays and separates the first two.
  ASSERT_EQ(after.changes.size(), 6u);
  for (const auto& c : after.changes) {
    EXPECT_EQ(c.date, "2025-03-04T09:05:07Z");
    // The parsed author is the plain name again, without the escapes that the attribute holds.
    EXPECT_EQ(c.author, "Quenmoor & \"Co\"");
  }
}

}  // namespace
}  // namespace qm::docx::edit_test
