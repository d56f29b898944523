// Word packages as an office suite meets them: every document these tests
// write is converted by headless LibreOffice in one batch and its rendered
// pages are read back; every XML part is held to the ECMA-376 schemas.
#include <gtest/gtest.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "test_dir.h"
#include "testing/office/office_suite.h"
#include "tools/doc_docx.h"
#include "zip/zip_archive.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::tools::doc_docx_office_test {
namespace {

namespace office = ::qm::testing::office;

// Wraps the bare JSON array in a spec with a filename, so the blocks pass through read_doc_spec as
// a real request would. A refused spec is recorded as a failure and gives an empty list, which
// lets the test run on.
std::vector<Block> blocks_of(const std::string& json_blocks) {
  auto spec = read_doc_spec(Json{{"filename", "a.docx"}, {"blocks", Json::parse(json_blocks)}});
  EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error());
  return spec.ok() ? spec->blocks : std::vector<Block>{};
}

// The marker pass has to come between packing and checking: validate_docx_package refuses a table
// whose header row is not marked as repeating, and pack_docx alone does not mark it.
std::string package_of(const std::vector<Block>& blocks) {
  auto document = compose_docx_document(blocks);
  EXPECT_TRUE(document.ok());
  auto packed = pack_docx(*document);
  EXPECT_TRUE(packed.ok());
  auto finished = finish_table_xml(*packed);
  EXPECT_TRUE(finished.ok());
  EXPECT_TRUE(validate_docx_package(*finished, docx_counts(blocks)).ok());
  return *finished;
}

// Gives one string per page, in page order. A file that does not load gives an empty vector, so a
// caller must test the size before it indexes.
std::vector<std::string> page_texts(const std::string& pdf) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf));
  std::vector<std::string> pages;
  if (!doc) return pages;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created still adds an empty string, so index i stays page i + 1.
    const auto utf8 = page ? page->text().to_utf8() : poppler::byte_array{};
    pages.emplace_back(utf8.begin(), utf8.end());
  }
  return pages;
}

// Each piece found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  // Offset just past the last match. Searching on from here lets "Cost" find the table's header
  // cell and not the earlier heading "Costs".
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const std::regex pattern(piece);
    std::smatch m;
    // The match object keeps iterators into the searched string, so the remainder needs a name and
    // must live as long as the match. The pieces are regular expressions, which is why a literal
    // dot is written escaped.
    const std::string rest = text.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, pattern))
        << "\"" << piece << "\" not found in order in:\n"
        << text;
    // The match position counts from the start of the remainder, so it is added to the offset and
    // not assigned.
    at += static_cast<size_t>(m.position(0) + m.length(0));
  }
}

// Seventy rows are meant to overflow one page; the ledger checks below need at least two pages to
// see the header row repeat.
std::string long_table() {
  Json rows = Json::array();
  for (int i = 1; i <= 70; ++i)
    rows.push_back({"Row " + std::to_string(i), "Value " + std::to_string(i)});
  return Json::array({{{"type", "heading"}, {"level", 2}, {"text", "Ledger"}},
                      {{"type", "table"}, {"header", {"Name", "Amount"}}, {"rows", rows}}})
      .dump();
}

TEST(DocxInAnOfficeSuite, RendersEveryBlockKindTablesListsAndFooters) {
  testing::TestDir dir;
  struct Doc {
    std::string name;
    std::string blocks;
  };
  // The order matters: the converted files are read back below by index, 0 for "kinds" up to 4 for
  // "two-lists". A document added in the middle shifts the later ones.
  const std::vector<Doc> docs = {
      {"kinds",
       R"([{"type":"title","text":"Quarterly Report"},{"type":"subtitle","text":"Third quarter"},
          {"type":"heading","level":1,"text":"Scope"},
          {"type":"paragraph","runs":[{"text":"Payment is due "},{"text":"net\n30","bold":true},
                                      {"text":" days.","italic":true}]},
          {"type":"heading","level":2,"text":"Costs"},
          {"type":"table","header":["Item","Cost"],"rows":[["Pens","12"],["Paper","30"]]},
          {"type":"heading","level":3,"text":"Steps"},
          {"type":"list","style":"numbered","items":["First step","Second step"]},
          {"type":"heading","level":0,"text":"Notes"},
          {"type":"list","style":"bullet","items":["Alpha","Beta"]},
          {"type":"page_break"},
          {"type":"heading","level":5,"text":"Sign-off"},
          {"type":"signature_block","name":"Ann Lee","title":"Director"}])"},
      {"ledger", long_table()},
      {"eleven",
       R"([{"type":"paragraph","runs":[{"text":"p1"}]},{"type":"paragraph","runs":[{"text":"p2"}]},
          {"type":"paragraph","runs":[{"text":"p3"}]},{"type":"paragraph","runs":[{"text":"p4"}]},
          {"type":"paragraph","runs":[{"text":"p5"}]},{"type":"paragraph","runs":[{"text":"p6"}]},
          {"type":"paragraph","runs":[{"text":"p7"}]},{"type":"paragraph","runs":[{"text":"p8"}]},
          {"type":"list","style":"number","items":["n1","n2"]},{"type":"page_break"},
          {"type":"paragraph","runs":[{"text":"last"}]}])"},
      {"empty", "[]"},
      // A second numbered list starts again at 1.
      {"two-lists",
       R"([{"type":"list","style":"numbered","items":["Pack the goods","Ship them"]},
          {"type":"paragraph","runs":[{"text":"Then"}]},
          {"type":"list","style":"number","items":["Send the invoice","Collect"]}])"},
  };
  std::vector<std::string> inputs;
  for (const Doc& doc : docs) {
    const std::string package = package_of(blocks_of(doc.blocks));
    dir.write(doc.name + ".docx", package);
    inputs.push_back(dir / (doc.name + ".docx"));
    // Every WordprocessingML part against the schemas, every part well-formed.
    auto zip = zip::ZipReader::open(package, true);
    ASSERT_TRUE(zip.ok());
    for (const char* part : {"word/document.xml", "word/styles.xml", "word/numbering.xml",
                             "word/settings.xml", "word/footer1.xml", "[Content_Types].xml",
                             "word/_rels/document.xml.rels", "_rels/.rels"}) {
      const auto index = (*zip)->find(part);
      // A part may be absent without fault here: word/footer1.xml is written from twelve blocks
      // on, so "ledger" with its two blocks has none.
      if (!index) continue;
      // The document's name in front keeps files of different packages apart, as in
      // kinds-document.xml and eleven-document.xml.
      const std::string file =
          dir / (doc.name + "-" + std::filesystem::path(part).filename().string());
      dir.write(doc.name + "-" + std::filesystem::path(part).filename().string(),
                *(*zip)->read(*index, 1 << 26));
      const std::string_view name(part);
      // Relationship parts and the content types list are not WordprocessingML, so that schema
      // does not apply to them and they are held to being well-formed.
      if (name.starts_with("word/") && !name.starts_with("word/_rels")) {
        EXPECT_EQ(office::schema_errors(file, office::wml_schema_path()), std::nullopt)
            << doc.name << " " << part;
      } else {
        // With --noout the parsed tree is not printed, which leaves the captured output for the
        // error messages shown on failure.
        const auto wellformed = office::run_captured({"xmllint", "--nonet", "--noout", file});
        EXPECT_EQ(wellformed.status, 0) << doc.name << " " << part << ": " << wellformed.output;
      }
    }
  }

  dir.mkdir("out");
  auto converted = office::convert_batch(inputs, "pdf", dir / "out");
  ASSERT_TRUE(converted.ok()) << converted.error();

  const auto kinds = page_texts((*converted)[0]);
  // The page_break block makes the second page.
  ASSERT_EQ(kinds.size(), 2u);
  // "net" and "30" were given with a line feed between them and must come out on one line. The
  // thirteen blocks are enough for the footer, hence "Page 1" at the end.
  expect_in_order(kinds[0],
                  {"Quarterly Report", "Third quarter", "Scope", "Payment is due net 30 days\\.",
                   "Costs", "Item", "Cost", "Pens", "12", "Paper", "Steps", "1\\.\\s*First step",
                   "2\\.\\s*Second step", "Notes", "Alpha", "Beta", "Page 1"});
  expect_in_order(kinds[1], {"Sign-off", "Ann Lee", "Director", "Page 2"});
  EXPECT_EQ(kinds[0].find("Sign-off"), std::string::npos);

  const auto ledger = page_texts((*converted)[1]);
  // A lower bound, since how many rows fit on a page depends on the fonts at hand. The word
  // boundary in the next check keeps "Row 1" from matching "Row 10".
  ASSERT_GE(ledger.size(), 2u);
  expect_in_order(ledger[0], {"Ledger", "Name", "Amount", "Row 1\\b", "Value 1\\b"});
  // The header row repeats atop the second page, before its first row.
  expect_in_order(ledger[1], {"^\\s*Name", "Amount", "Row \\d+", "Value \\d+"});
  // Two blocks are below the footer's threshold, so no page number may appear even though the
  // table runs over several pages.
  for (const auto& page : ledger) EXPECT_EQ(page.find("Page "), std::string::npos);

  const auto eleven = page_texts((*converted)[2]);
  // Eight paragraphs, a list, a page break and a last paragraph make eleven blocks, the largest
  // count without a footer.
  ASSERT_EQ(eleven.size(), 2u);
  expect_in_order(eleven[0], {"p1", "p8", "1\\.\\s*n1", "2\\.\\s*n2"});
  for (const auto& page : eleven) EXPECT_EQ(page.find("Page "), std::string::npos);

  // A document without blocks must still open and show one blank page.
  EXPECT_EQ(page_texts((*converted)[3]).size(), 1u);

  const auto two_lists = page_texts((*converted)[4]);
  ASSERT_EQ(two_lists.size(), 1u);
  expect_in_order(two_lists[0], {"1\\.\\s*Pack the goods", "2\\.\\s*Ship them", "Then",
                                 "1\\.\\s*Send the invoice", "2\\.\\s*Collect"});
}

}  // namespace
}  // namespace qm::tools::doc_docx_office_test
