// The template check against the HTML standard's trees: each document case
// of html5lib's tree-construction corpus that can stand in a template's
// body is made into a template, and wherever the check accepts one, the
// tree gumbo built for it (the tree the check judged) must be the tree the
// standard gives, which is the tree the browser builds. Where gumbo
// follows an older edition, the check must refuse.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <dirent.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/corpus.h"
#include "tools/dashboard/template.h"

namespace qm::tools::dashboard::template_html5lib_test {
namespace {

struct TreeCase {
  std::string file, data, document;
  bool skipped = false;  // a fragment, or parsed without scripts
};

std::vector<TreeCase> read_cases(const std::string& file, const std::string& text) {
  std::vector<TreeCase> cases;
  std::istringstream in(text);
  std::string line, section;
  auto trim_last_newline = [](std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
  };
  auto trim_newlines = [](std::string& s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
  };
  while (std::getline(in, line)) {
    if (line == "#data") {
      if (!cases.empty()) trim_newlines(cases.back().document);
      cases.push_back({file, {}, {}});
      section = "data";
      continue;
    }
    if (cases.empty()) continue;
    if (!line.empty() && line[0] == '#' && (section != "data" || line == "#errors")) {
      if (section == "data") trim_last_newline(cases.back().data);
      section = line.substr(1);
      if (section == "document-fragment" || section == "script-off") cases.back().skipped = true;
      continue;
    }
    if (section == "data") cases.back().data += line + "\n";
    if (section == "document") cases.back().document += line + "\n";
  }
  if (!cases.empty()) trim_newlines(cases.back().document);
  return cases;
}

// gumbo's tree in the corpus's notation.
class Notation {
 public:
  std::string document(const GumboNode& root) {
    out_.clear();
    children(root.v.document.children, 0);
    if (!out_.empty()) out_.pop_back();
    return out_;
  }

 private:
  void line(size_t depth, const std::string& text) {
    out_ += "| " + std::string(depth * 2, ' ') + text + "\n";
  }

  void children(const GumboVector& nodes, size_t depth) {
    std::string text;
    bool in_text = false;
    auto flush = [&] {
      if (in_text) line(depth, "\"" + text + "\"");
      text.clear();
      in_text = false;
    };
    for (unsigned i = 0; i < nodes.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(nodes.data[i]);
      if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
          node->type == GUMBO_NODE_CDATA) {
        text += node->v.text.text;
        in_text = true;
        continue;
      }
      flush();
      if (node->type == GUMBO_NODE_COMMENT) {
        line(depth, "<!-- " + std::string(node->v.text.text) + " -->");
      } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        element(*node, depth);
      }
    }
    flush();
  }

  static std::string tag_name(const GumboElement& e) {
    if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
      GumboStringPiece piece = e.original_tag;
      if (piece.length > 0) gumbo_tag_from_original_text(&piece);
      std::string raw(piece.data == nullptr ? "" : std::string(piece.data, piece.length));
      for (char& c : raw) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
      if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
      return raw;
    }
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    if (piece.length == 0) return "";
    gumbo_tag_from_original_text(&piece);
    std::string raw(piece.data, piece.length);
    for (char& c : raw) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return raw;
  }

  void element(const GumboNode& node, size_t depth) {
    const GumboElement& e = node.v.element;
    const char* prefix = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? "svg "
                         : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? "math "
                                                                     : "";
    line(depth, "<" + std::string(prefix) + tag_name(e) + ">");
    std::vector<std::string> attributes;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string name = a->name;
      if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) name = "xlink " + name;
      if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) name = "xml " + name;
      if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS) name = "xmlns " + name;
      attributes.push_back(name + "=\"" + a->value + "\"");
    }
    std::sort(attributes.begin(), attributes.end());
    for (const auto& a : attributes) line(depth + 1, a);
    if (node.type == GUMBO_NODE_TEMPLATE) {
      line(depth + 1, "content");
      children(e.children, depth + 2);
    } else {
      children(e.children, depth + 1);
    }
  }

  std::string out_;
};

// The data placeholder as the corpus writes it below the head.
constexpr std::string_view kPlaceholder =
    "| <html>\n|   <head>\n|     <script>\n|       data-quenmoor-data=\"\"\n|       "
    "type=\"application/json\"\n|   <body>";
constexpr std::string_view kData =
    R"(<script type="application/json" data-quenmoor-data></script>)";

// Data that the parser reads the same way after a template's head as at the
// start of a document: its first token is text or a start tag that opens
// the body (no white space, comment, doctype or head content before it),
// and its standard tree has an empty head and nothing outside <html>. The
// standard tree of the template is then the case's with the placeholder in
// the head.
std::optional<std::string> template_tree(const TreeCase& c) {
  if (c.data.empty()) return std::nullopt;
  const char first = c.data[0];
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r' || first == '\f')
    return std::nullopt;
  if (c.data[0] == '<') {
    if (c.data.size() < 2 || !std::isalpha(static_cast<unsigned char>(c.data[1])))
      return std::nullopt;
    size_t end = 1;
    while (end < c.data.size() && std::isalnum(static_cast<unsigned char>(c.data[end]))) ++end;
    std::string name = c.data.substr(1, end - 1);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::set<std::string> kHeadOrDocument = {
        "html",     "head",  "body",     "frameset", "base",     "basefont",
        "bgsound",  "link",  "meta",     "noframes", "script",   "style",
        "template", "title", "noscript", "frame",    "plaintext"};
    if (kHeadOrDocument.count(name) > 0) return std::nullopt;
  }
  const std::string_view start = "| <html>\n|   <head>\n|   <body>";
  if (c.document.rfind(start, 0) != 0) return std::nullopt;
  const std::string rest = c.document.substr(start.size());
  // Nothing after the body at the top level or the html element's level.
  std::istringstream in(rest);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| <", 0) == 0 || line.rfind("| \"", 0) == 0) return std::nullopt;
    if (line.rfind("|   <", 0) == 0 || line.rfind("|   \"", 0) == 0) return std::nullopt;
  }
  return std::string(kPlaceholder) + rest;
}

std::string gumbo_tree(const std::string& text) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
  std::string tree = Notation().document(*output->document);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return tree;
}

TEST(DashboardTemplateHtml5lib, WhatTheCheckAcceptsIsTheStandardTree) {
  const std::string dir = qm::testing::corpus_path("html5lib/tree-construction");
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".dat") files.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u) << dir;
  size_t made = 0, accepted = 0, differing = 0;
  for (const std::string& file : files) {
    auto text = qm::testing::read_corpus("html5lib/tree-construction/" + file);
    if (!text.ok()) {
      ADD_FAILURE() << text.error();
      continue;
    }
    for (const TreeCase& c : read_cases(file, *text)) {
      if (c.skipped) continue;
      const auto expected = template_tree(c);
      if (!expected) continue;
      ++made;
      const std::string templ = "<head>" + std::string(kData) + "</head>" + c.data;
      const std::string built = gumbo_tree(templ);
      if (built != *expected) ++differing;
      if (!check_dashboard_template(templ).ok()) continue;
      ++accepted;
      EXPECT_EQ(built, *expected) << file << ": the check accepts a template whose tree is not "
                                  << "the standard's:\n"
                                  << templ;
    }
  }
  // Without templates made, accepted and read differently, the check above
  // says nothing.
  EXPECT_GT(made, 500u);
  EXPECT_GT(accepted, 100u);
  EXPECT_GT(differing, 0u);
}

}  // namespace
}  // namespace qm::tools::dashboard::template_html5lib_test
