/*
 * Exercises the page tree in two ways: built by hand with the calls a tree builder makes, and
 * filled by parse_page_tree from whole pages. Nodes are known by index, and hand-built trees hang
 * below node 0. An element is made detached and takes its place through a later append or insert,
 * which is also where the depth guard acts. The tests cover text merging, moves, attribute
 * merging, the lifetime of views, the depth limit and the faults raised for broken preconditions.
 */
#include "tools/html_page_tree.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm::tools {
namespace {

// The new HTML element has no attributes and no parent yet; the caller has to place it.
size_t element(PageTree& tree, const char* name, bool is_template = false) {
  return tree.make_element(ElementName{NodeNamespace::html, name, {}}, {}, is_template, false);
}

std::string_view text_of(const PageTree& tree, size_t node) {
  EXPECT_EQ(tree.kind(node), NodeKind::text);
  return tree.text(node);
}

using Children = std::vector<size_t>;

TEST(PageTree, AdjacentTextsMerge) {
  PageTree tree;
  const size_t body = element(tree, "body");
  tree.append_child(0, body);
  tree.append_child(body, std::string("a"));
  tree.append_child(body, std::string("b"));
  ASSERT_EQ(tree.children(body).size(), 1u);
  EXPECT_EQ(text_of(tree, tree.children(body)[0]), "ab");
  const size_t span = element(tree, "span");
  tree.append_child(body, span);
  tree.append_child(body, std::string("c"));
  // The span now stands between the texts, so "c" cannot join "ab" and becomes a third child.
  EXPECT_EQ(tree.children(body).size(), 3u);
}

TEST(PageTree, InsertBeforeExtendsThePrecedingText) {
  PageTree tree;
  const size_t body = element(tree, "body");
  tree.append_child(0, body);
  tree.append_child(body, std::string("a"));
  const size_t span = element(tree, "span");
  tree.append_child(body, span);
  // The sibling in front of span is the text "a", so "b" is added to it and the child count stays
  // at two.
  tree.insert_before(span, std::string("b"));
  ASSERT_EQ(tree.children(body).size(), 2u);
  EXPECT_EQ(text_of(tree, tree.children(body)[0]), "ab");
  // Before the first child a new node is made.
  const size_t first = tree.children(body)[0];
  tree.insert_before(first, std::string("z"));
  ASSERT_EQ(tree.children(body).size(), 3u);
  // The new text is not merged into the text that follows it: "z" and "ab" stay separate nodes.
  EXPECT_EQ(text_of(tree, tree.children(body)[0]), "z");
}

TEST(PageTree, AppendingMovesANodeFromItsOldParent) {
  PageTree tree;
  const size_t a = element(tree, "div"), b = element(tree, "div"), c = element(tree, "span");
  tree.append_child(0, a);
  tree.append_child(0, b);
  tree.append_child(a, c);
  // A node has one parent at a time, so appending c to b must first take it out of a.
  tree.append_child(b, c);
  EXPECT_TRUE(tree.children(a).empty());
  EXPECT_EQ(tree.children(b), Children{c});
  EXPECT_EQ(tree.parent(c), b);
  // Inserting before a sibling of the same parent finds it again after
  // the detach.
  const size_t d = element(tree, "i");
  tree.append_child(b, d);
  tree.insert_before(d, c);
  EXPECT_EQ(tree.children(b), (Children{c, d}));
  // Children move from the first argument to the second and keep their order.
  tree.move_children(b, a);
  EXPECT_TRUE(tree.children(b).empty());
  EXPECT_EQ(tree.children(a), (Children{c, d}));
  tree.detach(a);
  EXPECT_FALSE(tree.parent(a));
  EXPECT_EQ(tree.children(0), Children{b});
  // Not attached: appended to the previous element instead.
  tree.insert_before_or_append(a, b, std::string("t"));
  // The earlier move emptied b, so its one child is the text that could not go before the detached
  // a.
  EXPECT_EQ(tree.children(b).size(), 1u);
}

TEST(PageTree, MissingAttributesOnly) {
  PageTree tree;
  const AttributeView lang_en[] = {{std::nullopt, "", "lang", "en"}};
  const size_t html =
      tree.make_element(ElementName{NodeNamespace::html, "html", {}}, lang_en, false, false);
  const AttributeView xlink_href[] = {{"xlink", "http://www.w3.org/1999/xlink", "href", "#a"}};
  const size_t use =
      tree.make_element(ElementName{NodeNamespace::svg, "use", {}}, xlink_href, false, false);
  // The first element's attributes are no longer the last ones stored.
  const AttributeView more[] = {{std::nullopt, "", "lang", "fr"},
                                {std::nullopt, "", "dir", "ltr"},
                                {std::nullopt, "", "href", "#b"}};
  tree.add_missing_attributes(html, more);
  const auto attributes = tree.attributes(html);
  ASSERT_EQ(attributes.size(), 3u);
  // The value already present wins: lang stays "en" although "fr" was offered, and the two new
  // names follow it in the order given.
  EXPECT_EQ(attributes[0].value, "en");
  EXPECT_EQ(attributes[1].local, "dir");
  EXPECT_EQ(attributes[2].local, "href");
  // A name is prefix, namespace and local name together.
  tree.add_missing_attributes(use, more);
  const auto on_use = tree.attributes(use);
  // The xlink href does not count as the plain href, so all three offered attributes are added to
  // the one already there.
  ASSERT_EQ(on_use.size(), 4u);
  EXPECT_EQ(on_use[0].value, "#a");
  EXPECT_EQ(on_use[3].value, "#b");
  EXPECT_FALSE(on_use[3].prefix);
  // On a node that is no element, nothing happens.
  const size_t other = tree.new_node(OtherData{});
  tree.add_missing_attributes(other, more);
  EXPECT_TRUE(tree.attributes(other).empty());
}

TEST(PageTree, ViewsOutliveTheGrowthOfTheTree) {
  PageTree tree;
  const std::string long_text(100'000, 'x');
  const size_t body =
      tree.make_element(ElementName{NodeNamespace::html, "body", {}}, {}, false, false);
  tree.append_child(0, body);
  // This view is taken before the tree grows by about five megabytes of text. It stays valid only
  // if growth never moves names already stored.
  const std::string_view name = tree.element_name(body).local;
  for (int i = 0; i < 50; ++i) {
    const size_t p = tree.make_element(ElementName{NodeNamespace::html, "p", {}}, {}, false, false);
    tree.append_child(body, p);
    tree.append_child(p, std::string_view(long_text));
    tree.append_child(p, std::string_view("!"));
    // The "!" is merged into the long text, so the first child holds 100,001 bytes.
    ASSERT_EQ(tree.text(tree.children(p)[0]).size(), long_text.size() + 1);
  }
  EXPECT_EQ(name, "body");
  EXPECT_EQ(tree.children(body).size(), 50u);
}

TEST(PageTree, HeldTextsAreViewsAndAMergeCopiesThem) {
  auto held = std::make_shared<std::string>("ab cd title");
  const std::string_view source(*held);
  PageTree tree;
  // The tree shares ownership of the string from here on, which lets the held views below point
  // straight into it.
  tree.hold(held);
  const AttributeView title{std::nullopt, "", source.substr(6, 5), source.substr(0, 2)};
  const size_t body = tree.make_element(ElementName{NodeNamespace::html, source.substr(3, 2), {}},
                                        std::span(&title, 1), false, false, TextStorage::held);
  tree.append_child(0, body);
  // Comparing addresses, not contents, shows that the name was not copied.
  EXPECT_EQ(tree.element_name(body).local.data(), source.data() + 3);
  EXPECT_EQ(tree.attributes(body)[0].value.data(), source.data());
  tree.append_child(body, source.substr(0, 2), TextStorage::held);
  const size_t text = tree.children(body)[0];
  EXPECT_EQ(tree.text(text).data(), source.data());
  // "ab" and "cd" are separated by a space in the source, so no single view can cover "abcd". The
  // merge needs a buffer of its own and must leave the held string unchanged.
  tree.append_child(body, source.substr(3, 2), TextStorage::held);
  EXPECT_EQ(tree.text(text), "abcd");
  EXPECT_EQ(*held, "ab cd title");
  held.reset();  // the tree still holds it
  EXPECT_EQ(tree.attributes(body)[0].local, "title");
}

// Children of node 0 have depth 1, so a chain of 256 elements is still within the limit and the
// 257th sets too_deep.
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
    // Just the innermost element is a template, at depth 255. Its contents node counts as depth
    // 256, which puts the p at 257.
    const size_t e = element(tree, d == 255 ? "template" : "div", d == 255);
    tree.append_child(parent, e);
    parent = e;
  }
  const size_t contents = tree.template_contents(parent);
  EXPECT_EQ(tree.host(contents), parent);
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
  // A text node counts as a level too: below 256 nested elements it lies at depth 257.
  tree.append_child(parent, std::string("deep"));
  EXPECT_TRUE(tree.too_deep());
}

// The sentence a fault of the tree builder raises, or "" when none.
template <class F>
std::string fault_of(F&& operation) {
  try {
    // Exceptions other than logic_error are not caught here and fail the test by themselves.
    operation();
  } catch (const std::logic_error& fault) {
    return fault.what();
  }
  return "";
}

TEST(PageTree, BrokenPreconditionsAreFaults) {
  PageTree tree;
  // The text and the div are never attached, which the "attached nodes" case relies on; placed
  // does have a parent.
  const size_t text = tree.new_node(TextData{"x"});
  const size_t div = element(tree, "div");
  const size_t placed = element(tree, "p");
  tree.append_child(0, placed);
  struct Case {
    std::function<void()> operation;
    const char* sentence;
  } cases[] = {
      {[&] { tree.element_name(text); }, "the tree builder only asks for element names"},
      {[&] { tree.template_contents(div); },
       "the tree builder only asks templates for their contents"},
      {[&] { tree.template_contents(text); },
       "the tree builder only asks templates for their contents"},
      {[&] { tree.insert_before(div, std::string("x")); },
       "the tree builder only inserts before attached nodes"},
      // Placing a node before itself detaches the sibling from its parent.
      {[&] { tree.insert_before(placed, placed); }, "a node is among its parent's children"},
  };
  // An operation that raises nothing yields "", which equals none of the sentences, so a missing
  // fault fails as well.
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.operation), c.sentence);
}

TEST(ParsePageTree, CommentsAreOtherNodesAndTemplatesHostTheirContents) {
  const PageTree tree = parse_page_tree("<!doctype html><!-- c --><template><p>x</p></template>");
  size_t others = 0, hosted = 0;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree.kind(i) == NodeKind::other) ++others;
    // A host is set on the node that holds a template's contents. The p is a child of that node,
    // not of the template element.
    if (tree.host(i)) {
      ++hosted;
      ASSERT_EQ(tree.children(i).size(), 1u);
      EXPECT_EQ(tree.element_name(tree.children(i)[0]).local, "p");
    }
  }
  EXPECT_EQ(others, 2u);
  EXPECT_EQ(hosted, 1u);
  EXPECT_FALSE(tree.too_deep());
}

TEST(ParsePageTree, ForeignNamesAndAttributes) {
  const PageTree tree = parse_page_tree(
      "<svg><animateMotion xlink:href='#a' fill='red'/></svg><math><mi>x</mi></math>");
  // The checks sit inside the loop, so these flags make the test fail when an expected element
  // does not turn up at all.
  bool seen_motion = false, seen_math = false;
  for (size_t i = 0; i < tree.size(); ++i) {
    if (tree.kind(i) != NodeKind::element) continue;
    const ElementName name = tree.element_name(i);
    // The tree gives the local name in lower case although the page writes animateMotion.
    if (name.local == "animatemotion") {
      seen_motion = true;
      EXPECT_EQ(name.space, NodeNamespace::svg);
      const auto attributes = tree.attributes(i);
      ASSERT_EQ(attributes.size(), 2u);
      EXPECT_EQ(attributes[0].prefix, "xlink");
      EXPECT_EQ(attributes[0].local, "href");
    }
    if (name.local == "mi") seen_math = name.space == NodeNamespace::mathml;
  }
  EXPECT_TRUE(seen_motion);
  EXPECT_TRUE(seen_math);
}

// Runs `body` on a thread of its own with a stack of `bytes`, far less
// than a recursion once per level of a deep page needs.
void on_small_stack(size_t bytes, void (*body)()) {
  // The asserts return from this helper alone, not from the test that called it.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* run) -> void* {
                  // A thread function takes one untyped pointer, so the function's address travels
                  // through it. That is why the body must be a plain function or a lambda without
                  // captures.
                  reinterpret_cast<void (*)()>(run)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  pthread_attr_destroy(&attributes);
  // Joining before the return makes the body's expectations count towards the calling test.
  pthread_join(thread, nullptr);
}

TEST(ParsePageTree, ADeepPageStopsTheCopyWithoutExhaustingTheStack) {
  // gumbo's tree of this page is 5,000 deep; neither the copy nor freeing
  // gumbo's tree may take a stack frame per level.
  on_small_stack(128 * 1024, [] {
    std::string page;
    // The divs are never closed, so each one nests inside the one before it.
    for (int i = 0; i < 5000; ++i) page += "<div>";
    const PageTree tree = parse_page_tree(page);
    EXPECT_TRUE(tree.too_deep());
    // Far fewer nodes than the page's 5,000 divs show that the copy stops soon after the depth
    // limit is passed and does not merely flag it.
    EXPECT_LT(tree.size(), 400u);
  });
}

}  // namespace
}  // namespace qm::tools
