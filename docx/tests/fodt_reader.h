// Reading what LibreOffice writes as flat ODT: the tracked changes as
// changed regions with their author and date, in document order, and each
// paragraph's body text with every change accepted and with every change
// rejected, rebuilt from the regions (LibreOffice keeps the text of a
// deletion in the body between the markers of its region, as it does an
// insertion's). For the tests that hold our documents to a real office
// suite.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace qm::docx::testing {

struct Region {
  std::string kind;  // "insertion" or "deletion"
  std::string creator, date;
};

// A paragraph's text with the regions of one kind left out: the deletions
// for the text with every change accepted, the insertions for the text with
// every change rejected.
class BodyReader {
 public:
  BodyReader(const std::map<std::string, Region>& regions, std::string left_out)
      : regions_(regions), left_out_(std::move(left_out)) {}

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
        if (region != regions_.end() && region->second.kind == left_out_)
          leaving_out_ = name == "text:change-start";
      } else if (leaving_out_) {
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
  const std::string left_out_;
  std::string out_;
  bool leaving_out_ = false;
};

struct Fodt {
  std::vector<Region> regions;          // document order
  std::vector<std::string> paragraphs;  // every change accepted
  std::vector<std::string> rejected;    // every change rejected
};

inline Fodt read_fodt(const std::string& path) {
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
      Region r{kind.substr(5), info.child("dc:creator").text().get(),
               info.child("dc:date").text().get()};
      by_id[region.attribute("text:id").value()] = r;
      out.regions.push_back(r);
    }
  }
  BodyReader accepted(by_id, "deletion"), rejected(by_id, "insertion");
  // Headings are paragraphs too (text:h), in document order with the rest.
  for (pugi::xpath_node p : text.select_nodes(
           ".//*[self::text:p or self::text:h][not(ancestor::text:tracked-changes)]")) {
    out.paragraphs.push_back(accepted.read(p.node()));
    out.rejected.push_back(rejected.read(p.node()));
  }
  return out;
}

}  // namespace qm::docx::testing
