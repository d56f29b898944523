// A real office suite reads what the engine writes: the edited packages are
// converted in one batch by headless LibreOffice to flat ODT, where each
// written change must be a changed region of its kind signed with the
// stamp, and the body text must be our accept-all text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>

#include "docx/edit.h"
#include "docx_fixture.h"
#include "testing/office/office_suite.h"

namespace qm::docx {
namespace {

using namespace testing;

struct Region {
  std::string kind;  // "insertion" or "deletion"
  std::string creator, date;
};

// A paragraph's text with every change accepted: LibreOffice keeps deleted
// text in the body between the markers of its region.
class BodyReader {
 public:
  explicit BodyReader(const std::map<std::string, Region>& regions) : regions_(regions) {}

  std::string read(const pugi::xml_node& paragraph) {
    out_.clear();
    walk(paragraph);
    return out_;
  }

 private:
  void walk(const pugi::xml_node& node) {
    for (pugi::xml_node child : node.children()) {
      const std::string name = child.name();
      if (name == "text:change-start" || name == "text:change-end") {
        auto region = regions_.find(child.attribute("text:change-id").value());
        if (region != regions_.end() && region->second.kind == "deletion") deleting_ = name == "text:change-start";
      } else if (deleting_) {
        continue;
      } else if (child.type() == pugi::node_pcdata) {
        out_ += child.value();
      } else if (name == "text:tab") {
        out_ += "\t";
      } else if (name == "text:line-break") {
        out_ += "\n";
      } else if (name == "text:s") {
        out_ += std::string(child.attribute("text:c").as_uint(1), ' ');
      } else {
        walk(child);
      }
    }
  }

  const std::map<std::string, Region>& regions_;
  std::string out_;
  bool deleting_ = false;
};

struct Fodt {
  std::vector<Region> regions;  // document order
  std::vector<std::string> paragraphs;
};

Fodt read_fodt(const std::string& path) {
  Fodt out;
  pugi::xml_document dom;
  EXPECT_TRUE(dom.load_file(path.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) << path;
  pugi::xml_node text = dom.child("office:document").child("office:body").child("office:text");
  std::map<std::string, Region> by_id;
  for (pugi::xml_node region : text.child("text:tracked-changes").children("text:changed-region")) {
    for (pugi::xml_node change : region.children()) {
      const std::string kind = change.name();
      if (kind != "text:insertion" && kind != "text:deletion") continue;
      pugi::xml_node info = change.child("office:change-info");
      Region r{kind.substr(5), info.child("dc:creator").text().get(), info.child("dc:date").text().get()};
      by_id[region.attribute("text:id").value()] = r;
      out.regions.push_back(r);
    }
  }
  BodyReader body(by_id);
  for (pugi::xpath_node p : text.select_nodes(".//text:p[not(ancestor::text:tracked-changes)]")) {
    out.paragraphs.push_back(body.read(p.node()));
  }
  return out;
}

TEST(OfficeSuite, ReadsEditsAndDecisionsAsWritten) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  const EditContext stamp{"Reviewer", std::chrono::system_clock::from_time_t(1741079107)};
  const std::string original =
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Payment is due </w:t></w:r>"
      "<w:r><w:t>net 30 days from the invoice.</w:t></w:r></w:p>"
      "<w:p><w:r><w:t xml:space=\"preserve\">Keep </w:t></w:r>"
      "<w:ins w:id=\"3\" w:author=\"Ann\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>this</w:t></w:r></w:ins>"
      "<w:del w:id=\"4\" w:author=\"Bo\" w:date=\"2024-01-02T00:00:00Z\"><w:r><w:delText xml:space=\"preserve\"> and that</w:delText></w:r></w:del></w:p>";
  struct Case {
    std::string name;
    std::vector<EditOperation> ops;
  };
  const std::vector<Case> cases = {
      {"edited", {Replacement{"p1", "net 30 days from the", "net 45 days after the"}}},
      {"decided", {Decision{{DecisionTarget::Kind::Change, "c1"}, Verdict::Accept}}},
      {"both", {Decision{{DecisionTarget::Kind::Change, "c2"}, Verdict::Reject}, Replacement{"p2", "Keep", "Hold"}}},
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
      EXPECT_EQ(fodt.regions[k].kind, c.kind == ChangeKind::Insertion ? "insertion" : "deletion") << cases[i].name;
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
