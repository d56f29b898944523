#include "tools/html_page_tree.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm::tools {
namespace {

size_t element(PageTree& tree, const char* name, bool is_template = false) {
  return tree.make_element(ElementName{NodeNamespace::html, name, {}}, {}, is_template, false);
}

const std::string& text_of(const PageTree& tree, size_t node) {
  return std::get<TextData>(tree.node(node).data).text;
}

TEST(PageTree, AdjacentTextsMerge) {
  PageTree tree;
  const size_t body = element(tree, "body");
  tree.append_child(0, body);
  tree.append_child(body, std::string("a"));
  tree.append_child(body, std::string("b"));
  ASSERT_EQ(tree.node(body).children.size(), 1u);
  EXPECT_EQ(text_of(tree, tree.node(body).children[0]), "ab");
  const size_t span = element(tree, "span");
  tree.append_child(body, span);
  tree.append_child(body, std::string("c"));
  EXPECT_EQ(tree.node(body).children.size(), 3u);
}

TEST(PageTree, InsertBeforeExtendsThePrecedingText) {
  PageTree tree;
  const size_t body = element(tree, "body");
  tree.append_child(0, body);
  tree.append_child(body, std::string("a"));
  const size_t span = element(tree, "span");
  tree.append_child(body, span);
  tree.insert_before(span, std::string("b"));
  ASSERT_EQ(tree.node(body).children.size(), 2u);
  EXPECT_EQ(text_of(tree, tree.node(body).children[0]), "ab");
  // Before the first child a new node is made.
  const size_t first = tree.node(body).children[0];
  tree.insert_before(first, std::string("z"));
  ASSERT_EQ(tree.node(body).children.size(), 3u);
  EXPECT_EQ(text_of(tree, tree.node(body).children[0]), "z");
}

TEST(PageTree, AppendingMovesANodeFromItsOldParent) {
  PageTree tree;
  const size_t a = element(tree, "div"), b = element(tree, "div"), c = element(tree, "span");
  tree.append_child(0, a);
  tree.append_child(0, b);
  tree.append_child(a, c);
  tree.append_child(b, c);
  EXPECT_TRUE(tree.node(a).children.empty());
  EXPECT_EQ(tree.node(b).children, std::vector<size_t>{c});
  EXPECT_EQ(tree.node(c).parent, b);
  // Inserting before a sibling of the same parent finds it again after
  // the detach.
  const size_t d = element(tree, "i");
  tree.append_child(b, d);
  tree.insert_before(d, c);
  EXPECT_EQ(tree.node(b).children, (std::vector<size_t>{c, d}));
  tree.move_children(b, a);
  EXPECT_TRUE(tree.node(b).children.empty());
  EXPECT_EQ(tree.node(a).children, (std::vector<size_t>{c, d}));
  tree.detach(a);
  EXPECT_FALSE(tree.node(a).parent);
  EXPECT_EQ(tree.node(0).children, std::vector<size_t>{b});
  // Not attached: appended to the previous element instead.
  tree.insert_before_or_append(a, b, std::string("t"));
  EXPECT_EQ(tree.node(b).children.size(), 1u);
}

TEST(PageTree, MissingAttributesOnly) {
  PageTree tree;
  const size_t html = tree.make_element(ElementName{NodeNamespace::html, "html", {}},
                                        {{{std::nullopt, "", "lang"}, "en"}}, false, false);
  tree.add_missing_attributes(
      html, {{{std::nullopt, "", "lang"}, "fr"}, {{std::nullopt, "", "dir"}, "ltr"}});
  const auto& attributes = std::get<ElementData>(tree.node(html).data).attributes;
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(attributes[0].value, "en");
  EXPECT_EQ(attributes[1].name.local, "dir");
  // On a node that is no element, nothing happens.
  const size_t other = tree.new_node(OtherData{});
  tree.add_missing_attributes(other, {{{std::nullopt, "", "x"}, "y"}});
}

TEST(PageTree, DepthGuardAt256And257) {
  for (size_t depth : {256u, 257u}) {
    PageTree tree;
    size_t parent = 0;
    for (size_t d = 1; d <= depth; ++d) {
      const size_t e = element(tree, "div");
      tree.append_child(parent, e);
      parent = e;
    }
    EXPECT_EQ(tree.too_deep(), depth == 257) << depth;
  }
}

TEST(PageTree, TemplateContentsCountBelowTheTemplate) {
  PageTree tree;
  size_t parent = 0;
  for (size_t d = 1; d <= 255; ++d) {
    const size_t e = element(tree, d == 255 ? "template" : "div", d == 255);
    tree.append_child(parent, e);
    parent = e;
  }
  const size_t contents = tree.template_contents(parent);
  EXPECT_EQ(std::get<DocumentData>(tree.node(contents).data).host, parent);
  tree.append_child(contents, element(tree, "p"));  // depth 257
  EXPECT_TRUE(tree.too_deep());
}

TEST(PageTree, ATextThatMergesRunsNoGuardButANewOneDoes) {
  PageTree tree;
  size_t parent = 0;
  for (size_t d = 1; d <= 256; ++d) {
    const size_t e = element(tree, "div");
    tree.append_child(parent, e);
    parent = e;
  }
  EXPECT_FALSE(tree.too_deep());
  tree.append_child(parent, std::string("deep"));
  EXPECT_TRUE(tree.too_deep());
}

TEST(PageTree, BrokenPreconditionsAreFaults) {
  PageTree tree;
  const size_t text = tree.new_node(TextData{"x"});
  const size_t div = element(tree, "div");
  EXPECT_THROW(tree.element_name(text), std::logic_error);
  EXPECT_THROW(tree.template_contents(div), std::logic_error);
  EXPECT_THROW(tree.insert_before(div, std::string("x")), std::logic_error);
}

TEST(ParsePageTree, CommentsAreOtherNodesAndTemplatesHostTheirContents) {
  const PageTree tree = parse_page_tree("<!doctype html><!-- c --><template><p>x</p></template>");
  size_t others = 0, hosted = 0;
  for (const auto& node : tree.nodes()) {
    if (std::holds_alternative<OtherData>(node.data)) ++others;
    if (const auto* d = std::get_if<DocumentData>(&node.data); d && d->host) {
      ++hosted;
      ASSERT_EQ(node.children.size(), 1u);
      EXPECT_EQ(tree.element_name(node.children[0]).local, "p");
    }
  }
  EXPECT_EQ(others, 2u);
  EXPECT_EQ(hosted, 1u);
  EXPECT_FALSE(tree.too_deep());
}

TEST(ParsePageTree, ForeignNamesAndAttributes) {
  const PageTree tree = parse_page_tree(
      "<svg><animateMotion xlink:href='#a' fill='red'/></svg><math><mi>x</mi></math>");
  bool seen_motion = false, seen_math = false;
  for (const auto& node : tree.nodes()) {
    const auto* e = std::get_if<ElementData>(&node.data);
    if (e == nullptr) continue;
    if (e->name.local == "animatemotion") {
      seen_motion = true;
      EXPECT_EQ(e->name.space, NodeNamespace::svg);
      ASSERT_EQ(e->attributes.size(), 2u);
      EXPECT_EQ(e->attributes[0].name.prefix, "xlink");
      EXPECT_EQ(e->attributes[0].name.local, "href");
    }
    if (e->name.local == "mi") seen_math = e->name.space == NodeNamespace::mathml;
  }
  EXPECT_TRUE(seen_motion);
  EXPECT_TRUE(seen_math);
}

TEST(ParsePageTree, ADeepPageStopsTheCopyWithoutExhaustingTheStack) {
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "<div>";
  const PageTree tree = parse_page_tree(page);
  EXPECT_TRUE(tree.too_deep());
  EXPECT_LT(tree.nodes().size(), 400u);
}

}  // namespace
}  // namespace qm::tools
