/*
 * Checks what an outline says of each paragraph: its style name, heading level, title flags and
 * printed list label. Small helpers write paragraph XML, parse it as a document body and hand the
 * paragraphs to outline_from_parts with an optional styles part and numbering part, so only the
 * last test builds a package. Two constant parts are shared between tests, whose expected values
 * lean on their exact levels, starts and order of styles. List counts build up in paragraph order
 * within one call and begin afresh with the next.
 */
#include "docx/outline.h"

#include <gtest/gtest.h>

#include "docx_fixture.h"

namespace qm::docx {
namespace {

using namespace testing;

// A body that does not parse is reported as a failure without ending the test, and the caller gets
// an empty list. The error text is read only when the expectation fails, as gtest evaluates the
// streamed message only then.
std::vector<Paragraph> paragraphs(const std::string& body) {
  auto parsed = parse_document(document_xml(body));
  EXPECT_TRUE(parsed.ok()) << parsed.error().full_text();
  return parsed.ok() ? parsed->paragraphs : std::vector<Paragraph>{};
}

// Takes the style's id, not its display name; an id the styles part does not define is allowed and
// several cases depend on it.
std::string styled(const std::string& style) {
  return "<w:p><w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr></w:p>";
}
// Both values go into the XML as they are, so a case can pass a level that is out of range or no
// number at all.
std::string numbered(const std::string& num_id, const std::string& level) {
  return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + level + "\"/><w:numId w:val=\"" + num_id +
         "\"/></w:numPr></w:pPr></w:p>";
}

// Each style sets up one rule. Title leans on H1, defined after it. H1's pPrChange holds a former
// level 4, which must not replace the current 0. H3's outline level 9 is no heading, which leaves
// its name to decide. Heading4 is a character style, A and B are based on each other, and Other is
// a second default that must not displace Normal.
const std::string kStyles =
    "<w:styles xmlns:w=\"w\">"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
    "w:val=\"Normal\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn "
    "w:val=\"H1\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"H1\"><w:name w:val=\"heading "
    "1\"/><w:pPr><w:outlineLvl w:val=\"0\"/>"
    "<w:pPrChange><w:pPr><w:outlineLvl w:val=\"4\"/></w:pPr></w:pPrChange></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Sub\"><w:name w:val=\"Sub-Title\"/><w:basedOn "
    "w:val=\"H2\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"H2\"><w:name "
    "w:val=\"Chapter\"/><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"H3\"><w:name w:val=\"heading "
    "3\"/><w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Heading4\"><w:name w:val=\"heading 4\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"A\"><w:basedOn w:val=\"B\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"B\"><w:basedOn w:val=\"A\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListStyle\"><w:name "
    "w:val=\"List\"/><w:pPr><w:numPr><w:ilvl w:val=\"1\"/>"
    "<w:numId w:val=\"1\"/></w:numPr></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:default=\"true\" w:styleId=\"Other\"><w:name "
    "w:val=\"Other\"/></w:style>"
    "</w:styles>";

// An outline level counts from 0 and a heading level from 1, so H2's level 1 reads as heading 2,
// and Sub inherits that through basedOn. Being a title or subtitle does not exclude having a
// heading level.
TEST(DocumentOutline, StylesTable) {
  struct Case {
    std::string body;
    std::optional<std::string> name;
    std::optional<uint8_t> heading;
    bool title, subtitle;
  };
  // A paragraph without a style takes the default one, but an unknown id gets no name instead of
  // falling back to Normal. With no usable paragraph style the id itself can still give a level:
  // "Heading4" gives 4 and "heading06" gives 6, while "Heading7" is past the last level, 6.
  const Case cases[] = {
      {"<w:p/>", "Normal", std::nullopt, false, false},
      {styled("Title"), "Title", 1, true, false},
      {styled("H1"), "heading 1", 1, false, false},
      {styled("Sub"), "Sub-Title", 2, false, true},
      {styled("H3"), "heading 3", 3, false, false},
      {styled("Heading4"), std::nullopt, 4, false, false},
      {styled("A"), std::nullopt, std::nullopt, false, false},
      {styled("Missing"), std::nullopt, std::nullopt, false, false},
      {styled("heading06"), std::nullopt, 6, false, false},
      {styled("Heading7"), std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto outline = outline_from_parts(kStyles, std::nullopt, paragraphs(c.body));
    // Ends the test on a wrong count, since the checks below index the first entry.
    ASSERT_EQ(outline.size(), 1u);
    EXPECT_EQ(outline[0].style_name, c.name) << c.body;
    EXPECT_EQ(outline[0].heading_level, c.heading) << c.body;
    EXPECT_EQ(outline[0].is_title, c.title) << c.body;
    EXPECT_EQ(outline[0].is_subtitle, c.subtitle) << c.body;
  }
}

// With no styles part the ids alone give headings and titles, but never a style name, because an
// id is not a name.
TEST(DocumentOutline, WithoutPartsTheIdsStillSpeak) {
  auto outline = outline_from_parts(
      std::nullopt, std::nullopt,
      paragraphs(styled("Heading2") + styled("Title") + styled("SubTitle") + "<w:p/>"));
  ASSERT_EQ(outline.size(), 4u);
  EXPECT_EQ(outline[0].heading_level, 2);
  EXPECT_TRUE(outline[1].is_title);
  EXPECT_TRUE(outline[2].is_subtitle);
  EXPECT_FALSE(outline[3].style_name);
  EXPECT_FALSE(outline[3].number);
  // The w:style element is not closed, so the part is malformed. Its name "Body" must not be
  // taken, and the id "Title" decides as if there were no part.
  auto broken = outline_from_parts(
      "<w:styles><w:style w:styleId=\"Title\"><w:name w:val=\"Body\"/></w:styles>", std::nullopt,
      paragraphs(styled("Title")));
  EXPECT_TRUE(broken[0].is_title);
  EXPECT_FALSE(broken[0].style_name);
}

// Instances 1, 2 and 3 share abstract numbering 10, and only 3 restarts it. Instance 5 points to
// an abstract numbering that does not exist. Abstract 20 collects the odd levels: a bullet, a
// "none" format, a start of 0, a blank pattern, and a gap from level 5 to 7 before level 8, which
// starts at 27.
const std::string kNumbering =
    "<w:numbering xmlns:w=\"w\">"
    "<w:abstractNum w:abstractNumId=\"10\">"
    "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText "
    "w:val=\"%1.\"/></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText "
    "w:val=\"%1.%2.\"/></w:lvl>"
    "</w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"20\">"
    "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"*\"/></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.%2\"/></w:lvl>"
    "<w:lvl w:ilvl=\"2\"><w:numFmt w:val=\"none\"/><w:lvlText w:val=\"Article %1\"/></w:lvl>"
    "<w:lvl w:ilvl=\"3\"><w:numFmt w:val=\"lowerRoman\"/><w:start w:val=\"0\"/><w:lvlText "
    "w:val=\"%4\"/></w:lvl>"
    "<w:lvl w:ilvl=\"4\"><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"   \"/></w:lvl>"
    "<w:lvl w:ilvl=\"8\"><w:numFmt w:val=\"upperLetter\"/><w:start w:val=\"27\"/><w:lvlText "
    "w:val=\" %9.\"/></w:lvl>"
    "</w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"30\">"
    "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/></w:lvl>"
    "<w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%2)\"/></w:lvl>"
    "</w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"10\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"10\"/></w:num>"
    "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"10\"/><w:lvlOverride "
    "w:ilvl=\"0\"><w:startOverride w:val=\"1\"/>"
    "</w:lvlOverride></w:num>"
    "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"20\"/></w:num>"
    "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"99\"/></w:num>"
    // Lists as pandoc writes them: one instance per list over one abstract
    // numbering, each with start overrides on every level.
    "<w:num w:numId=\"6\"><w:abstractNumId w:val=\"30\"/>"
    "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride>"
    "<w:lvlOverride w:ilvl=\"1\"><w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"
    "<w:num w:numId=\"7\"><w:abstractNumId w:val=\"30\"/>"
    "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride>"
    "<w:lvlOverride w:ilvl=\"1\"><w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"
    // Lists as the office suite writes them: the first item on an instance
    // of its own with the list's start, the items after it on the base
    // instance over the same abstract numbering.
    "<w:num w:numId=\"8\"><w:abstractNumId w:val=\"30\"/>"
    "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"4\"/></w:lvlOverride></w:num>"
    "<w:num w:numId=\"9\"><w:abstractNumId w:val=\"30\"/></w:num>"
    "<w:num w:numId=\"10\"><w:abstractNumId w:val=\"30\"/><w:lvlOverride w:ilvl=\"0\"/>"
    "<w:lvlOverride w:ilvl=\"1\"><w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>"
    "</w:numbering>";

// Reduces each entry to one word so that a whole list compares as a vector. An empty `styles` is
// passed on as no styles part.
std::vector<std::string> numbers(const std::string& body, const std::string& styles = "") {
  std::vector<std::string> out;
  for (const auto& e :
       outline_from_parts(styles.empty() ? std::nullopt : std::optional<std::string>(styles),
                          kNumbering, paragraphs(body))) {
    // "numbered" means the paragraph is in a list but has no label to print; "-" means it is in no
    // list. The order of the tests matters, as the more telling fields have to be asked first.
    out.push_back(e.bullet ? "bullet" : e.number ? *e.number : e.numbering ? "numbered" : "-");
  }
  return out;
}

// In the check after the table the style supplies instance 1 and level 1, giving "1.1.". A
// paragraph's own numId of 0 takes it out of the list, and its own level 0 is combined with the
// style's instance, giving "1.".
TEST(DocumentOutline, NumberingTable) {
  using V = std::vector<std::string>;
  // Counts belong to the abstract numbering, so instance 2 goes on from instance 1 with "2.", and
  // after instance 3 restarts and reaches "2." it prints "3.". A return to a shallower level
  // restarts the deeper ones, and a level not yet counted shows its start, hence "1.1." alone. In
  // ".1" the bullet level adds nothing for %1. Level 12 is read as 8, the deepest, and "x" as 0.
  const std::pair<std::string, V> cases[] = {
      {numbered("1", "0") + numbered("1", "1") + numbered("1", "1") + numbered("1", "0") +
           numbered("1", "1"),
       V{"1.", "1.1.", "1.2.", "2.", "2.1."}},
      {numbered("1", "1"), V{"1.1."}},
      {numbered("1", "0") + numbered("2", "0") + numbered("3", "0") + numbered("3", "0") +
           numbered("2", "0"),
       V{"1.", "2.", "1.", "2.", "3."}},
      {numbered("0", "0") + numbered("5", "0") + numbered("77", "0") + "<w:p/>",
       V{"-", "-", "-", "-"}},
      {numbered("4", "0") + numbered("4", "1") + numbered("4", "2") + numbered("4", "3") +
           numbered("4", "4"),
       V{"bullet", ".1", "numbered", "numbered", "numbered"}},
      {numbered("4", "12"), V{" AA."}},
      {numbered("4", "8") + numbered("4", "7") + numbered("4", "8") + numbered("4", "8"),
       V{" AA.", "numbered", " AA.", " BB."}},
      {numbered("1", "x"), V{"1."}},
      // A sub-list of its own instance leaves the outer list's count alone.
      {numbered("6", "0") + numbered("6", "0") + numbered("7", "1") + numbered("7", "1") +
           numbered("6", "0"),
       V{"1.", "2.", "1)", "2)", "3."}},
      // The office suite's list that starts at 4 goes on from its first
      // item on the base instance; a sub-list's first item restarts only
      // its own level, and the base instance goes on under it.
      {numbered("8", "0") + numbered("9", "0") + numbered("10", "1") + numbered("9", "1") +
           numbered("9", "0"),
       V{"4.", "5.", "1)", "2)", "6."}},
      // An override restarts the count once: the instance's later items go on.
      {numbered("8", "0") + numbered("8", "0") + numbered("9", "0") + numbered("8", "0"),
       V{"4.", "5.", "6.", "7."}},
  };
  // The body is printed on a mismatch, as the table's rows have no names.
  for (const auto& [body, want] : cases) EXPECT_EQ(numbers(body), want) << body;
  // A style's list and level, and a paragraph's own "0" that overrides it.
  EXPECT_EQ(numbers(styled("ListStyle") +
                        "<w:p><w:pPr><w:pStyle w:val=\"ListStyle\"/><w:numPr><w:numId w:val=\"0\"/>"
                        "</w:numPr></w:pPr></w:p>" +
                        "<w:p><w:pPr><w:pStyle w:val=\"ListStyle\"/><w:numPr><w:ilvl w:val=\"0\"/>"
                        "</w:numPr></w:pPr></w:p>",
                    kStyles),
            (V{"1.1.", "-", "1."}));
}

// Normalizing lowers the case and drops spaces and hyphens; heading_level_from_name is given names
// already in that form. It takes 1 to 6, leading zero allowed, and refuses a name without a
// number.
TEST(DocumentOutline, FormatsAndNames) {
  EXPECT_EQ(normalize_style_name("Heading 1"), "heading1");
  EXPECT_EQ(normalize_style_name("Sub-Title"), "subtitle");
  EXPECT_EQ(heading_level_from_name("heading1"), 1);
  EXPECT_EQ(heading_level_from_name("heading06"), 6);
  EXPECT_FALSE(heading_level_from_name("heading7"));
  EXPECT_FALSE(heading_level_from_name("heading0"));
  EXPECT_FALSE(heading_level_from_name("heading"));
  // Paired by index with `values`, so both arrays and the loop's bound of 4 must change together.
  // Letters repeat after z: 28 is 26 + 2, the second letter written twice, "bb". decimalZero pads
  // only to two digits, so 12 stays "12".
  const std::pair<std::string, std::string> formats[] = {{"lowerLetter", "bb"},
                                                         {"upperRoman", "MCMXCIV"},
                                                         {"decimalZero", "07"},
                                                         {"decimalZero", "12"}};
  const uint32_t values[] = {28, 1994, 7, 12};
  for (size_t i = 0; i < 4; ++i) {
    // The value is set as the level's start, so the first paragraph prints it directly. The part
    // declares no namespace for its prefix and is read all the same.
    const std::string numbering =
        "<w:numbering><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"" +
        std::to_string(values[i]) + "\"/><w:numFmt w:val=\"" + formats[i].first +
        "\"/><w:lvlText w:val=\"%1\"/></w:lvl></w:abstractNum><w:num "
        "w:numId=\"1\"><w:abstractNumId w:val=\"1\"/></w:num>"
        "</w:numbering>";
    auto outline = outline_from_parts(std::nullopt, numbering, paragraphs(numbered("1", "0")));
    EXPECT_EQ(outline[0].number.value_or("none"), formats[i].second) << formats[i].first;
  }
}

// A level may start near the top of its count and name itself many times
// in its pattern; what it prints before a paragraph stays a short label.
TEST(DocumentOutline, NumbersStayShortWhateverTheLevelAsks) {
  // Uncut, fifty references to a ten-digit number would print 500 characters.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "%1";
  // Six whole numbers make 60 characters; the cases add "4294", the first four digits of a
  // seventh, to reach the cap of 64.
  std::string ten_digits;
  for (int i = 0; i < 6; ++i) ten_digits += "4294967000";
  struct Case {
    uint32_t start;
    std::string format, text, first;
  };
  // Letters repeat once for each full round of 26: 832 is 32 rounds and prints 32 z's, while 833
  // would need a 33rd letter and turns to digits. Roman numerals stop at 3999 in the same way.
  const Case cases[] = {
      {4294967000u, "lowerLetter", "%1.", "4294967000."},
      {4294967000u, "upperRoman", "%1.", "4294967000."},
      {4294967000u, "decimal", "%1.", "4294967000."},
      {4294967000u, "lowerLetter", fifty, ten_digits + "4294"},
      {4294967000u, "upperRoman", fifty, ten_digits + "4294"},
      {4294967000u, "decimal", fifty, ten_digits + "4294"},
      // The edges: 32 letters, then digits; MMMCMXCIX, then digits.
      {832, "lowerLetter", "%1", std::string(32, 'z')},
      {833, "upperLetter", "%1", "833"},
      {3999, "upperRoman", "%1", "MMMCMXCIX"},
      {4000, "lowerRoman", "%1", "4000"},
  };
  for (const auto& c : cases) {
    // The second paragraph takes the count one past the start, so the length is also checked just
    // over an edge, as at 832 and 3999. The largest start plus one still fits in 32 bits.
    auto outline = outline_from_parts(std::nullopt, one_level_numbering(c.start, c.format, c.text),
                                      paragraphs(list_paragraph("a") + list_paragraph("b")));
    ASSERT_EQ(outline.size(), 2u);
    for (const auto& entry : outline) {
      ASSERT_TRUE(entry.number) << c.format << " " << c.text;
      ASSERT_LE(entry.number->size(), 64u) << c.format << " " << c.text;
    }
    EXPECT_EQ(*outline[0].number, c.first) << c.format << " " << c.text;
  }
  // The cap counts characters, and never cuts one in two.
  std::string accents;
  // Each accented letter is two bytes in UTF-8, so the label is 70 characters in 140 bytes.
  // Keeping 64 characters leaves 128 bytes; a cap on bytes would leave only 32 letters.
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  auto outline = outline_from_parts(std::nullopt, one_level_numbering(1, "decimal", accents),
                                    paragraphs(list_paragraph("a")));
  EXPECT_EQ(outline[0].number, accents.substr(0, 128));
}

// A and B name each other as base and neither has an outline level, so a search up the chain finds
// nothing and has to stop by itself. A regression here could show as a hang, not as a failed
// check.
TEST(DocumentOutline, ACycleOfStylesEnds) {
  auto outline = outline_from_parts(kStyles, std::nullopt, paragraphs(styled("A")));
  EXPECT_FALSE(outline[0].heading_level);
}

TEST(DocumentOutline, MalformedNumberingNumbersNothing) {
  // Cutting three characters breaks only the closing tag, after instance 1 is fully written. The
  // paragraph would print "1." with the whole part, so this shows that a malformed part is dropped
  // entirely, not used up to the break.
  auto outline = outline_from_parts(std::nullopt, kNumbering.substr(0, kNumbering.size() - 3),
                                    paragraphs(numbered("1", "0")));
  EXPECT_FALSE(outline[0].numbering);
}

TEST(DocumentOutline, ReadFromThePackage) {
  // The numbering part is a single byte that is no XML, while the styles part is good. The style
  // name must still come through: one unreadable part does not cost the other.
  const std::string package =
      package_with(styled("H1"), {{"word/styles.xml", kStyles}, {"word/numbering.xml", "\xFF"}});
  auto opened = open_docx(package);
  ASSERT_TRUE(opened.ok());
  // The paragraphs come from the same package, so the outline's entries line up with them.
  auto outline = read_document_outline(*opened, parsed_package(package).paragraphs);
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(outline[0].style_name, "heading 1");
}

}  // namespace
}  // namespace qm::docx
