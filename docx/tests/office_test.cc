// A real office suite reads what the engine writes: the edited packages are
// converted in one batch by headless LibreOffice to flat ODT, where each
// written change must be a changed region of its kind signed with the
// stamp, the body text must be our accept-all text, and the text rebuilt
// with every region rejected our reject-all text: the original's, after an
// edit. The documents are our own packages and the Word-made template that
// python3-docx ships, with text added.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "docx/edit.h"
#include "docx_fixture.h"
#include "fodt_reader.h"
#include "independent_reader.h"
#include "testing/office/office_suite.h"

namespace qm::docx {
namespace {

using namespace testing;

// The Word-made template python3-docx ships (written by Word, styles,
// numbering, theme, custom XML and a thumbnail), with a heading, a numbered
// paragraph holding another author's insertion and deletion, and a bold
// paragraph put in front of its section properties.
constexpr const char* kWordTemplate = "/usr/lib/python3/dist-packages/docx/templates/default.docx";

std::string template_with_text() {
  std::ifstream in(kWordTemplate, std::ios::binary);
  auto opened = open_docx(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(opened.ok()) << opened.error().full_text();
  if (!opened.ok()) return "";
  std::string xml = opened->document_xml;
  const size_t at = xml.find("<w:sectPr");
  EXPECT_NE(at, std::string::npos);
  xml.insert(
      at,
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Terms of "
      "supply</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val=\"ListNumber\"/></w:pPr><w:r><w:t "
      "xml:space=\"preserve\">Delivery within </w:t></w:r>"
      "<w:ins w:id=\"7\" w:author=\"Ann Lee\" w:date=\"2024-05-06T07:08:09Z\"><w:r><w:t "
      "xml:space=\"preserve\">ten </w:t></w:r></w:ins>"
      "<w:del w:id=\"8\" w:author=\"Ann Lee\" w:date=\"2024-05-06T07:08:09Z\"><w:r><w:delText "
      "xml:space=\"preserve\">five </w:delText></w:r></w:del>"
      "<w:r><w:t>working days.</w:t></w:r></w:p>"
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Payment is due net 30 days.</w:t></w:r></w:p>");
  auto added = rewrite_package(*opened, {{"word/document.xml", xml}});
  EXPECT_TRUE(added.ok()) << added.error().full_text();
  return added.ok() ? *added : "";
}

// For each file, whether xmllint takes it: well-formed, and valid against
// `schema` when one is given. One xmllint run for all the files.
std::vector<bool> xmllint_takes(const std::vector<std::string>& files,
                                const std::string& schema = "") {
  std::vector<std::string> argv = {"xmllint", "--nonet", "--noout"};
  if (!schema.empty()) argv.insert(argv.end(), {"--schema", schema});
  argv.insert(argv.end(), files.begin(), files.end());
  const std::string output = qm::testing::office::run_captured(argv).output;
  std::vector<bool> out;
  for (const auto& file : files) {
    // xmllint names the file at the start of each complaint about it.
    bool complained = output.find(file + ":") != std::string::npos;
    if (!schema.empty())
      complained = complained || output.find(file + " validates") == std::string::npos;
    out.push_back(!complained);
  }
  return out;
}

TEST(OfficeSuite, ReadsEditsAndDecisionsAsWritten) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  if (!std::filesystem::exists(kWordTemplate)) {
    GTEST_SKIP() << "python3-docx's Word template is not installed";
  }
  const EditContext stamp{"Reviewer", std::chrono::system_clock::from_time_t(1741079107)};
  const std::string ours = package_with(
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Payment is due </w:t></w:r>"
      "<w:r><w:t>net 30 days from the invoice.</w:t></w:r></w:p>"
      "<w:p><w:r><w:t xml:space=\"preserve\">Keep </w:t></w:r>"
      "<w:ins w:id=\"3\" w:author=\"Ann\" "
      "w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>this</w:t></w:r></w:ins>"
      "<w:del w:id=\"4\" w:author=\"Bo\" w:date=\"2024-01-02T00:00:00Z\"><w:r><w:delText "
      "xml:space=\"preserve\"> and that</w:delText></w:r></w:del></w:p>");
  // Runs whose space at either end the source does not say to keep.
  const std::string unspaced = package_with(
      "<w:p><w:r><w:t>Keep</w:t></w:r>"
      "<w:ins w:id=\"1\" w:author=\"Bo\"><w:r><w:t> added </w:t></w:r></w:ins>"
      "<w:r><w:t>and</w:t></w:r>"
      "<w:del w:id=\"2\" w:author=\"Cy\"><w:r><w:delText> gone</w:delText></w:r></w:del></w:p>");
  const std::string word = template_with_text();
  ASSERT_FALSE(word.empty());
  struct Case {
    std::string name;
    const std::string& source;
    std::vector<EditOperation> ops;
  };
  const std::vector<Case> cases = {
      {"edited", ours, {Replacement{"p1", "net 30 days from the", "net 45 days after the"}}},
      {"decided", ours, {Decision{{DecisionTarget::Kind::Change, "c1"}, Verdict::Accept}}},
      {"both",
       ours,
       {Decision{{DecisionTarget::Kind::Change, "c2"}, Verdict::Reject},
        Replacement{"p2", "Keep", "Hold"}}},
      {"spaces-decided",
       unspaced,
       {Decision{{DecisionTarget::Kind::Change, "c1"}, Verdict::Accept},
        Decision{{DecisionTarget::Kind::Change, "c2"}, Verdict::Reject}}},
      {"word-edited",
       word,
       {Replacement{"p1", "Terms of supply", "Terms of sale"},
        Replacement{"p3", "net 30 days", "net 45 days"}}},
      {"word-decided",
       word,
       {Decision{{DecisionTarget::Kind::Change, "c1"}, Verdict::Accept},
        Replacement{"p2", "working days", "calendar days"}}},
  };
  char dir[] = "/tmp/docx-office-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::string> inputs;
  std::vector<EditResult> results;
  for (const auto& c : cases) {
    auto result = apply_operations(c.source, c.ops, stamp);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().full_text();
    inputs.push_back(std::string(dir) + "/" + c.name + ".docx");
    std::ofstream(inputs.back(), std::ios::binary) << result->package;
    results.push_back(std::move(*result));
  }
  // Every written word/document.xml is well-formed, and valid against the
  // transitional schema where its source is.
  std::vector<std::string> sources, written;
  for (size_t i = 0; i < cases.size(); ++i) {
    sources.push_back(std::string(dir) + "/" + cases[i].name + "-source.xml");
    std::ofstream(sources.back(), std::ios::binary) << document_of(cases[i].source);
    written.push_back(std::string(dir) + "/" + cases[i].name + "-written.xml");
    std::ofstream(written.back(), std::ios::binary) << document_of(results[i].package);
  }
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    const std::vector<bool> well_formed = xmllint_takes(written);
    const std::string schema = qm::testing::office::wml_schema_path();
    const bool have_schema = std::filesystem::exists(schema);
    const std::vector<bool> sources_valid =
        have_schema ? xmllint_takes(sources, schema) : std::vector<bool>(cases.size(), false);
    const std::vector<bool> written_valid =
        have_schema ? xmllint_takes(written, schema) : std::vector<bool>(cases.size(), false);
    int validated = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_TRUE(well_formed[i]) << cases[i].name;
      if (sources_valid[i]) {
        EXPECT_TRUE(written_valid[i]) << cases[i].name;
        ++validated;
      }
    }
    // Our own package validates; the Word template does not (its
    // mc:Ignorable attribute), so its results are held to well-formedness.
    if (have_schema) {
      EXPECT_EQ(validated, 4);
    }
  }
  auto converted = qm::testing::office::convert_batch(inputs, "fodt", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& name = cases[i].name;
    const Fodt fodt = read_fodt((*converted)[i]);
    const ParsedDocument after = parsed_package(results[i].package);
    const ParsedDocument before = parsed_package(cases[i].source);
    ASSERT_EQ(fodt.paragraphs.size(), after.paragraphs.size()) << name;
    const bool edits_only = std::all_of(cases[i].ops.begin(), cases[i].ops.end(), [](auto& op) {
      return std::holds_alternative<Replacement>(op);
    });
    for (size_t p = 0; p < after.paragraphs.size(); ++p) {
      EXPECT_EQ(fodt.paragraphs[p], after.paragraphs[p].text) << name;
      // Rejecting every region gives our reject-all text, which after edits
      // alone is the original's.
      EXPECT_EQ(fodt.rejected[p], after.paragraphs[p].old_text) << name;
      if (edits_only) {
        EXPECT_EQ(fodt.rejected[p], before.paragraphs[p].old_text) << name;
      }
    }
    // Decided changes are gone and the others stay, each a region of its kind.
    ASSERT_EQ(fodt.regions.size(), after.changes.size()) << name;
    for (size_t k = 0; k < after.changes.size(); ++k) {
      // LibreOffice lists the regions in document order, as the model does.
      const TrackedChange& c = after.changes[k];
      EXPECT_EQ(fodt.regions[k].kind, c.kind == ChangeKind::Insertion ? "insertion" : "deletion")
          << name;
      EXPECT_EQ(fodt.regions[k].creator, c.author.value_or("")) << name;
      // It keeps a date to the second, and drops a time of midnight.
      const std::string& date = fodt.regions[k].date;
      EXPECT_FALSE(date.empty());
      EXPECT_EQ(c.date.value_or("").substr(0, date.size()), date) << name;
    }
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

// The independent reader the engine's property test holds its results to
// reads alternate content as a real office suite shows it: the first
// choice, its change included, and never the fallback.
TEST(OfficeSuite, TheIndependentReaderShowsAlternateContentAsTheSuiteDoes) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "LibreOffice is not installed";
  }
  std::string xml = document_xml(
      "<w:p><w:r><w:t xml:space=\"preserve\">Tick </w:t></w:r><mc:AlternateContent>"
      "<mc:Choice Requires=\"w14\"><w:r><w:t>CHOICE</w:t></w:r><w:ins w:id=\"1\" "
      "w:author=\"Ann\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t xml:space=\"preserve\"> "
      "new</w:t></w:r></w:ins></mc:Choice><mc:Fallback><w:r><w:t>FALLBACK</w:t></w:r>"
      "</mc:Fallback></mc:AlternateContent><w:r><w:t xml:space=\"preserve\"> box.</w:t></w:r>"
      "</w:p><w:p><w:r><w:t>After</w:t></w:r></w:p>");
  xml.insert(xml.find("<w:document ") + 12,
             "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
             "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" ");
  auto opened = open_docx(package_with(""));
  ASSERT_TRUE(opened.ok());
  auto package = rewrite_package(*opened, {{"word/document.xml", xml}});
  ASSERT_TRUE(package.ok()) << package.error().full_text();
  char dir[] = "/tmp/docx-alternate-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string input = std::string(dir) + "/alternate.docx";
  std::ofstream(input, std::ios::binary) << *package;
  auto converted = qm::testing::office::convert_batch({input}, "fodt", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  const Fodt fodt = read_fodt((*converted)[0]);
  const IndependentTexts independent = independent_texts(*package);
  EXPECT_EQ(independent.accepted, (std::vector<std::string>{"Tick CHOICE new box.", "After"}));
  EXPECT_EQ(fodt.paragraphs, independent.accepted);
  EXPECT_EQ(fodt.rejected, independent.rejected);
  const ParsedDocument parsed = parsed_package(*package);
  ASSERT_EQ(parsed.paragraphs.size(), 2u);
  EXPECT_EQ(parsed.paragraphs[0].text, independent.accepted[0]);
  EXPECT_EQ(parsed.paragraphs[0].old_text, independent.rejected[0]);
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::docx
