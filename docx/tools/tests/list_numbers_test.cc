// A list level that starts near the top of its count: the file guard lets
// such a package through, and every caller that builds the outline (the
// reading tool, the edit card's previews, the preview pane) shows its
// number as a short label.
#include <gtest/gtest.h>

#include "docx_tools/edit_docx.h"
#include "docx_tools/preview.h"
#include "docx_tools/read_docx.h"
#include "tool_fixture.h"

namespace qm::docx_tools::list_numbers_test {

using docx::testing::list_paragraph;
using docx::testing::one_level_numbering;
using testing::file_guard;
using testing::package_with;
using testing::project_context;
using testing::TestDir;

// The start lies 295 below the 32-bit unsigned maximum of 4294967295, so the second item can still
// be counted without wrapping. Word's letter numbering repeats a letter once more every 26 steps,
// so this number written in letters would run to about 165 million characters. The tests expect
// decimal digits instead.
struct HugeStart {
  TestDir dir;
  HugeStart() {
    dir.write("Long.docx",
              package_with(list_paragraph("first") + list_paragraph("second"),
                           {{"word/numbering.xml",
                             one_level_numbering(4294967000u, "lowerLetter", "%1.")}}));
  }
};

TEST(ListNumbers, TheReadingToolListsAShortClause) {
  HugeStart doc;
  auto read = render_docx_listing(*file_guard(), project_context(doc.dir, "read_docx"),
                                  {{"path", "Long.docx"}, {"offset", nullptr}});
  ASSERT_TRUE(read.ok()) << read.error();
  const std::string text = read->content.at("text").get<std::string>();
  // The second item must read 4294967001, which shows that counting goes on normally from the huge
  // start.
  EXPECT_NE(text.find("[p1 | clause 4294967000. | numbering 1 level 0]\nfirst\n"
                      "[p2 | clause 4294967001. | numbering 1 level 0]\nsecond\n"),
            std::string::npos)
      << text.substr(0, 300);
  // Limits the whole listing, wrapper included, so an expanded label anywhere in it would fail the
  // test. The failure message above is cut to 300 characters for the same reason.
  EXPECT_LT(text.size(), 1024u);
}

TEST(ListNumbers, TheEditCardShowsAShortNumber) {
  HugeStart doc;
  const AuthorProvider author = [] { return docx_author_name("Ann"); };
  const Json args{{"path", "Long.docx"},
                  {"operations", Json::array({Json{{"op", "replace"},
                                                   {"paragraph", "p2"},
                                                   {"quote", "second"},
                                                   {"with", "last"},
                                                   {"change", nullptr},
                                                   {"author", nullptr}}})},
                  {"overwrite", false},
                  {"justification", "tidy"}};
  auto proposal =
      propose_docx_edits(*file_guard(), author, project_context(doc.dir, "edit_docx"), args);
  ASSERT_TRUE(proposal.ok()) << proposal.error().full_text();
  // The pane's first block is p2, the edited paragraph, yet its number is 4294967001. The count
  // therefore takes in p1, although the edit does not touch it.
  const Json& para = proposal->at("previews")[0].at("pane").at("blocks")[0];
  EXPECT_EQ(para.at("number"), "4294967001.") << para.dump().substr(0, 300);
  // Measures the entire proposal, so a long label outside the pane would be caught too.
  EXPECT_LT(proposal->dump().size(), 8192u);
}

TEST(ListNumbers, ThePreviewPaneShowsShortNumbers) {
  HugeStart doc;
  auto preview = build_docx_preview(*file_guard(), doc.dir.path(), "Long.docx");
  ASSERT_TRUE(preview.ok()) << preview.error().full_text();
  // Both blocks are indexed below, so a different count has to end the test here.
  ASSERT_EQ(preview->pane.blocks.size(), 2u);
  EXPECT_EQ(preview->pane.blocks[0].paragraph.number, "4294967000.");
  EXPECT_EQ(preview->pane.blocks[1].paragraph.number, "4294967001.");
  // The numbers above are read from the structure; this checks that the JSON made from it stays
  // small as well.
  EXPECT_LT(docx_preview_json(*preview).size(), 8192u);
}

}  // namespace qm::docx_tools::list_numbers_test
