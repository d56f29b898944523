// The PDF writer's pages read back from the written file with qpdf's own
// object reader: what each page draws, in which font, size and place.
#include "tools/doc_pdf.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "pdf_objects_read_back.h"
#include "test_dir.h"
#include "testing/office/office_suite.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::tools::doc_pdf_test {
namespace {

namespace office = ::qm::testing::office;

using pdf_read_back::Operator;

// One text drawn: its bytes with the font, size and origin in force.
struct Drawn {
  std::string text;
  std::string font;
  double size = 0;
  // Text matrix origin, which is where the line starts rather than where this text starts. Texts
  // drawn after one Tm share it: the four runs of RunsShareLinesAndFonts come from a single Tm, so
  // all four would report the same x.
  double x = 0;
  double y = 0;
};

// One file seen three ways. pages and texts run in parallel, so texts[n] holds what the operators
// in pages[n] draw. A test can therefore check wording and place through texts, and operator
// counts or colours through pages.
struct ReadBack {
  std::string bytes;
  std::vector<std::vector<Operator>> pages;
  std::vector<std::vector<Drawn>> texts;
  pdf_read_back::PdfObjects objects;
};

// Replays each page's operators in order. Tf and Tm only update the running state, and each Tj
// stores a copy of that state together with its text. Other operators, such as rg or re, add
// nothing to texts, so tests that need them look in pages.
ReadBack read_back(const std::string& bytes) {
  ReadBack out;
  out.bytes = bytes;
  out.objects = pdf_read_back::read_pdf_objects(bytes);
  out.pages = out.objects.pages;
  for (const auto& ops : out.pages) {
    std::vector<Drawn> texts;
    // Declared inside the page loop, so no font or place carries over from one page to the next.
    // Within a page it must persist, because a second Tj without a new Tm still draws on the line
    // set before.
    Drawn state;
    for (const Operator& op : ops) {
      if (op.op == "Tf") {
        state.font = op.args.at(0).name;
        state.size = op.args.at(1).number;
      } else if (op.op == "Tm") {
        // The six operands of Tm are a matrix whose last two are the translation, so indexes 4 and
        // 5 hold x and y.
        state.x = op.args.at(4).number;
        state.y = op.args.at(5).number;
      } else if (op.op == "Tj") {
        state.text = op.args.at(0).text;
        texts.push_back(state);
      }
    }
    out.texts.push_back(std::move(texts));
  }
  return out;
}

// Goes through the real specification reader, so the layout gets blocks just as the reader builds
// them. The checks here are EXPECT rather than ASSERT because ASSERT needs a function returning
// void. A refused specification is recorded as a failure and yields no blocks.
std::vector<Block> blocks_of(const std::string& json_blocks) {
  auto spec = read_doc_spec(Json{{"filename", "a.pdf"}, {"blocks", Json::parse(json_blocks)}});
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error());
  return spec.ok() ? spec->blocks : std::vector<Block>{};
}

// Lays out and reads back in one step. A refused layout fails the test and returns an empty
// ReadBack with no pages, so a page index is only valid after a layout that worked.
ReadBack made(const std::string& json_blocks) {
  auto bytes = layout_pdf(blocks_of(json_blocks));
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error());
  return bytes.ok() ? read_back(*bytes) : ReadBack{};
}

// Returns the layout's error, or the marker "(made)" when a file came out, so both outcomes can be
// compared as plain strings.
std::string refusal(const std::string& json_blocks) {
  auto bytes = layout_pdf(blocks_of(json_blocks));
  return bytes.ok() ? std::string("(made)") : bytes.error();
}

// Builds a paragraph with an exact line count: n lines need n - 1 line feeds, which is why the
// loop starts at 1. Each "w" is far narrower than the column, so wrapping adds no lines.
Json paragraph_of_lines(int lines) {
  std::string text = "w";
  for (int i = 1; i < lines; ++i) text += "\nw";
  return {{"type", "paragraph"}, {"runs", {{{"text", text}}}}};
}

// Returns the first text that matches whole, so a run drawn with a leading space must be looked up
// with that space. The pointer refers into the caller's vector and is valid only as long as that
// vector is.
const Drawn* find_text(const std::vector<Drawn>& texts, const std::string& text) {
  for (const Drawn& d : texts)
    if (d.text == text) return &d;
  return nullptr;
}

TEST(PdfWidths, FourClassesOfCharacters) {
  EXPECT_DOUBLE_EQ(estimate_text_width("", 10), 0);
  EXPECT_NEAR(estimate_text_width(" !,.:;Iil|", 1), 2.8, 1e-12);
  EXPECT_NEAR(estimate_text_width("@MWmw", 1), 4.1, 1e-12);
  EXPECT_NEAR(estimate_text_width("AZ", 1), 1.26, 1e-12);
  // Seven characters but ten bytes: é takes two and 中 three. The width must count characters, not
  // bytes.
  EXPECT_NEAR(estimate_text_width("az09-é中", 1), 0.52 * 7, 1e-12);
  // P 0.63, three spaces 0.84 and seven others 3.64 make 5.11, and 5.11 x 8.5 = 43.435. The footer
  // test depends on this width.
  EXPECT_NEAR(estimate_text_width("Page 1 of 2", 8.5), 43.435, 1e-9);
  EXPECT_NEAR(estimate_text_width("A", 10.5), 6.615, 1e-12);
}

TEST(PdfWrapping, LinesPiecesAndCuts) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrap_text_lines("", 10, 100), Lines{""});
  EXPECT_EQ(wrap_text_lines("a\n\nb", 10, 100), (Lines{"a", "", "b"}));
  EXPECT_EQ(wrap_text_lines("a\n", 10, 100), (Lines{"a", ""}));
  // Blanks at both ends vanish and a run of blanks, tabs or carriage returns inside a line becomes
  // one space. Only the line feed ends a line.
  EXPECT_EQ(wrap_text_lines("  a \r  b\t ", 10, 100), Lines{"a b"});
  EXPECT_EQ(wrap_text_lines("aa bb cc", 1, 2.08), (Lines{"aa", "bb", "cc"}));
  EXPECT_EQ(wrap_text_lines("aa bb", 1, 2.4), Lines{"aa bb"});  // 4 x 0.52 + 0.28 = 2.36
  // Three a's take 1.56 and a fourth would make 2.08, so the word is cut after three. The rest
  // stays open for the next word: "aa y" needs 1.84, too much for 1.57 here but within the 1.9 of
  // the next case.
  EXPECT_EQ(wrap_text_lines("x aaaaa y", 1, 1.57), (Lines{"x", "aaa", "aa", "y"}));
  EXPECT_EQ(wrap_text_lines("x aaaaa y", 1, 1.9), (Lines{"x", "aaa", "aa y"}));
  EXPECT_EQ(break_long_word("aaaaa", 1, 1.57), (Lines{"aaa", "aa"}));
  // The M needs 8.2 points and only 1 is offered. A piece still takes at least one character,
  // without which the cutting could not advance.
  EXPECT_EQ(break_long_word("M", 10, 1), Lines{"M"});
  EXPECT_EQ(break_long_word("", 10, 1), Lines{});
}

TEST(PdfEncoding, WindowsCodePage1252) {
  EXPECT_EQ(*check_winansi_text("Caf\xC3\xA9 \xE2\x80\x93 \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"),
            "Caf\xE9 \x96 \x93q\x94 \x80");
  // These five code points come out as the bytes of the same value. U+0080 is refused in the loop
  // below, since byte 0x80 already stands for the euro sign.
  EXPECT_EQ(*check_winansi_text("\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"),
            "\x81\x8D\x8F\x90\x9D");
  EXPECT_EQ(*check_winansi_text("\xC3\xBF\x01"), "\xFF\x01");
  for (const char* text :
       {"\xE2\x86\x92", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC4\x80", "\xC2\x80"}) {
    auto encoded = check_winansi_text(text);
    ASSERT_FALSE(encoded.ok()) << text;
    EXPECT_EQ(encoded.error(),
              "PDF text contains characters unsupported by the local business font");
  }
  // One bad character anywhere refuses the whole document, even after a title that was fine. The
  // signature case shows that the check also covers a block's second field.
  EXPECT_EQ(
      refusal(R"([{"type":"title","text":"ok"},{"type":"paragraph","runs":[{"text":"a → b"}]}])"),
      "PDF text contains characters unsupported by the local business font");
  EXPECT_EQ(refusal(R"([{"type":"signature_block","name":"n","title":"中"}])"),
            "PDF text contains characters unsupported by the local business font");
}

TEST(PdfDocument, OneTitleOnePageAndTheInformationDictionary) {
  const ReadBack titled =
      made(R"([{"type":"title","text":"Report – Q3"},{"type":"title","text":"Second"}])");
  ASSERT_EQ(titled.pages.size(), 1u);
  // A document of one page carries no page number.
  for (const Drawn& d : titled.texts[0]) EXPECT_EQ(d.text.find("Page "), std::string::npos);
  const auto& info = titled.objects.info;
  EXPECT_EQ(info.at("/Title"), "Report \xE2\x80\x93 Q3");
  EXPECT_EQ(info.at("/Creator"), "Quenmoor");
  EXPECT_EQ(info.at("/Producer"), "Quenmoor local PDF engine");
  EXPECT_EQ(titled.objects.page_layout, "/OneColumn");
  const Drawn& title = titled.texts[0].at(0);
  EXPECT_EQ(title.font, "/F2");
  EXPECT_EQ(title.size, 24);
  EXPECT_EQ(title.x, 54);
  EXPECT_EQ(title.y, 788);
  // The second title lies one 29-point leading and 8 points of space below the first, at 751. It
  // is drawn like the first but leaves the document's /Title alone.
  EXPECT_NEAR(titled.texts[0].at(1).y, 788 - 29 - 8, 1e-9);

  const ReadBack plain = made(R"([{"type":"subtitle","text":"S"}])");
  std::set<std::string> info_keys;
  for (const auto& [key, value] : plain.objects.info) info_keys.insert(key);
  // Without a title block the /Title key is absent, not empty. The subtitle does not stand in for
  // it.
  EXPECT_EQ(info_keys, (std::set<std::string>{"/Creator", "/Producer"}));
  const auto& box = plain.objects.first_media_box;
  // A box is lower left then upper right corner, so indexes 2 and 3 give the width and height of
  // an A4 page in points.
  ASSERT_EQ(box.size(), 4u);
  EXPECT_EQ(box[2], 595);
  EXPECT_EQ(box[3], 842);
  const auto& fonts = plain.objects.first_fonts;
  EXPECT_EQ(fonts.at("/F3").base_font, "/Helvetica-Oblique");
  EXPECT_EQ(fonts.at("/F4").base_font, "/Helvetica-BoldOblique");
  EXPECT_EQ(fonts.at("/F1").encoding, "/WinAnsiEncoding");
}

TEST(PdfDocument, FootersOnTwoOrMorePages) {
  const ReadBack two = made(
      R"([{"type":"title","text":"T"},{"type":"page_break"},{"type":"paragraph","runs":[{"text":"p"}]}])");
  ASSERT_EQ(two.pages.size(), 2u);
  for (size_t n = 0; n < 2; ++n) {
    const Drawn& footer = two.texts[n].back();
    EXPECT_EQ(footer.text, "Page " + std::to_string(n + 1) + " of 2");
    EXPECT_EQ(footer.font, "/F1");
    EXPECT_EQ(footer.size, 8.5);
    // The footer ends at the right margin: 541 - 43.435 = 497.565. Both pages share this x because
    // the digits 1 and 2 have the same estimated width.
    EXPECT_NEAR(footer.x, 497.565, 1e-9);
    EXPECT_EQ(footer.y, 34);
    const auto& ops = two.pages[n];
    ASSERT_GE(ops.size(), 6u);
    // The footer is the last thing on the page and takes six operators, rg BT Tf Tm Tj ET, so its
    // colour is found six from the end.
    EXPECT_EQ(ops[ops.size() - 6].op, "rg");
    EXPECT_NEAR(ops[ops.size() - 6].args[0].number, 0.42, 1e-9);
  }
}

// A break with nothing before it adds no page, and two breaks in a row count as one.
TEST(PdfDocument, PageBreaksNeverLeaveABlankPageBetween) {
  EXPECT_EQ(made(R"([{"type":"page_break"},{"type":"title","text":"T"}])").pages.size(), 1u);
  EXPECT_EQ(made(R"([{"type":"title","text":"T"},{"type":"page_break"},{"type":"page_break"},
                     {"type":"title","text":"U"}])")
                .pages.size(),
            2u);
  // A break at the end does open its page, unlike one at the start, and that page counts towards
  // the total in the footers.
  const ReadBack last = made(R"([{"type":"title","text":"T"},{"type":"page_break"}])");
  ASSERT_EQ(last.pages.size(), 2u);
  EXPECT_EQ(last.pages[1].size(), 6u);  // the footer alone
  EXPECT_EQ(last.texts[1].at(0).text, "Page 2 of 2");
}

// The first heading gets no special size: "first" and "one" are both level 1 and both 16. Levels
// outside 1 to 3 fall back to 11, whether too low (0) or too high (7).
TEST(PdfDocument, HeadingStylesFollowTheLevelOnly) {
  const ReadBack r = made(
      R"([{"type":"heading","level":1,"text":"first"},{"type":"heading","level":1,"text":"one"},
      {"type":"heading","level":2,"text":"two"},{"type":"heading","level":3,"text":"three"},
      {"type":"heading","level":0,"text":"zero"},{"type":"heading","level":7,"text":"seven"}])");
  const std::pair<const char*, double> sizes[] = {{"first", 16}, {"one", 16},  {"two", 14},
                                                  {"three", 12}, {"zero", 11}, {"seven", 11}};
  for (const auto& [text, size] : sizes) {
    const Drawn* d = find_text(r.texts[0], text);
    ASSERT_NE(d, nullptr) << text;
    EXPECT_EQ(d->font, "/F2") << text;
    EXPECT_EQ(d->size, size) << text;
  }
  // before 10, leading size + 5, after 6.
  EXPECT_NEAR(find_text(r.texts[0], "first")->y, 778, 1e-9);
  // The space before a heading applies at the top of a page as well, giving 778 for the first. The
  // second then lies 21 + 6 + 10 = 37 points lower, at 741.
  EXPECT_NEAR(find_text(r.texts[0], "one")->y, 778 - 21 - 6 - 10, 1e-9);
}

TEST(PdfParagraph, RunsShareLinesAndFonts) {
  const ReadBack r = made(R"([{"type":"paragraph","runs":[{"text":"Hel","bold":true},{"text":"lo"},
      {"text":"it","italic":true},{"text":"bi","bold":true,"italic":true}]}])");
  ASSERT_EQ(r.texts[0].size(), 4u);
  EXPECT_EQ(r.texts[0][0].text, "Hel");
  EXPECT_EQ(r.texts[0][0].font, "/F2");
  // Words of neighbouring runs are set apart by a space even if neither run holds one. The space
  // belongs to the later run and is drawn in its font.
  EXPECT_EQ(r.texts[0][1].text, " lo");
  EXPECT_EQ(r.texts[0][1].font, "/F1");
  EXPECT_EQ(r.texts[0][2].font, "/F3");
  EXPECT_EQ(r.texts[0][3].font, "/F4");
  for (const Drawn& d : r.texts[0]) EXPECT_EQ(d.y, 788);
  // One BT for the line: rg BT Tm (Tf Tj)x4 ET.
  ASSERT_EQ(r.pages[0].size(), 12u);
  EXPECT_EQ(r.pages[0][2].op, "Tm");
  EXPECT_NEAR(r.pages[0][0].args[2].number, 0.20, 1e-9);
}

TEST(PdfParagraph, LineFeedsStartLines) {
  const ReadBack three = made(R"([{"type":"paragraph","runs":[{"text":"a\n\nb"}]}])");
  // Three lines; the middle one draws no text but keeps its place.
  ASSERT_EQ(three.texts[0].size(), 2u);
  EXPECT_EQ(three.texts[0][0].y, 788);
  // Two leadings of 15 lie between the texts, because the empty middle line takes up its full
  // height.
  EXPECT_EQ(three.texts[0][1].y, 788 - 30);
  size_t tms = 0;
  for (const Operator& op : three.pages[0]) tms += op.op == "Tm";
  EXPECT_EQ(tms, 3u);

  const ReadBack carried = made(R"([{"type":"paragraph","runs":[{"text":"a\n"},{"text":"b"}]},
      {"type":"paragraph","runs":[]},{"type":"title","text":"after"}])");
  EXPECT_EQ(carried.texts[0][1].text, "b");
  // A line feed closing one run still takes effect for the next, so "b" starts the second line at
  // 788 - 15 = 773.
  EXPECT_EQ(carried.texts[0][1].y, 773);
  // An empty paragraph takes 15 + 7 points.
  EXPECT_NEAR(find_text(carried.texts[0], "after")->y, 788 - 30 - 7 - 15 - 7, 1e-9);
}

// At 10.5 points an A is estimated at 6.615, so 73 take 482.895 of the 487-point column and a 74th
// would make 489.51. The two left over start the next line, and the following word joins them
// there.
TEST(PdfParagraph, ALongWordIsCutAfterWhatFits) {
  const std::string word(75, 'A');
  const ReadBack r = made(R"([{"type":"paragraph","runs":[{"text":")" + word + R"( next"}]}])");
  ASSERT_EQ(r.texts[0].size(), 3u);
  EXPECT_EQ(r.texts[0][0].text, std::string(73, 'A'));
  EXPECT_EQ(r.texts[0][1].text, "AA");
  EXPECT_EQ(r.texts[0][2].text, " next");
  EXPECT_EQ(r.texts[0][1].y, 773);
  EXPECT_EQ(r.texts[0][2].y, 773);
}

TEST(PdfParagraph, ShortParagraphsKeepTogetherLongOnesSplit) {
  // After 40 lines the cursor stands at 788 - 600 - 7 = 181.
  const Json eight = Json::array({paragraph_of_lines(40), paragraph_of_lines(8)});
  // Eight lines need 120 points and would end at 61, below the limit of 82. A paragraph this short
  // then moves to the next page as a whole.
  const ReadBack moved = made(eight.dump());
  ASSERT_EQ(moved.pages.size(), 2u);
  EXPECT_EQ(moved.texts[1].at(0).y, 788);
  EXPECT_EQ(moved.texts[1].size(), 8u + 1);  // and the footer
  const Json nine = Json::array({paragraph_of_lines(40), paragraph_of_lines(9)});
  const ReadBack split = made(nine.dump());
  ASSERT_EQ(split.pages.size(), 2u);
  // With nine lines the paragraph is split instead. Baselines 181 down to 106 give six lines on
  // the first page; a seventh at 91 would reach down to 76, so three lines go over. The last 1 is
  // the footer.
  EXPECT_EQ(split.texts[0].size(), 40u + 6 + 1);
  EXPECT_EQ(split.texts[0][40].y, 181);
  EXPECT_EQ(split.texts[1].size(), 3u + 1);
  // A body line needs its baseline less the 15-point leading to stay at or above 82. The -100
  // exempts the footer, which sits at 34.
  for (const auto& page : split.texts)
    for (const Drawn& d : page) EXPECT_GE(d.y - 15, d.text.starts_with("Page") ? -100 : 82 - 1e-9);
}

TEST(PdfList, MarkersAndStyles) {
  Json items = Json::array();
  for (int i = 1; i <= 12; ++i) items.push_back("item " + std::to_string(i));
  const ReadBack numbered =
      made(Json::array({{{"type", "list"}, {"style", "numbered"}, {"items", items}}}).dump());
  const Drawn* twelfth = find_text(numbered.texts[0], "12.");
  ASSERT_NE(twelfth, nullptr);
  EXPECT_EQ(twelfth->x, 54);
  EXPECT_EQ(find_text(numbered.texts[0], "item 12")->x, 76);
  EXPECT_EQ(find_text(numbered.texts[0], "item 12")->y, twelfth->y);
  // An item of one line moves the next one down by 18 points.
  EXPECT_NEAR(find_text(numbered.texts[0], "item 2")->y, 788 - 18, 1e-9);
  // The style is compared with its case, so "Numbered" does not number and gets the dash. Texts
  // alternate between marker and item, which puts the second marker at index 2.
  const ReadBack upper = made(R"([{"type":"list","style":"Numbered","items":["x","y"]}])");
  EXPECT_EQ(upper.texts[0].at(0).text, "-");
  EXPECT_EQ(upper.texts[0].at(2).text, "-");
}

// Sixty lines of 15 points are 900, more than a page can hold, so this item cannot be kept
// together. Counting the x lines over both pages shows that none is lost or repeated at the page
// change.
TEST(PdfList, AnItemTallerThanAPageFlowsAcrossPages) {
  std::string item = "x";
  for (int i = 1; i < 60; ++i) item += "\nx";
  const ReadBack r =
      made(Json::array({{{"type", "title"}, {"text", "T"}},
                        {{"type", "list"}, {"style", "bullet"}, {"items", {item, "after"}}}})
               .dump());
  ASSERT_EQ(r.pages.size(), 2u);
  size_t lines = 0;
  for (const auto& page : r.texts) {
    for (const Drawn& d : page) {
      if (d.text.starts_with("Page ")) continue;
      EXPECT_GE(d.y - 15, 82 - 1e-9) << d.text;
      lines += d.text == "x";
    }
  }
  EXPECT_EQ(lines, 60u);
  // It starts right below the title rather than on a page of its own.
  EXPECT_EQ(r.texts[0].at(1).text, "-");
}

TEST(PdfTable, GeometryAndRepeatedHeaders) {
  // Eight equal columns share the 487 points, which gives 60.875 each. With 6 points of padding on
  // both sides, 48.875 remain for text. An m is 0.82 x 8.5 = 6.97 wide: seven take 48.79, eight
  // would take 55.76.
  const ReadBack eight = made(
      R"([{"type":"table","header":["1","2","3","4","5","6","7","8"],"rows":[["mmmmmmmm","","","","","","",""]]}])");
  size_t rects = 0;
  for (const Operator& op : eight.pages[0]) {
    if (op.op != "re") continue;
    EXPECT_NEAR(op.args[2].number, 60.875, 1e-9);
    ++rects;
  }
  EXPECT_EQ(rects, 8u * 2 + 8);  // header cells filled and outlined, body outlined
  // At 8.5 points seven m fit 48.875 points and the eighth moves down.
  const Drawn* seven = find_text(eight.texts[0], "mmmmmmm");
  ASSERT_NE(seven, nullptr);
  EXPECT_NEAR(seven->x, 60, 1e-9);
  const Drawn* header = find_text(eight.texts[0], "8");
  ASSERT_NE(header, nullptr);
  EXPECT_NEAR(header->x, 54 + 7 * 60.875 + 6, 1e-9);
  EXPECT_EQ(header->font, "/F2");
  EXPECT_NEAR(header->size, 8.7, 1e-9);
  EXPECT_EQ(header->y, 780);

  Json rows = Json::array();
  for (int i = 0; i < 80; ++i) rows.push_back({"r" + std::to_string(i), "v"});
  const ReadBack long_table = made(
      Json::array({{{"type", "table"}, {"header", {"Name", "Amount"}}, {"rows", rows}}}).dump());
  // A row of one line is 21 points high. The 706 points between 788 and 82 hold 33 of them, a
  // header and 32 body rows, so 80 rows fill two pages and put 16 on a third.
  ASSERT_EQ(long_table.pages.size(), 3u);
  for (size_t p = 1; p < long_table.pages.size(); ++p) {
    EXPECT_EQ(long_table.texts[p].at(0).text, "Name");
    EXPECT_EQ(long_table.texts[p].at(0).y, 780);
    EXPECT_EQ(long_table.texts[p].at(1).text, "Amount");
  }
  for (const auto& page : long_table.texts)
    for (const Drawn& d : page)
      if (!d.text.starts_with("Page ")) {
        EXPECT_GE(d.y, 82) << d.text;
      }
}

// A row takes 11 points a line plus 10. The three cases sit close around the 706 points of a page:
// 714 fits nowhere, 692 fits alone but not with the 21-point header (713), and 681 with the header
// makes 702 and passes.
TEST(PdfTable, RowsTooTall) {
  std::string tall = "w";
  for (int i = 1; i < 64; ++i) tall += "\nw";  // 64 lines: 714 points
  EXPECT_EQ(
      refusal(
          Json::array({{{"type", "table"}, {"header", {tall}}, {"rows", Json::array()}}}).dump()),
      "table row is too tall to fit on a PDF page");
  std::string body = "w";
  for (int i = 1; i < 62; ++i) body += "\nw";  // 692 points: a page holds it, not below a header
  EXPECT_EQ(
      refusal(Json::array({{{"type", "table"}, {"header", {"h"}}, {"rows", {{body}}}}}).dump()),
      "table row is too tall to fit below its repeated header");
  std::string fits = "w";
  for (int i = 1; i < 61; ++i) fits += "\nw";  // 681 + 21 = 702
  EXPECT_EQ(
      refusal(Json::array({{{"type", "table"}, {"header", {"h"}}, {"rows", {{fits}}}}}).dump()),
      "(made)");
}

TEST(PdfSignature, PlacedAndWrappedWithinTheColumn) {
  const ReadBack simple =
      made(R"([{"type":"signature_block","name":"Ann Lee","title":"Director"}])");
  ASSERT_EQ(simple.texts[0].size(), 2u);
  EXPECT_EQ(simple.texts[0][0].y, 788 - 22);
  EXPECT_EQ(simple.texts[0][0].font, "/F2");
  EXPECT_EQ(simple.texts[0][0].size, 10.5);
  EXPECT_EQ(simple.texts[0][1].y, 788 - 37);
  EXPECT_EQ(simple.texts[0][1].font, "/F1");
  EXPECT_EQ(simple.texts[0][1].size, 10);

  std::string name;
  for (int i = 0; i < 60; ++i) name += "Wolfeschlegel ";
  const ReadBack wide =
      made(Json::array({{{"type", "signature_block"}, {"name", name}, {"title", name}}}).dump());
  size_t lines = 0;
  // The right edge is worked out with the same estimate the wrapping uses, so the bound of 541
  // checks line breaking, not true glyph widths. Without wrapping there would be only two texts,
  // which the count after the loop rules out.
  for (const Drawn& d : wide.texts[0]) {
    EXPECT_LE(d.x + estimate_text_width(d.text, d.size), 541 + 1e-9) << d.text;
    ++lines;
  }
  EXPECT_GT(lines, 4u);
}

TEST(PdfFile, AWellFormedPassiveFile) {
  const auto blocks = blocks_of(
      R"([{"type":"title","text":"T"},{"type":"paragraph","runs":[{"text":"(a)\\b\u0001"}]},
      {"type":"page_break"},{"type":"list","style":"number","items":["one","two"]}])");
  auto bytes = layout_pdf(blocks);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // Laying out the same blocks twice must give equal bytes, so nothing that changes between calls
  // may enter the file.
  EXPECT_EQ(*layout_pdf(blocks), *bytes);  // one input, one byte string
  EXPECT_TRUE(bytes->starts_with("%PDF-1.5"));
  // The cross-reference data is a stream, a form that PDF has had since 1.5, which matches the
  // version in the header.
  EXPECT_NE(bytes->find("/XRef"), std::string::npos);
  EXPECT_NE(bytes->find("/FlateDecode"), std::string::npos);
  EXPECT_NE(bytes->rfind("startxref"), std::string::npos);
  EXPECT_TRUE(bytes->ends_with("%%EOF\n") || bytes->ends_with("%%EOF"));
  const ReadBack r = read_back(*bytes);
  EXPECT_EQ(r.texts[0].at(1).text, "(a)\\b\x01");  // escaped in the stream, read back whole

  testing::TestDir dir;
  dir.write("made.pdf", *bytes);
  // A second opinion from the qpdf program. Its exit status is nonzero for warnings too, so 0 asks
  // for more than a file that merely opens.
  const auto check = office::run_captured({"qpdf", "--check", dir / "made.pdf"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
      << check.output;
  const auto text = office::run_captured({"pdftotext", "-layout", dir / "made.pdf", "-"});
  ASSERT_EQ(text.status, 0);
  const size_t t = text.output.find("T");
  const size_t one = text.output.find("1. ");
  const size_t two = text.output.find("2. ");
  EXPECT_NE(text.output.find("(a)\\b"), std::string::npos) << text.output;
  EXPECT_LT(t, one);
  EXPECT_LT(one, two);
  EXPECT_NE(text.output.find("Page 2 of 2"), std::string::npos);
}

// The shortcut for numbers with few decimals writes exactly what the
// general shortest conversion writes.
TEST(PdfLayoutOperations, NumbersAsTheShortestConversionWritesThem) {
  // The reference result. Without a precision, to_chars gives the fewest digits that read back as
  // the same double. Fixed notation of 1e300 needs 301 digits and overflows the 64 bytes, so the
  // expected text is then "0"; the same happens for 1e-300.
  const auto shortest = [](double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buf, end) : std::string("0");
  };
  const auto written = [](double value) {
    std::string out;
    append_pdf_number(out, value);
    return out;
  };
  std::vector<double> values = {0,
                                -0.0,
                                1,
                                -1,
                                0.5,
                                0.12,
                                0.0001,
                                0.00005,
                                1e-300,
                                497.565,
                                541 - 43.435,
                                788 - 15 * 3.0,
                                1e9,
                                1e9 - 0.5,
                                999999999.9999,
                                1e20,
                                1e300,
                                -1e300,
                                0.1 + 0.2,
                                60.875,
                                1.0 / 3,
                                2.675,
                                1.0005,
                                9.99995,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::denorm_min()};
  // Eighths are exact in binary, while most hundredths and thousandths are only nearest values.
  // The products and differences can miss the nearest double of a short decimal, as 0.1 + 0.2
  // does, and must then be written with all their digits.
  for (int k = -20000; k <= 20000; ++k) {
    values.push_back(k / 8.0);
    values.push_back(k / 100.0);
    values.push_back(k / 1000.0 + 700);
    values.push_back(k * 0.0001);
    values.push_back(788 - k * 0.15);
  }
  // The fixed seed makes the generator repeat its sequence on each run, so a failing value comes
  // back.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    values.push_back(std::uniform_real_distribution<double>(-1000, 1000)(random));
    // The shift leaves 53 bits, as many as a double's significand holds. Scaled by 2^-40 they give
    // values below 8192 with long fractions.
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -40));
  }
  for (const double value : values) EXPECT_EQ(written(value), shortest(value)) << value;
}

TEST(PdfLayoutOperations, ContentTextOneOperationALine) {
  PdfLayout layout;
  // The fourth argument is an index from zero, so 1 selects /F2. The expected text also fixes the
  // escaping of both parentheses, without which they would be read as part of the string's own
  // delimiters.
  ASSERT_TRUE(draw_text_line(layout, 54, 700.25, 1, 10.5, {0.1, 0.2, 0.3}, "(x)").ok());
  const std::string drawn =
      "0.1 0.2 0.3 rg\nBT\n/F2 10.5 Tf\n1 0 0 1 54 700.25 Tm\n(\\(x\\)) Tj\nET\n";
  EXPECT_EQ(layout.pages.back(), drawn);
  // A text the fonts cannot show leaves the page as it was.
  EXPECT_FALSE(draw_text_line(layout, 0, 0, 0, 1, {0, 0, 0}, "\xE2\x86\x92").ok());
  EXPECT_EQ(layout.pages.back(), drawn);
}

}  // namespace
}  // namespace qm::tools::doc_pdf_test
