// gumbo against the HTML standard: every tree-construction case of the
// html5lib corpus whose standard tree holds something the page rules
// refuse must be refused by validate_html_page too. Wherever gumbo builds
// a different tree (an older edition of the standard, elements it drops),
// the difference may only make the check stricter, never blind it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <sstream>

#include "testing/corpus.h"
#include "tools/css_rules.h"
#include "tools/html_validate.h"

namespace qm::tools {
namespace {

// One corpus case: data is the page source, document the standard's tree written as indented
// lines. The two flags mark cases that the test leaves out.
struct TreeCase {
  std::string file, data, document;
  bool fragment = false, script_off = false;
};

// Reads the file line by line and remembers the section it is in. "#data" opens a new case and
// other headings switch the section; lines of sections other than data and document are dropped.
std::vector<TreeCase> read_cases(const std::string& file, const std::string& text) {
  std::vector<TreeCase> cases;
  std::istringstream in(text);
  std::string line, section;
  // Lines are stored with their newline, and the last one belongs to the file format, not to the
  // content.
  auto trim_last_newline = [](std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
  };
  while (std::getline(in, line)) {
    if (line == "#data") {
      // Cases are separated by a blank line, which has landed in the previous document by now.
      // Left there, it would join the last entry of the tree, which would then no longer end in
      // its quote or angle bracket.
      if (!cases.empty()) trim_last_newline(cases.back().document);
      cases.push_back({file, {}, {}});
      section = "data";
      continue;
    }
    if (cases.empty()) continue;
    // A page may itself contain lines that start with "#", so within the data section just
    // "#errors" counts as the next heading.
    if (!line.empty() && line[0] == '#' && (section != "data" || line == "#errors")) {
      if (section == "data") trim_last_newline(cases.back().data);
      section = line.substr(1);
      if (section == "document-fragment") cases.back().fragment = true;
      if (section == "script-off") cases.back().script_off = true;
      continue;
    }
    if (section == "data") cases.back().data += line + "\n";
    if (section == "document") cases.back().document += line + "\n";
  }
  return cases;
}

struct ExpectedElement {
  NodeNamespace space = NodeNamespace::html;
  std::string local;
  std::vector<PageAttribute> attributes;
  std::string style_text;  // texts directly below, for style elements
};

// The standard's tree in the corpus's notation, reduced to its elements.
std::vector<ExpectedElement> expected_elements(const std::string& document) {
  // Texts and attribute values may span lines, and their continuation lines lack the "| " prefix.
  // Such lines are joined to the entry before them, so a quoted text over two lines is one entry.
  std::vector<std::string> entries;
  std::istringstream in(document);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| ", 0) == 0 || entries.empty())
      entries.push_back(line);
    else
      entries.back() += "\n" + line;
  }
  std::vector<ExpectedElement> elements;
  std::vector<std::pair<size_t, long>> open;  // depth, element index (-1 for others)
  for (const std::string& entry : entries) {
    if (entry.rfind("| ", 0) != 0) continue;
    // Two spaces make one level. An entry with four spaces after the "| " prefix has depth 2.
    size_t spaces = 0;
    while (2 + spaces < entry.size() && entry[2 + spaces] == ' ') ++spaces;
    const size_t depth = spaces / 2;
    const std::string content = entry.substr(2 + spaces);
    while (!open.empty() && open.back().first >= depth) open.pop_back();
    // The open list now holds just the ancestors of this entry. The parent is -1 at the top and
    // below a comment, a doctype or a template's "content" line; texts and attributes found there
    // belong to no element.
    const long parent = open.empty() ? -1 : open.back().second;
    if (content.rfind("<!--", 0) == 0 || content.rfind("<!DOCTYPE", 0) == 0 ||
        content == "content") {
      open.emplace_back(depth, -1);
    } else if (content.size() >= 2 && content[0] == '<' && content.back() == '>') {
      ExpectedElement element;
      std::string name = content.substr(1, content.size() - 2);
      // Foreign elements carry their namespace in the tag: "<svg path>" is the element path in the
      // SVG namespace.
      if (name.rfind("svg ", 0) == 0) {
        element.space = NodeNamespace::svg;
        name = name.substr(4);
      } else if (name.rfind("math ", 0) == 0) {
        element.space = NodeNamespace::mathml;
        name = name.substr(5);
      }
      element.local = name;
      elements.push_back(std::move(element));
      open.emplace_back(depth, static_cast<long>(elements.size() - 1));
    } else if (!content.empty() && content[0] == '"') {
      // The size test keeps a lone quote from making the length wrap around. Text is gathered for
      // each element, though standard_verdict reads it for style elements alone.
      if (parent >= 0 && content.size() >= 2)
        elements[static_cast<size_t>(parent)].style_text += content.substr(1, content.size() - 2);
    } else if (parent >= 0) {
      // An attribute is split at the first =" so that a value may contain the same two characters.
      // Attributes have no children and are not put on the open list.
      const size_t eq = content.find("=\"");
      if (eq == std::string::npos) continue;
      std::string name = content.substr(0, eq);
      // A foreign attribute is written "xlink href"; the rules get just the local name "href",
      // with no prefix.
      if (const size_t space = name.find(' '); space != std::string::npos)
        name = name.substr(space + 1);
      std::string value = content.substr(eq + 2);
      if (!value.empty() && value.back() == '"') value.pop_back();
      elements[static_cast<size_t>(parent)].attributes.push_back({{std::nullopt, "", name}, value});
    }
  }
  return elements;
}

// Applies the element rules and the stylesheet rules in tree order and returns the first refusal,
// or nothing when the tree passes.
std::optional<std::string> standard_verdict(const std::vector<ExpectedElement>& elements) {
  for (const auto& element : elements) {
    if (auto checked = check_element_rules(element.space, element.local, element.attributes);
        !checked.ok())
      return checked.error();
    std::string lowered = element.local;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The namespace is not looked at, so a style element inside svg has its text checked as well.
    if (lowered == "style")
      if (auto checked = check_stylesheet(element.style_text); !checked.ok())
        return checked.error();
  }
  return std::nullopt;
}

TEST(Html5libTreeConstruction, WhatTheStandardTreeRefusesIsRefused) {
  const std::string dir = qm::testing::corpus_path("html5lib/tree-construction");
  std::vector<std::string> files;
  // A directory that cannot be opened leaves the list empty, and the count below then fails the
  // test.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dat") files.push_back(name);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the failures come in the same order on each run.
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u) << dir;
  size_t judged = 0, refused_by_standard = 0;
  for (const std::string& file : files) {
    auto text = qm::testing::read_corpus("html5lib/tree-construction/" + file);
    if (!text.ok()) {
      ADD_FAILURE() << text.error();
      continue;
    }
    for (const TreeCase& c : read_cases(file, *text)) {
      // Pages are whole documents parsed with scripting on.
      if (c.fragment || c.script_off) continue;
      ++judged;
      const auto standard = standard_verdict(expected_elements(c.document));
      // The comparison goes one way: when the standard's tree passes, the page check may still
      // refuse the page, so there is nothing to test.
      if (!standard) continue;
      ++refused_by_standard;
      EXPECT_FALSE(validate_html_page(c.data).ok())
          << file << ": the standard's tree is refused (" << *standard << ") but the page passes:\n"
          << c.data;
    }
  }
  // Without cases the standard refuses, the check above says nothing.
  EXPECT_GT(judged, 0u);
  EXPECT_GT(refused_by_standard, 0u);
}

}  // namespace
}  // namespace qm::tools
