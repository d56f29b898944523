// The texts of a body's top-level paragraphs as an independent reader sees
// them: pugixml's DOM walked the way an office suite shows the text, with
// every change accepted and with every change rejected. The engine's
// tests hold its own reading and its edits to this one, and the office
// test holds this one to LibreOffice.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "docx_fixture.h"

namespace qm::docx::testing {

struct IndependentTexts {
  std::vector<std::string> accepted, rejected;
};

class IndependentReader {
 public:
  // `rejecting` false: every change accepted; true: every change rejected.
  std::vector<std::string> read(const pugi::xml_node& body, bool rejecting) {
    rejecting_ = rejecting;
    out_.clear();
    walk(body, false);
    return out_;
  }

 private:
  void walk(const pugi::xml_node& node, bool in_paragraph) {
    for (pugi::xml_node child : node.children()) {
      const std::string name = child.name();
      if (name == "mc:AlternateContent") {
        // A suite shows one alternative; the first choice is the one that
        // every suite reading these documents understands.
        if (pugi::xml_node choice = child.child("mc:Choice")) walk(choice, in_paragraph);
        continue;
      }
      if (name == "w:p" && !in_paragraph) {
        out_.emplace_back();
        fields_.clear();
        walk(child, true);
        continue;
      }
      if (!in_paragraph) {
        walk(child, false);
        continue;
      }
      if (name == "w:pPr" || name == "w:rPr" || name == "w:txbxContent") continue;
      if ((name == "w:del" || name == "w:moveFrom") && !rejecting_) continue;
      if ((name == "w:ins" || name == "w:moveTo") && rejecting_) continue;
      if (name == "w:fldChar") {
        const std::string type = child.attribute("w:fldCharType").value();
        if (type == "begin") fields_.push_back(0);
        if (type == "separate" && !fields_.empty()) fields_.back() = 1;
        if (type == "end" && !fields_.empty()) fields_.pop_back();
        continue;
      }
      const bool code = std::find(fields_.begin(), fields_.end(), 0) != fields_.end();
      if (name == "w:t" || name == "w:delText") {
        if (!code) out_.back() += child.text().get();
      } else if (name == "w:tab") {
        if (!code) out_.back() += "\t";
      } else if (name == "w:br") {
        if (!code) out_.back() += "\n";
      } else {
        walk(child, true);
      }
    }
  }

  bool rejecting_ = false;
  std::vector<std::string> out_;
  std::vector<int> fields_;
};

inline IndependentTexts independent_texts(const std::string& package) {
  IndependentTexts out;
  std::string xml = document_of(package);
  pugi::xml_document dom;
  EXPECT_TRUE(dom.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata));
  pugi::xml_node body = dom.child("w:document").child("w:body");
  IndependentReader reader;
  out.accepted = reader.read(body, false);
  out.rejected = reader.read(body, true);
  return out;
}

}  // namespace qm::docx::testing
