// A real office suite reads what the engine writes: the edited packages are
// converted in one batch by headless LibreOffice to flat ODT, where each
// written change must be a changed region of its kind signed with the
// stamp, and the body text must be our accept-all text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "docx/edit.h"
#include "docx_fixture.h"
#include "fodt_reader.h"
#include "testing/office/office_suite.h"

namespace qm::docx {
namespace {

using namespace testing;

TEST(OfficeSuite, ReadsEditsAndDecisionsAsWritten) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "LibreOffice is not installed";
  const EditContext stamp{"Reviewer", std::chrono::system_clock::from_time_t(1741079107)};
  const std::string original =
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Payment is due </w:t></w:r>"
      "<w:r><w:t>net 30 days from the invoice.</w:t></w:r></w:p>"
      "<w:p><w:r><w:t xml:space=\"preserve\">Keep </w:t></w:r>"
      "<w:ins w:id=\"3\" w:author=\"Ann\" "
      "w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>this</w:t></w:r></w:ins>"
      "<w:del w:id=\"4\" w:author=\"Bo\" w:date=\"2024-01-02T00:00:00Z\"><w:r><w:delText "
      "xml:space=\"preserve\"> and that</w:delText></w:r></w:del></w:p>";
  struct Case {
    std::string name;
    std::vector<EditOperation> ops;
  };
  const std::vector<Case> cases = {
      {"edited", {Replacement{"p1", "net 30 days from the", "net 45 days after the"}}},
      {"decided", {Decision{{DecisionTarget::Kind::Change, "c1"}, Verdict::Accept}}},
      {"both",
       {Decision{{DecisionTarget::Kind::Change, "c2"}, Verdict::Reject},
        Replacement{"p2", "Keep", "Hold"}}},
  };
  char dir[] = "/tmp/docx-office-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::string> inputs;
  std::vector<EditResult> results;
  for (const auto& c : cases) {
    auto result = apply_operations(package_with(original), c.ops, stamp);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    inputs.push_back(std::string(dir) + "/" + c.name + ".docx");
    std::ofstream(inputs.back(), std::ios::binary) << result->package;
    results.push_back(std::move(*result));
  }
  auto converted = qm::testing::office::convert_batch(inputs, "fodt", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Fodt fodt = read_fodt((*converted)[i]);
    const ParsedDocument ours = parsed_package(results[i].package);
    ASSERT_EQ(fodt.paragraphs.size(), ours.paragraphs.size()) << cases[i].name;
    for (size_t p = 0; p < ours.paragraphs.size(); ++p) {
      EXPECT_EQ(fodt.paragraphs[p], ours.paragraphs[p].text) << cases[i].name;
    }
    ASSERT_EQ(fodt.regions.size(), ours.changes.size()) << cases[i].name;
    for (size_t k = 0; k < ours.changes.size(); ++k) {
      // LibreOffice lists the regions in document order, as the model does.
      const TrackedChange& c = ours.changes[k];
      EXPECT_EQ(fodt.regions[k].kind, c.kind == ChangeKind::Insertion ? "insertion" : "deletion")
          << cases[i].name;
      EXPECT_EQ(fodt.regions[k].creator, c.author.value_or("")) << cases[i].name;
      // It keeps a date to the second, and drops a time of midnight.
      const std::string& date = fodt.regions[k].date;
      EXPECT_FALSE(date.empty());
      EXPECT_EQ(c.date.value_or("").substr(0, date.size()), date) << cases[i].name;
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::docx
