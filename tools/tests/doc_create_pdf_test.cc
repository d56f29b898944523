#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "test_dir.h"
#include "testing/office/office_suite.h"
#include "tools/doc_tools.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::tools::doc_create_pdf_test {
namespace {

namespace office = ::qm::testing::office;

ToolContext project(const testing::TestDir& dir) {
  ToolContext ctx;
  ctx.scope.root = dir.path();
  ctx.tool_name = "create_pdf";
  return ctx;
}

const Json kTitle = {{"type", "title"}, {"text", "T"}};

// The default is one title block, because the PDF builder refuses an empty list. Tests about names
// would otherwise fail on content.
Json spec(const std::string& filename, Json blocks = Json::array({kTitle})) {
  return Json{{"filename", filename}, {"blocks", std::move(blocks)}};
}

std::string failure(const ToolResult& result) {
  return result.ok() ? std::string("(ok)") : result.error();
}

// Passes a default token that never asks for a stop. Tests that need another checker or a stopped
// call use the builder directly.
ToolResult create(const testing::TestDir& dir, const Json& args) {
  return build_pdf_file(*file_guard_pdf_checker(), project(dir), args, {});
}

// One run per paragraph, so the length of the text is exactly what the paragraph adds to the
// document's total.
Json paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"runs", {{{"text", text}}}}};
}

// Rows repeat the header, so their width always fits and just the column count is under test. Zero
// columns gives an empty header.
Json table(size_t columns, size_t rows = 0) {
  Json header = Json::array();
  for (size_t i = 0; i < columns; ++i) header.push_back("c" + std::to_string(i));
  Json body = Json::array();
  for (size_t r = 0; r < rows; ++r) body.push_back(header);
  return {{"type", "table"}, {"header", header}, {"rows", body}};
}

TEST(CreatePdf, Extensions) {
  testing::TestDir dir;
  // Unlike the Word tool, this one ignores the case of the extension. A bare ".pdf" is still
  // refused, having no name in front.
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "(ok)"},
      {"Report.PDF", "(ok)"},
      {"mixed.pDf", "(ok)"},
      {"report.pdf.txt", "filename must end in .pdf"},
      {"report", "filename must end in .pdf"},
      {".pdf", "filename must end in .pdf"},
      {"a.pdfx", "filename must end in .pdf"},
      {"../a.pdf", "unsafe relative path"},
  };
  for (const auto& [name, sentence] : cases)
    EXPECT_EQ(failure(create(dir, spec(name))), sentence) << name;
}

TEST(CreatePdf, LimitsInTheirOrder) {
  testing::TestDir dir;
  // Exactly 500 blocks are accepted, and one more is refused.
  Json five_hundred = Json::array();
  for (int i = 0; i < 500; ++i) five_hundred.push_back(kTitle);
  Json five_hundred_one = five_hundred;
  five_hundred_one.push_back(kTitle);
  const std::string limit_text(250'000, 'a');
  // This letter takes two bytes in UTF-8, so the text is 500,000 bytes long but 250,000
  // characters. It passes, which shows that the limit counts characters.
  std::string e_acute;
  for (int i = 0; i < 250'000; ++i) e_acute += "\xC3\xA9";
  // Limits are tried at the last accepted value and just past it. The row that doesn't fit sits in
  // the second table, after a good one, so checking just the first table would miss it. The
  // one-letter heading brings 249,999 up to exactly 250,000 and fits.
  const std::pair<Json, const char*> cases[] = {
      {Json::array(), "PDF must contain at least one block"},
      {five_hundred, "(ok)"},
      {five_hundred_one, "PDF contains too many blocks"},
      {Json::array({table(0)}), "PDF tables must contain between 1 and 8 columns"},
      {Json::array({table(9)}), "PDF tables must contain between 1 and 8 columns"},
      {Json::array({table(8)}), "(ok)"},
      {Json::array({table(2, 1),
                    {{"type", "table"},
                     {"header", {"a"}},
                     {"rows", Json::array({Json::array({"1", "2"})})}}}),
       "table rows must contain the same number of cells as the header"},
      {Json::array({paragraph(limit_text)}), "(ok)"},
      {Json::array({paragraph(limit_text + "a")}),
       "PDF document text exceeds the local creation limit"},
      {Json::array({paragraph(e_acute)}), "(ok)"},
      // The walk finds the table before the total is compared.
      {Json::array({paragraph(limit_text + "a"), table(9)}),
       "PDF tables must contain between 1 and 8 columns"},
      // Every counted text counts: 249,999 in a paragraph plus a two-letter signature.
      {Json::array({paragraph(std::string(249'999, 'a')),
                    {{"type", "signature_block"}, {"name", "n"}, {"title", "t"}}}),
       "PDF document text exceeds the local creation limit"},
      {Json::array({paragraph(std::string(249'999, 'a')),
                    {{"type", "heading"}, {"level", 1}, {"text", "h"}}}),
       "(ok)"},
      {Json::array({{{"type", "title"}, {"text", "\xE2\x86\x92"}}}),
       "PDF text contains characters unsupported by the local business font"},
  };
  int n = 0;
  for (const auto& [blocks, sentence] : cases) {
    // Each case gets its own file name, as a name used by an earlier success would be refused
    // before the blocks are looked at.
    const std::string name = "limits-" + std::to_string(n++) + ".pdf";
    EXPECT_EQ(failure(create(dir, spec(name, blocks))), sentence) << name;
    // A file must exist exactly when the case succeeds. The string view makes this compare text,
    // where two plain pointers would compare addresses.
    EXPECT_EQ(dir.exists(name), std::string_view(sentence) == "(ok)") << name;
  }
}

TEST(CreatePdf, TakenNameFirstAndNeverReplaced) {
  testing::TestDir dir;
  ASSERT_TRUE(create(dir, spec("report.pdf")).ok());
  const std::string before = testing::read_all(dir / "report.pdf");
  // The empty list here and the nine columns below would each be refused for themselves, so the
  // answer shows that the taken name is checked first.
  EXPECT_EQ(failure(create(dir, spec("report.pdf", Json::array()))),
            "destination exists; choose a versioned filename");
  EXPECT_EQ(failure(create(dir, spec("report.pdf", Json::array({table(9)})))),
            "destination exists; choose a versioned filename");
  EXPECT_EQ(testing::read_all(dir / "report.pdf"), before);
  EXPECT_EQ(failure(create(dir, spec("report-rev2.pdf"))), "(ok)");
}

TEST(CreatePdf, ResultAgreesWithTheFileAndPdfinfo) {
  testing::TestDir dir;
  // The page break puts the paragraph on a second page, which gives the count of 2 expected from
  // both the result and pdfinfo.
  Json blocks = Json::array({kTitle, {{"type", "page_break"}}, paragraph("second page")});
  Json args = spec("out/two.pdf", blocks);
  args["metadata"] = {{"k", 1.5}};
  // The footer is an array on purpose: the result returns the value as it was given, not turned
  // into text.
  args["footer"] = Json::array({1});
  auto result = create(dir, args);
  ASSERT_TRUE(result.ok()) << result.error();
  const Json& c = result->content;
  const std::string bytes = testing::read_all(dir / "out/two.pdf");
  EXPECT_EQ(c.at("path"), "out/two.pdf");
  EXPECT_EQ(c.at("sha256"), sha256_hex(bytes));
  EXPECT_EQ(c.at("bytes"), bytes.size());
  EXPECT_EQ(c.at("pages"), 2);
  EXPECT_TRUE(json_identical(c.at("metadata"), Json{{"k", 1.5}}));
  EXPECT_EQ(c.at("footer"), Json::array({1}));
  EXPECT_EQ(to_json_text(c).substr(0, 9), "{\"bytes\":");
  // An outside program reads the file, so the page count doesn't rest on the builder's own word.
  // It has to be installed for this test to pass.
  const auto info = office::run_captured({"pdfinfo", dir / "out/two.pdf"});
  // The match points into the captured output, so that string has to live as long as the match is
  // read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.output, m, std::regex("Pages:\\s+(\\d+)"))) << info.output;
  EXPECT_EQ(m[1].str(), "2");
  // The arguments carry no separate title, so the T found here comes from the title block.
  EXPECT_TRUE(std::regex_search(info.output, std::regex("Title:\\s+T\\n"))) << info.output;
  // Nothing but the file itself is left in the project.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"),
                          std::filesystem::directory_iterator{}),
            1);
  // Unlike the Word builder, this one leaves no preview or internal folder in the project.
  EXPECT_FALSE(dir.exists(".quenmoor"));
}

// Turns down whatever it is given with a fixed sentence and remembers the size limit it was called
// with.
class Refusing final : public PdfChecker {
 public:
  explicit Refusing(std::string sentence) : sentence_(std::move(sentence)) {}
  Result<std::shared_ptr<const PdfDocument>, std::string> check_pdf(std::string,
                                                                    uint64_t limit) const override {
    limit_seen = limit;
    return Err(sentence_);
  }
  // Mutable because the check is a const method and still has to record the limit.
  mutable uint64_t limit_seen = 0;

 private:
  std::string sentence_;
};

// Accepts the file but hands back a document without pages, so the refusal has to come from the
// builder's own look at the page count.
class NoPages final : public PdfChecker {
  class Empty final : public PdfDocument {
    // These overrides are private but still reachable, because callers go through the public base
    // type.
    uint32_t page_count() const override { return 0; }
    std::optional<std::string> page_text(uint32_t) const override { return std::nullopt; }
  };

 public:
  Result<std::shared_ptr<const PdfDocument>, std::string> check_pdf(std::string,
                                                                    uint64_t) const override {
    return std::shared_ptr<const PdfDocument>(std::make_shared<Empty>());
  }
};

TEST(CreatePdf, TheCheckersAnswerDecides) {
  testing::TestDir dir;
  Refusing refusing("PDF contains active content");
  // The checker's sentence reaches the caller unchanged.
  EXPECT_EQ(failure(build_pdf_file(refusing, project(dir), spec("a.pdf"), {})),
            "PDF contains active content");
  // The limit is 20 * 1024 * 1024 bytes, or 20 MiB.
  EXPECT_EQ(refusing.limit_seen, 20'971'520u);
  EXPECT_FALSE(dir.exists("a.pdf"));
  EXPECT_EQ(failure(build_pdf_file(NoPages(), project(dir), spec("a.pdf"), {})),
            "PDF validation found no pages");
  EXPECT_FALSE(dir.exists("a.pdf"));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(failure(build_pdf_file(*file_guard_pdf_checker(), project(dir), spec("a.pdf"),
                                   CancellationToken(stopped.get_token()))),
            "the tool call was stopped");
  EXPECT_FALSE(dir.exists("a.pdf"));
}

TEST(CreatePdf, ToolDefinition) {
  // The checker is fixed when the tool is made, and the call further down takes just context,
  // arguments and token.
  auto tool = make_create_pdf_tool(file_guard_pdf_checker());
  const core::ToolSpec s = tool->spec();
  EXPECT_EQ(s.name, "create_pdf");
  EXPECT_EQ(s.description,
            "Create a new validated, passive PDF from structured blocks. Use a new versioned "
            "filename when revising; "
            "never overwrites.");
  EXPECT_EQ(s.input_schema.at("properties").at("filename").at("description"),
            "New relative .pdf path; the destination must not already exist.");
  EXPECT_EQ(s.input_schema.at("properties").at("blocks").at("items"), document_blocks_schema());
  EXPECT_EQ(tool->effect(), core::ToolEffect::create_or_update);
  EXPECT_FALSE(tool->overwrites(ToolContext{}, spec("a.pdf")));
  testing::TestDir dir;
  auto called = tool->call(project(dir), spec("through-the-tool.pdf"), {});
  ASSERT_TRUE(called.ok()) << called.error();
  EXPECT_EQ(called->content.at("pages"), 1);
}

}  // namespace
}  // namespace qm::tools::doc_create_pdf_test
