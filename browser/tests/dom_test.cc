/*
 * Builds DomIndex from JSON replies and checks both the flat node list it lays out and its answers
 * about presses, keys, labels and forms. Small builder functions make nodes, shop_page() joins
 * them into one page, and reply_of() wraps that page in the text DomIndex::build reads. The
 * fixture DomIndexRules indexes the page afresh for each test and turns backend ids into list
 * positions. The other tests build their index themselves, among them ones for malformed members,
 * repeated ids, members in an unusual order and very large pages.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "browser/dom.h"

namespace qm::browser::dom_test {
namespace {

using Key = DomIndex::Key;
using Kind = Activation::Kind;

// Nodes in the browser's own shape: the backend id is the given number and
// the node id that plus 1000; the attributes follow the children, as the
// browser writes them.
Json element(int64_t id, const std::string& name, std::vector<std::string> attributes = {},
             std::vector<Json> children = {}) {
  std::string upper = name;
  // toupper is only defined for values of unsigned char and EOF, so a char that may be negative is
  // cast first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json node = {{"nodeId", id + 1000},
               {"backendNodeId", id},
               {"nodeType", 1},
               {"nodeName", upper},
               {"localName", name},
               {"nodeValue", ""},
               {"childNodeCount", children.size()}};
  node["children"] = children;
  // Names and values alternate in one flat list, so {"type", "text"} is a single attribute and
  // callers pass an even number of strings.
  node["attributes"] = attributes;
  return node;
}
Json text(int64_t id, const std::string& value = "x") {
  return {{"nodeId", id + 1000}, {"backendNodeId", id}, {"nodeType", 3},
          {"nodeName", "#text"}, {"localName", ""},     {"nodeValue", value}};
}
// The two addresses differ on purpose: relative links and actions resolve against base, while a
// form without an action falls back to url. Passing the same value for both would hide a mix-up
// between them.
Json document(int64_t id, const std::string& url, const std::string& base,
              std::vector<Json> children) {
  return {{"nodeId", id + 1000},
          {"backendNodeId", id},
          {"nodeType", 9},
          {"nodeName", "#document"},
          {"localName", ""},
          {"nodeValue", ""},
          {"childNodeCount", children.size()},
          {"children", children},
          {"documentURL", url},
          {"baseURL", base}};
}
Json with_shadow(Json host, std::vector<Json> roots) {
  host["shadowRoots"] = std::move(roots);
  return host;
}
// Node type 11 is what makes the index open a new tree scope here, so ids inside the fragment are
// kept apart from those of the host's tree.
Json fragment(int64_t id, std::vector<Json> children) {
  return {{"nodeId", id + 1000}, {"backendNodeId", id},
          {"nodeType", 11},      {"nodeName", "#document-fragment"},
          {"localName", ""},     {"shadowRootType", "open"},
          {"children", children}};
}
std::string reply_of(const Json& root) { return to_json_text(Json{{"root", root}}); }

// A shop page with forms, labels, a custom element with a shadow root and a
// frame of another site. Backend ids name the nodes in the cases below.
Json shop_page() {
  // The empty child list that element() writes is removed, so the frame's page hangs from
  // contentDocument alone.
  Json frame = element(90, "iframe", {"src", "https://other.test/f/inner"});
  frame.erase("children");
  frame["contentDocument"] =
      document(91, "https://other.test/f/inner", "https://other.test/f/",
               {element(92, "html", {},
                        {element(93, "body", {},
                                 {element(94, "a", {"href", "x"}, {text(95)}),
                                  element(96, "p", {}, {text(97)})})})});
  // Several nodes exist for one edge case each. Input 15 names "q", which is an input and not a
  // form, so it has no owner. Button 34 stands outside every form but joins form 10 through its
  // form attribute. Values such as "Submit ", "POST " and " HIDDEN" carry spaces and capitals to
  // show that keywords are compared trimmed and without regard to case. The id "inner" appears
  // twice, once in the page and once in a shadow root.
  const Json body = element(
      3, "body", {},
      {element(10, "form", {"action", "/search?x=1", "method", "get", "id", "f"},
               {element(11, "input", {"type", "text", "id", "q"}),
                element(12, "button", {}, {element(13, "span", {}, {text(14)})}),
                element(15, "input", {"form", "q"}),
                element(16, "button", {"type", "Submit "}, {element(17, "a", {}, {text(18)})})}),
       element(20, "form", {"method", "POST ", "action", " post.php "},
               {element(21, "input", {"type", "text"}), element(22, "input", {"type", "submit"})}),
       element(25, "form", {"method", "dialog"}, {element(26, "button")}),
       element(27, "form", {"method", "put", "action", "/put?a=b#h"}, {element(28, "button")}),
       element(29, "form", {}, {element(30, "button"), element(31, "input", {})}),
       element(32, "form", {}, {element(33, "input", {"type", "search"})}),
       element(34, "button",
               {"type", "submit", "form", "f", "formaction", "/other", "formmethod", "post"}),
       element(40, "label", {"for", "cb"}, {text(41)}),
       element(42, "input", {"type", "checkbox", "id", "cb"}),
       element(43, "label", {}, {text(44), element(45, "input", {"type", "checkbox"})}),
       element(46, "label", {"for", "h"}, {text(47)}),
       element(48, "input", {"type", " HIDDEN", "id", "h"}),
       element(49, "label", {"for", "missing"}, {text(50)}),
       element(51, "label", {}, {text(52)}),
       element(60, "a", {"href", "../b?z=1#f"}, {element(61, "span", {}, {text(62)})}),
       element(63, "area", {"xlink:href", "/map"}),
       element(70, "input", {"type", "text"}),
       with_shadow(element(80, "my-widget", {}, {element(84, "span", {"id", "inner"})}),
                   {fragment(81, {element(82, "button", {"id", "inner"}, {text(83)})})}),
       element(85, "label", {},
               {text(89),
                with_shadow(element(86, "my-field"), {fragment(87, {element(88, "input", {})})})}),
       frame});
  return document(1, "https://shop.test/a/page?q=1#top", "https://shop.test/a/",
                  {element(2, "html", {}, {body})});
}

// Tests name nodes by backend id, and at() gives the position in nodes(). An id the index lacks
// becomes SIZE_MAX, which is no valid position, so it must not be used to subscript nodes().
struct DomIndexRules : ::testing::Test {
  DomIndex index = DomIndex::build(reply_of(shop_page()));
  size_t at(int64_t backend) { return index.index_of_backend(backend).value_or(SIZE_MAX); }
};

TEST_F(DomIndexRules, DocumentOrderPutsChildrenThenShadowRootsThenTheFramesDocument) {
  EXPECT_LT(at(84), at(81));  // the host's own child before its shadow root's content
  EXPECT_LT(at(81), at(82));
  // The host lists its shadow root by position, and the root points back to the host as its
  // parent. Climbing parents can therefore leave a shadow root, and in the same way a frame's
  // document.
  EXPECT_EQ(index.nodes()[at(80)].shadow_roots, std::vector<size_t>{at(81)});
  EXPECT_EQ(index.nodes()[at(81)].parent, at(80));
  EXPECT_EQ(index.nodes()[at(91)].parent, at(90));
  // A scope is named by the position of the node that opens it. A shadow root and a frame's
  // document are each their own scope, and nodes below them carry that position; the main document
  // is position 0.
  EXPECT_EQ(index.nodes()[at(81)].scope, at(81));
  EXPECT_EQ(index.nodes()[at(82)].scope, at(81));
  EXPECT_EQ(index.nodes()[at(91)].scope, at(91));
  EXPECT_EQ(index.nodes()[at(94)].scope, at(91));
  EXPECT_EQ(index.nodes()[at(3)].scope, 0u);
  // element() adds 1000 to the backend id, so node id 1082 belongs to button 82.
  EXPECT_EQ(index.index_of_node_id(1082), at(82));
  EXPECT_EQ(index.nodes()[at(91)].base_url, "https://other.test/f/");
  EXPECT_FALSE(index.nodes()[at(3)].base_url.has_value());
  // An id is looked up in its own tree scope only, from its start.
  EXPECT_EQ(index.element_by_id(0, "inner"), at(84));
  // The same id gives button 82 here and span 84 in scope 0, since neither lookup sees into the
  // other's tree.
  EXPECT_EQ(index.element_by_id(at(81), "inner"), at(82));
  EXPECT_EQ(index.element_by_id(0, "Inner"), std::nullopt);
  // attribute() returns the value as written, with its space and capitals. Trimming and folding
  // belong to the rules that read it, such as is_labelable().
  EXPECT_EQ(index.attribute(at(48), "type"), " HIDDEN");
  EXPECT_EQ(index.attribute(at(48), "value"), std::nullopt);
}

// Asks whether a press meant for target still counts when the hit test reports hit. Both are
// backend ids here, not positions. A hit counts when climbing its parents reaches the target, or
// when it lies in a label that stands for the target.
TEST_F(DomIndexRules, ActivationTargetsOfPressesByTheHitTest) {
  struct Row {
    int64_t target;
    int64_t hit;
    bool counts;
    const char* why;
  };
  // For target 90 and hit 97 the climb runs 97, 96, 93, 92, 91, 90, crossing from the frame's
  // document to the frame element. Hit 89 fails for target 88 because label 85 looks for its
  // control among its own tree's descendants, and input 88 sits in the shadow root of 86. The
  // relation goes one way: a hit on button 12 does not count for its text 14.
  const Row rows[] = {
      {12, 12, true, "the button itself"},
      {12, 14, true, "the text inside a button"},
      {90, 97, true, "inside the frame's page"},
      {80, 83, true, "inside the custom element's shadow root"},
      {42, 41, true, "a label whose for names the checkbox"},
      {45, 44, true, "a wrapping label's first labelable descendant"},
      {48, 47, false, "a label naming a hidden input"},
      {42, 50, false, "a label naming an id nobody has"},
      {42, 52, false, "a wrapping label without a labelable descendant"},
      {88, 89, false, "a label outside a shadow root for a target inside it"},
      {12, 41, false, "a label for another element"},
      {14, 12, false, "a hit on the parent of the target"},
      {12, 999, false, "a hit node the index lacks"},
      {999, 12, false, "a target the index lacks"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(index.activation_target(row.target, row.hit), row.counts) << row.why;
}

// The pressed node may lie deep inside the link or button, so press_activation looks through its
// ancestors for the one that acts. An expected value of nullopt means the press starts no
// navigation.
TEST_F(DomIndexRules, WhatAPressStarts) {
  struct Row {
    int64_t pressed;
    std::optional<Activation> expected;
    const char* why;
  };
  // Text 14 leads to button 12, then to form 10 with action "/search?x=1". A GET submission
  // replaces the query, so the expected address drops "?x=1" and the last member is true;
  // "/put?a=b#h" likewise becomes "/put#h", keeping its fragment. A POST keeps the last member
  // false. Text 18 sits in a link without href, which is passed over in favour of the button
  // around it.
  const Row rows[] = {
      {62, Activation{Kind::link, "https://shop.test/b?z=1#f", false}, "inside a relative link"},
      {63, Activation{Kind::link, "https://shop.test/map", false}, "an area's xlink:href"},
      {14, Activation{Kind::form, "https://shop.test/search", true}, "a GET form's button"},
      {18, Activation{Kind::form, "https://shop.test/search", true}, "a link without href"},
      {22, Activation{Kind::form, "https://shop.test/a/post.php", false}, "POST in upper case"},
      {26, std::nullopt, "a dialog form"},
      {28, Activation{Kind::form, "https://shop.test/put#h", true}, "another method is a GET"},
      {30, Activation{Kind::form, "https://shop.test/a/page#top", true}, "no action"},
      {34, Activation{Kind::form, "https://shop.test/other", false}, "the button's own fields"},
      {95, Activation{Kind::link, "https://other.test/f/x", false}, "a link in the frame"},
      {97, std::nullopt, "the frame's page outside any link"},
      {44, std::nullopt, "a label"},
      {999, std::nullopt, "an unknown node"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(index.press_activation(row.pressed), row.expected) << row.why;
}

// Unlike press_activation, key_activation takes a list position, which is why the rows go through
// at().
TEST_F(DomIndexRules, WhatAKeyOnTheFocusedElementStarts) {
  struct Row {
    int64_t focused;
    Key key;
    std::optional<Activation> expected;
    const char* why;
  };
  const Activation search{Kind::form, "https://shop.test/search", true};
  // Enter in field 11 goes to its form's default button 12 and so ends at the same address as
  // Space on that button. Form 32 has no submit button and no action, so it falls back to the
  // document's address without the query: "/a/page?q=1#top" becomes "/a/page#top".
  const Row rows[] = {
      {11, Key::enter, search, "Enter in a field submits through the default button"},
      {21, Key::enter, Activation{Kind::form, "https://shop.test/a/post.php", false}, "POST"},
      {33, Key::enter, Activation{Kind::form, "https://shop.test/a/page#top", true},
       "a form without a submit button submits itself"},
      {70, Key::enter, std::nullopt, "a field outside any form"},
      {15, Key::enter, std::nullopt, "a form attribute naming no form"},
      {60, Key::enter, Activation{Kind::link, "https://shop.test/b?z=1#f", false}, "a link"},
      {60, Key::space, std::nullopt, "Space on a link"},
      {12, Key::space, search, "Space on a submit button"},
      {11, Key::space, std::nullopt, "Space in a field"},
      {3, Key::enter, std::nullopt, "anything else"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(index.key_activation(at(row.focused), row.key), row.expected) << row.why;
  // A position past the end of the list must give nullopt and not be read.
  EXPECT_EQ(index.key_activation(SIZE_MAX, Key::enter), std::nullopt);
}

TEST_F(DomIndexRules, FormOwnersDefaultButtonsAndKinds) {
  EXPECT_EQ(index.form_owner(at(11)), at(10));
  EXPECT_EQ(index.form_owner(at(34)), at(10));
  EXPECT_EQ(index.form_owner(at(15)), std::nullopt);
  EXPECT_EQ(index.form_owner(at(70)), std::nullopt);
  // Button 12 has no type attribute, which makes it a submit button, and it comes before 16 and 34
  // in document order, so it is the default one.
  EXPECT_EQ(index.default_button(at(10)), at(12));
  EXPECT_EQ(index.default_button(at(32)), std::nullopt);
  EXPECT_TRUE(index.is_submit_button(at(16)));
  EXPECT_TRUE(index.is_submit_button(at(22)));
  EXPECT_FALSE(index.is_submit_button(at(11)));
  EXPECT_TRUE(index.is_labelable(at(31)));  // an input without a type is a text field
  // This is what makes a label for a hidden input useless to activation_target, as the row with
  // target 48 shows.
  EXPECT_FALSE(index.is_labelable(at(48)));
  EXPECT_FALSE(index.is_labelable(at(40)));
  EXPECT_EQ(index.resolve_url(at(94), " y "), "https://other.test/f/y");
  EXPECT_EQ(index.resolve_url(at(3), "http://[bad"), std::nullopt);
}

TEST(DomIndexNavigation, AGetFormsAddressMatchesItsSubmissionWithAnyQuery) {
  const DomIndex index = DomIndex::build(reply_of(shop_page()));
  const auto submission = index.press_activation(14);
  ASSERT_TRUE(submission.has_value());
  // The submission's address has no query, yet one with "?q=shoes" matches, because the fields'
  // values only become known when the form is sent. The reason must still fit the method, so the
  // same address reported as a POST does not match.
  EXPECT_TRUE(navigation_reason_matches(*submission, "https://shop.test/search?q=shoes",
                                        "formSubmissionGet"));
  EXPECT_FALSE(navigation_reason_matches(*submission, "https://shop.test/search?q=shoes",
                                         "formSubmissionPost"));
}

// Members the browser or the page got wrong, and sizes no page reaches by
// accident.
TEST(DomIndexBuild, HostileRepliesGiveDefaults) {
  EXPECT_TRUE(DomIndex::build("").nodes().empty());
  EXPECT_TRUE(DomIndex::build("{\"root\":").nodes().empty());
  EXPECT_TRUE(DomIndex::build("{\"other\":{\"nodeType\":9}}").nodes().empty());
  EXPECT_TRUE(DomIndex::build("[{\"root\":{}}]").nodes().empty());
  // The explicit length 13 keeps the NUL and the "x" after the 11 characters of a valid reply.
  // Without it the string would end at the NUL and the text would be accepted.
  EXPECT_TRUE(DomIndex::build(std::string("{\"root\":{}}\0x", 13)).nodes().empty());
  // A root that is not an object still takes a position, filled with defaults; only a missing root
  // or broken text gives an empty list.
  EXPECT_EQ(DomIndex::build("{\"root\":5}").nodes().size(), 1u);

  // The root is position 0 and its children are 1 to 9, with one grandchild at 10. Entries that
  // are no objects keep their place as default nodes, and the nested array counts as one node,
  // whatever it holds.
  const DomIndex odd = DomIndex::build(
      R"({"root":{"nodeType":9,"backendNodeId":1,"children":[1,"x",null,[1,[2,{"nodeType":1}]],)"
      R"({"nodeType":1.0,"localName":"DIV","backendNodeId":9223372036854775808},)"
      R"({"nodeType":1,"localName":5,"backendNodeId":-4},)"
      R"({"nodeType":1,"localName":"SPAN","attributes":["id","a","class",5,7,"x","ID","b","tail"]},)"
      R"({"nodeType":1,"localName":"b","attributes":{"id":"x"},"children":{"nodeType":1}},)"
      R"({"children":[{"backendNodeId":3}],"children":[{"backendNodeId":4}],"nodeType":1})"
      R"(],"documentURL":5,"baseURL":"https://a.test/"}})");
  const auto& nodes = odd.nodes();
  ASSERT_EQ(nodes.size(), 11u);
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(nodes[i].node_type, 0);
    EXPECT_EQ(nodes[i].parent, 0u);
    EXPECT_TRUE(nodes[i].attributes.empty());
  }
  EXPECT_EQ(nodes[5].node_type, 0);  // not an integer
  EXPECT_EQ(nodes[5].local_name, "");
  // 9223372036854775808 is one more than the largest int64_t, so the id falls back to 0 and does
  // not wrap to a negative number.
  EXPECT_EQ(nodes[5].backend_node_id, 0);  // beyond the signed range
  EXPECT_EQ(nodes[6].local_name, "");
  EXPECT_EQ(nodes[6].backend_node_id, -4);
  EXPECT_EQ(nodes[7].local_name, "span");
  // Read in pairs: id is "a"; class has a number as its value and is dropped; the pair named 7 is
  // dropped; "ID" is lowercased and replaces the earlier id with "b"; "tail" has no partner and is
  // dropped.
  EXPECT_EQ(nodes[7].attributes, (std::vector<std::pair<std::string, std::string>>{{"id", "b"}}));
  EXPECT_TRUE(nodes[8].attributes.empty());
  EXPECT_EQ(nodes[9].node_type, 1);  // the later children win
  // Only the child from the second list remains, so the node with id 3 takes no position.
  EXPECT_EQ(nodes[10].backend_node_id, 4);
  EXPECT_EQ(nodes[10].parent, 9u);
  EXPECT_EQ(nodes[0].base_url, "https://a.test/");
  EXPECT_EQ(nodes[0].document_url, std::nullopt);
  // Position 7 is a span, which is no form and has nothing to submit.
  EXPECT_EQ(odd.form_submission(7, std::nullopt), std::nullopt);
  EXPECT_EQ(odd.press_activation(12345), std::nullopt);
}

// Both nodes stay in the list at positions 1 and 2; only the lookups by id choose the later one,
// which is why the press resolves to "/second".
TEST(DomIndexBuild, TheLaterOfTwoNodesWithOneIdWins) {
  const DomIndex index = DomIndex::build(reply_of(
      document(1, "https://a.test/", "https://a.test/",
               {element(7, "a", {"href", "/first"}), element(7, "a", {"href", "/second"})})));
  ASSERT_EQ(index.nodes().size(), 3u);
  EXPECT_EQ(index.index_of_backend(7), 2u);
  EXPECT_EQ(index.index_of_node_id(1007), 2u);
  EXPECT_EQ(index.press_activation(7), (Activation{Kind::link, "https://a.test/second", false}));
}

TEST(DomIndexBuild, IdsGivenOutOfOrderAreFoundAndTheOnesBetweenAreNot) {
  // Document order 0..5; the ids come in another order, one of them twice.
  const DomIndex index = DomIndex::build(reply_of(
      document(8, "https://a.test/", "https://a.test/",
               {element(5, "p"), text(3), element(9, "p"), element(3, "i"), element(-2, "b")})));
  ASSERT_EQ(index.nodes().size(), 6u);
  struct Case {
    int64_t backend;
    std::optional<size_t> at;
  };
  // Id 3 is held by positions 2 and 4, and the later one is found. The absent ids cover every
  // side: -3 is below the smallest, 10 is above the largest, and 0, 4 and 6 fall in gaps between
  // given ones.
  for (const auto& [backend, at] :
       {Case{8, 0}, Case{5, 1}, Case{3, 4}, Case{9, 3}, Case{-2, 5}, Case{-3, std::nullopt},
        Case{0, std::nullopt}, Case{4, std::nullopt}, Case{6, std::nullopt},
        Case{10, std::nullopt}}) {
    EXPECT_EQ(index.index_of_backend(backend), at) << backend;
    EXPECT_EQ(index.index_of_node_id(backend + 1000), at) << backend;
  }
}

TEST(DomIndexBuild, AScopeOpenedByAMemberReadAfterTheChildren) {
  // A fragment reached as a plain child, its type written after its children.
  const DomIndex index = DomIndex::build(
      R"({"root":{"nodeType":9,"children":[{"children":[{"nodeType":1,"localName":"i",)"
      R"("attributes":["id","x"]}],"nodeType":11}]}})");
  ASSERT_EQ(index.nodes().size(), 3u);
  // The element is read before its parent is known to be a fragment, so its scope has to be
  // settled after the whole parent has been read. A scope of 0 here would make the id visible from
  // the document.
  EXPECT_EQ(index.nodes()[2].scope, 1u);
  EXPECT_EQ(index.element_by_id(1, "x"), 2u);
  EXPECT_EQ(index.element_by_id(0, "x"), std::nullopt);
}

TEST(DomIndexBuild, ListsWrittenOutOfDocumentOrderAreLaidOutInIt) {
  const DomIndex index = DomIndex::build(
      R"({"root":{"nodeType":9,"children":[{"nodeType":1,"localName":"x-host","backendNodeId":2,)"
      R"("contentDocument":{"nodeType":9,"backendNodeId":5,"children":[{"backendNodeId":6}]},)"
      R"("shadowRoots":[{"nodeType":11,"backendNodeId":4}],)"
      R"("children":[{"nodeType":1,"localName":"i","backendNodeId":3}]}]}})");
  std::vector<int64_t> order;
  for (const auto& node : index.nodes()) order.push_back(node.backend_node_id);
  // The text writes the frame's document, the shadow root and then the children, but positions
  // follow children, shadow roots, document. The root gives no backend id and shows as 0. Parents,
  // scopes and the shadow_roots list must all use the final positions, as checked below.
  EXPECT_EQ(order, (std::vector<int64_t>{0, 2, 3, 4, 5, 6}));
  const auto& nodes = index.nodes();
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[2].parent, 1u);
  EXPECT_EQ(nodes[3].parent, 1u);
  EXPECT_EQ(nodes[4].parent, 1u);
  EXPECT_EQ(nodes[5].parent, 4u);
  EXPECT_EQ(nodes[1].shadow_roots, std::vector<size_t>{3});
  EXPECT_EQ(nodes[2].scope, 0u);
  EXPECT_EQ(nodes[3].scope, 3u);
  EXPECT_EQ(nodes[5].scope, 4u);
  EXPECT_EQ(index.index_of_backend(6), 5u);
}

TEST(DomIndexBuild, FiveThousandLevelsAndTwoHundredThousandNodes) {
  std::string deep = R"({"root":{"nodeType":9,"backendNodeId":1,"children":[)";
  for (int i = 0; i < 5000; ++i)
    deep += R"({"nodeType":1,"localName":"div","backendNodeId":)" + std::to_string(i + 2) +
            R"(,"children":[)";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  deep += "]}}";
  const DomIndex tall = DomIndex::build(deep);
  ASSERT_EQ(tall.nodes().size(), 5001u);
  EXPECT_EQ(tall.nodes().back().parent, 4999u);
  // The div with id 2 is at position 1 and the one with id 5001 at position 5000, so the climb
  // takes 4999 steps.
  EXPECT_TRUE(tall.activation_target(2, 5001));

  // Nodes without members, so that the reading of the text stays quick.
  std::string wide = R"({"root":{"nodeType":9,"backendNodeId":1,"children":[)";
  for (int i = 0; i < 200'000; ++i) wide += i == 0 ? "{}" : ",{}";
  wide += R"(,{"backendNodeId":2}]}})";
  const DomIndex flat = DomIndex::build(wide);
  ASSERT_EQ(flat.nodes().size(), 200'002u);
  EXPECT_EQ(flat.index_of_backend(2), 200'001u);
  // Every "{}" has the default backend id 0, and the last of them, at position 200000, is the one
  // found.
  EXPECT_EQ(flat.index_of_backend(0), 200'000u);
  EXPECT_EQ(flat.nodes()[200'000].parent, 0u);

  // Nesting that is no node costs nothing either.
  const DomIndex padded =
      DomIndex::build(R"({"root":{"nodeType":9,"x":)" + std::string(100'000, '[') +
                      std::string(100'000, ']') + "}}");
  // The brackets belong to a member that holds no nodes, so only the root is listed, however deep
  // they go.
  EXPECT_EQ(padded.nodes().size(), 1u);
}

}  // namespace
}  // namespace qm::browser::dom_test
