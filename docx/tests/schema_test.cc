// What the engine writes stays valid WordprocessingML: documents that the
// ECMA-376 transitional schema accepts are accepted again after edits and
// decisions (xmllint, offline, against the schemas kept with the test data).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "docx/edit.h"
#include "docx_fixture.h"
#include "testing/corpus.h"

namespace qm::docx {
namespace {

using namespace testing;

// Schema and tool are kept apart because their absence is treated differently: a missing schema
// fails the test, a missing xmllint skips it.
struct Lint {
  bool available = false;
  std::string schema;
};

Lint find_lint() {
  Lint lint;
  lint.schema = qm::testing::corpus_path("ooxml/check-wml.xsd");
  // The shell exits with 0 when it finds xmllint on the path; its output is thrown away.
  lint.available = std::system("command -v xmllint >/dev/null 2>&1") == 0;
  return lint;
}

// xmllint's complaints about `xml`, empty when it validates.
std::string complaints(const Lint& lint, const std::string& xml) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array, and it holds
  // the folder's path afterwards.
  char dir[] = "/tmp/docx-schema-XXXXXX";
  // A setup failure is returned as a complaint, so the caller's comparison with an empty string
  // fails.
  if (!mkdtemp(dir)) return "no temporary folder";
  const std::string path = std::string(dir) + "/document.xml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint reads it.
  std::ofstream(path, std::ios::binary) << xml;
  const std::string command =
      "xmllint --nonet --noout --schema '" + lint.schema + "' '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // xmllint also prints a line when a document validates, and 2>&1 captures it, so the exit
    // status decides and the output of a success is dropped.
    const int status = pclose(p);
    if (status == 0) out.clear();
  }
  std::filesystem::remove_all(dir);
  return out;
}

Decision accept_all() { return {{DecisionTarget::Kind::All, ""}, Verdict::Accept}; }
Decision reject_all() { return {{DecisionTarget::Kind::All, ""}, Verdict::Reject}; }

TEST(WrittenMarkup, ValidatesAgainstTheTransitionalSchema) {
  const Lint lint = find_lint();
  // The schemas are in the repository: without them the test fails.
  ASSERT_TRUE(std::filesystem::is_regular_file(lint.schema)) << lint.schema << " is missing";
  if (!lint.available) {
    GTEST_SKIP() << "xmllint is not installed";
  }
  const std::string body =
      "<w:p><w:pPr><w:jc w:val=\"both\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t "
      "xml:space=\"preserve\">Payment is due </w:t></w:r>"
      "<w:r><w:t>net 30 days</w:t><w:tab/><w:t>from invoice.</w:t></w:r>"
      "<w:ins w:id=\"3\" w:author=\"Ann\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t "
      "xml:space=\"preserve\"> Late fees apply.</w:t></w:r></w:ins>"
      "<w:del w:id=\"4\" w:author=\"Bo\"><w:r><w:delText xml:space=\"preserve\"> Old "
      "text.</w:delText></w:r></w:del></w:p>"
      "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid><w:gridCol "
      "w:w=\"2000\"/></w:tblGrid>"
      "<w:tr><w:tc><w:p><w:r><w:t>In a cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  const std::string package = package_with(body);
  ASSERT_EQ(complaints(lint, document_of(package)), "") << "the source itself must validate";
  // The author's name holds markup characters, which must be escaped in the attributes of written
  // changes or the result would not parse.
  const EditContext stamp{"Reviewer <&>", std::chrono::system_clock::from_time_t(1741079107)};
  // The first quote spans a tab between two text elements and its new text has a line break. The
  // second call names p2 before p1, against document order. The last one quotes text that is
  // deleted in the source and can be quoted only once the rejection has restored it.
  const std::vector<std::vector<EditOperation>> calls = {
      {Replacement{"p1", "net 30 days\tfrom", "net 45 days\nfrom"}},
      {Replacement{"p2", "In a cell", "In the cell"}, Replacement{"p1", "Payment", "The payment"}},
      {accept_all()},
      {reject_all(), Replacement{"p1", "Old text.", "New text."}},
  };
  for (const auto& ops : calls) {
    auto result = apply_operations(package, ops, stamp);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(complaints(lint, document_of(result->package)), "");
  }
}

}  // namespace
}  // namespace qm::docx
