/*
 * Tests the helpers that build and read Word document XML: column widths, table cells, text runs,
 * searches for styles and tables, and the checking of edit operations. Expected XML is compared as
 * whole strings, so attribute order and spacing count. The plain searches are held against RE2
 * patterns, which serve as the reference, on chosen and generated bodies.
 */
#include "tools/building_blocks_docx.h"
#include "tools/escape_html.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qm::tools {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(DocxColumnWidths, Table) {
  const std::string accented_4 = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 4 characters, 8 bytes
  struct Case {
    std::vector<std::string> headers;
    Rows rows;
    std::vector<uint64_t> widths;
  };
  // The widths of the two-column cases fit 1800 per column plus a share of the remaining 5760 by
  // weight: weights 4 and 2 give 5640 and 3720. Seven columns split 9360 evenly as 1337 each, and
  // the last takes the one unit left over.
  const Case cases[] = {
      {{"Only"}, {{std::string(500, 'x')}}, {9360}},
      {{"Item", "Notes"}, {{"Pens", "Blue ink, box of 12"}}, {3612, 5748}},
      {{"a", "b"}, {{"c", "d"}}, {4680, 4680}},
      {{"a", "b", "c", "d", "e", "f", "g"}, {}, {1337, 1337, 1337, 1337, 1337, 1337, 1338}},
      {{"a", "b", "c", "d", "e", "f", "g", "h"},
       {{std::string(90, 'x'), "", "", "", "", "", "", ""}},
       {1170, 1170, 1170, 1170, 1170, 1170, 1170, 1170}},
      // 500 characters weigh as 100: both columns capped alike.
      {{"a", "b"}, {{std::string(500, 'x'), std::string(100, 'y')}}, {4680, 4680}},
      // An accented letter counts once: 4 characters weigh as the minimum.
      {{accented_4, "b"}, {{"c", "d"}}, {4680, 4680}},
      // The header decides when it is the longest text of its column.
      {{std::string(16, 'h'), "b"}, {{"c", "d"}}, {5640, 3720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.size());
    const auto widths = docx_table_widths(c.headers, c.rows);
    EXPECT_EQ(widths, c.widths);
    uint64_t sum = 0;
    for (uint64_t w : widths) sum += w;
    EXPECT_EQ(sum, kDocxTableWidth);
  }
  // A weight here is the square root of the longest text in the column: 4 characters give 2, and
  // the 19 of "Blue ink, box of 12" give the square root of 19.
  const auto weights = docx_column_weights({"Item", "Notes"}, {{"Pens", "Blue ink, box of 12"}});
  EXPECT_EQ(weights, (std::vector<double>{2.0, std::sqrt(19.0)}));
}

TEST(DocxCells, PairTextsWithWidths) {
  // Three texts meet two widths, and the text without a width is dropped.
  const auto header = docx_header_cells({"Item", "a\nb", "extra"}, {3612, 5748});
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header[1], (DocxCell{5748, true, "a b"}));
  EXPECT_EQ(
      docx_cell_xml(header[0]),
      "<w:tc><w:tcPr><w:tcW w:w=\"3612\" w:type=\"dxa\"/><w:shd w:val=\"clear\" w:color=\"auto\" "
      "w:fill=\"F2F4F7\"/></w:tcPr><w:p><w:pPr><w:pStyle "
      "w:val=\"TableHeader\"/><w:keepLines/></w:pPr><w:r><w:t "
      "xml:space=\"preserve\">Item</w:t></w:r></w:p></w:tc>");
  // Here a width is left over, and no empty cell is made for it.
  const auto body = docx_body_cells({" a < b\r\n"}, {100, 200});
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(docx_cell_xml(body[0]),
            "<w:tc><w:tcPr><w:tcW w:w=\"100\" w:type=\"dxa\"/></w:tcPr><w:p><w:pPr><w:pStyle "
            "w:val=\"TableBody\"/><w:keepLines/></w:pPr><w:r><w:t xml:space=\"preserve\"> a &lt; b "
            "</w:t></w:r></w:p></w:tc>");
  // A lone CR or LF becomes one space, and a CRLF pair also becomes one, so LF followed by CRLF
  // gives two. Tabs stay as they are.
  const std::pair<const char*, const char*> lines[] = {
      {"net\n30", "net 30"},
      {"a\nb\r\nc", "a b c"},
      {"a\rb", "a b"},
      {"a\n\nb", "a  b"},
      {"\r\n", " "},
      {"a\n\r\nb", "a  b"},
      {"tab\tkept", "tab\tkept"},
      {"", ""},
      {"a<\nb&\r", "a< b& "},
      {"\"\r\r\n>", "\"  >"},
  };
  for (const auto& [text, one_line] : lines) {
    EXPECT_EQ(docx_run_text(text), one_line) << text;
    std::string appended = "<w:t>";
    append_docx_text(appended, text);
    // The new text goes after what the string already holds, and equals the one-line form with
    // HTML escaping applied.
    EXPECT_EQ(appended, "<w:t>" + escape_html(one_line)) << text;
  }
}

TEST(DocxPatterns, FindStylesAndShortestTables) {
  std::string id;
  EXPECT_TRUE(re2::RE2::PartialMatch("<w:style w:type=\"paragraph\" w:styleId=\"TableBody\">",
                                     style_id_pattern(), &id));
  EXPECT_EQ(id, "TableBody");
  EXPECT_TRUE(re2::RE2::PartialMatch("<w:pPr><w:pStyle w:val=\"Heading1\"/>",
                                     paragraph_style_pattern(), &id));
  EXPECT_EQ(id, "Heading1");
  // The pattern has to stop at the first closing tag and cross line breaks; a greedy one would
  // take both tables as a single match.
  re2::StringPiece input("<w:tbl>\none</w:tbl><w:p/><w:tbl>two</w:tbl>");
  std::string table;
  int count = 0;
  while (re2::RE2::FindAndConsume(&input, "(" + table_pattern().pattern() + ")", &table)) ++count;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(table, "<w:tbl>two</w:tbl>");
}

// The plain searches find what the expressions find, match after match, in
// bodies made of the pieces that matter to them.
TEST(DocxPatterns, PlainSearchesFindWhatTheExpressionsFind) {
  // FindAndConsume moves input past each match and captures the first group. With whole set, the
  // added outer group makes that the full match instead of the pattern's own group.
  const auto by_expression = [](std::string_view xml, const re2::RE2& pattern, bool whole) {
    std::vector<std::string> found;
    re2::StringPiece input(xml.data(), xml.size());
    std::string piece;
    const re2::RE2 wrapped("(" + pattern.pattern() + ")");
    while (re2::RE2::FindAndConsume(&input, whole ? wrapped : pattern, &piece))
      found.push_back(piece);
    return found;
  };
  const auto as_strings = [](const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
  };
  // Chosen bodies for the awkward cases: empty values, tags cut off before their quote or bracket,
  // a repeated attribute, nested tables and line breaks inside a tag.
  std::vector<std::string> bodies = {
      "",
      R"(<w:pStyle w:val="A"/>)",
      R"(<w:pStyle w:val=""/><w:pStyle w:val="B"/>)",
      R"(<w:pStyle w:val="a" w:val="b"/>)",
      R"(<w:pStyle w:val="a" w:val="b)",
      R"(<w:pStyle w:val="a>b"/>)",
      R"(<w:pStyle x="1" w:val="a"/>)",
      R"(<w:pStyle><w:val="no"/>)",
      R"(<w:pStyle w:val=")",
      R"(<w:pStylew:val="x"/>)",
      R"(<w:pStyle<w:pStyle w:val="q"/>)",
      "<w:pStyle\nw:val=\"n\nl\"/>",
      "<w:tbl>a</w:tbl><w:tbl>b</w:tbl>",
      "<w:tbl><w:tbl></w:tbl></w:tbl>",
      "<w:tbl></w:tbl",
      "<w:tbl ></w:tbl><w:tbl>\n</w:tbl>",
      "<w:tbl></w:tbl></w:tbl><w:tbl>",
  };
  const char* pieces[] = {"<w:pStyle", " w:val=\"", "w:val=\"", "\"", ">",  "a",         "B", " ",
                          "\n",        "<w:tbl>",   "</w:tbl>", "<",  "/>", "w:val=\"\""};
  // A fixed seed makes mt19937 yield the same bodies on each run, so a failure can be repeated.
  // Each body joins 0 to 11 pieces, which gives both valid and broken markup.
  std::mt19937 random(21);
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    const int n = static_cast<int>(random() % 12);
    for (int j = 0; j < n; ++j) body += pieces[random() % std::size(pieces)];
    bodies.push_back(std::move(body));
  }
  for (const std::string& body : bodies) {
    EXPECT_EQ(as_strings(paragraph_style_uses(body)),
              by_expression(body, paragraph_style_pattern(), false))
        << body;
    EXPECT_EQ(as_strings(table_spans(body)), by_expression(body, table_pattern(), true)) << body;
  }
}

TEST(DocxMembers, NamesAndJsonForm) {
  EXPECT_EQ(run_spec_field("text"), RunSpecField::text);
  EXPECT_EQ(run_spec_field("italic"), RunSpecField::italic);
  // Unknown names and names in another case both map to skipped rather than to an error.
  EXPECT_EQ(run_spec_field("underline"), RunSpecField::skipped);
  EXPECT_EQ(run_spec_field("Bold"), RunSpecField::skipped);
  EXPECT_EQ(op_arg_field("with"), OpArgField::with);
  EXPECT_EQ(op_arg_field("note"), OpArgField::skipped);
  EXPECT_EQ(doc_spec_type_description(DocSpecType::signature), "struct variant Block::Signature");
  EXPECT_EQ(doc_spec_type_description(DocSpecType::doc_spec), "struct DocSpec");
  // Fields that are not set are written as null instead of being left out, and the change stays a
  // string.
  OpArg accept{"accept", std::nullopt, std::nullopt, std::nullopt, std::string("7"), std::nullopt};
  EXPECT_EQ(to_json_text(op_arg_to_json(accept)),
            "{\"author\":null,\"change\":\"7\",\"op\":\"accept\",\"paragraph\":null,\"quote\":null,"
            "\"with\":null}");
}

TEST(DocxEditOperations, FirstFailureEndsTheCheck) {
  std::vector<std::string> seen;
  // The check records each operation it sees, which lets the test prove that nothing after the
  // failing one is looked at.
  const std::function<Result<std::string, std::string>(const OpArg&)> check = [&](const OpArg& op) {
    seen.push_back(op.op);
    if (op.op == "bad")
      return Result<std::string, std::string>(Err(std::string("bad needs a change")));
    return Result<std::string, std::string>(op.op + "!");
  };
  auto failed = check_edit_operations<std::string>({{"accept"}, {"bad"}, {"reject"}}, check);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "bad needs a change");
  EXPECT_EQ(seen, (std::vector<std::string>{"accept", "bad"}));
  auto passed = check_edit_operations<std::string>({{"accept"}, {"reject"}}, check);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, (std::vector<std::string>{"accept!", "reject!"}));
}

}  // namespace
}  // namespace qm::tools
