// The page tree: the document an HTML page parses into, kept as one array
// of nodes that refer to each other by index, with only what the page
// check reads (element names, attributes, texts and the shape). Nothing is
// ever removed, so nodes the tree builder detaches stay visible by index.
// While the tree grows it watches the nesting depth: `too_deep` is set as
// soon as a node is placed below more than 256 ancestors. A template's
// contents are a Document node hosted by its template element and count
// one level below it. One tree belongs to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::tools {

enum class NodeNamespace { html, svg, mathml };

struct ElementName {
  NodeNamespace space = NodeNamespace::html;
  std::string local;  // as the tree builder delivers it
  std::optional<std::string> prefix;
};

// An attribute's qualified name: prefix, namespace (empty for none) and
// local name.
struct AttributeName {
  std::optional<std::string> prefix;
  std::string space;
  std::string local;
  bool operator==(const AttributeName&) const = default;
};

struct PageAttribute {
  AttributeName name;
  std::string value;  // character references decoded
};

struct DocumentData {
  std::optional<size_t> host;  // the template element whose contents this is
};
struct ElementData {
  ElementName name;
  std::vector<PageAttribute> attributes;
  std::optional<size_t> template_contents;
  bool integration_point = false;
};
struct TextData {
  std::string text;
};
// Comments, doctypes and processing instructions, their texts dropped.
struct OtherData {};

using NodeData = std::variant<DocumentData, ElementData, TextData, OtherData>;

struct PageNode {
  std::optional<size_t> parent;
  NodeData data;
  std::vector<size_t> children;
};

// A child to place: a node by index, or a text.
using PageChild = std::variant<size_t, std::string>;

class PageTree {
 public:
  static constexpr size_t kDepthLimit = 256;

  // Node 0 is the page's root, a Document without host.
  PageTree();

  size_t new_node(NodeData data);
  // For a template, its contents node is made first and linked both ways.
  size_t make_element(ElementName name, std::vector<PageAttribute> attributes, bool is_template,
                      bool integration_point);
  // An Other node appended to the root; the texts are not kept.
  void add_doctype(std::string_view name, std::string_view public_id, std::string_view system_id);

  // A text placed right after a Text node extends it; any node is first
  // detached from where it is. Both run the depth guard on what they place.
  void append_child(size_t parent, PageChild child);
  void insert_before(size_t sibling, PageChild child);
  void insert_before_or_append(size_t element, size_t previous_element, PageChild child);
  void move_children(size_t from, size_t to);
  void detach(size_t node);
  // Adds the attributes whose qualified names the element lacks.
  void add_missing_attributes(size_t node, std::vector<PageAttribute> attributes);

  // These throw std::logic_error on nodes of another kind (a fault of the
  // tree builder, never of the page).
  const ElementName& element_name(size_t node) const;
  size_t template_contents(size_t node) const;

  // Room for `count` nodes, so a large page does not move the array as it
  // grows.
  void reserve(size_t count) { nodes_.reserve(count); }

  bool too_deep() const { return too_deep_; }
  const std::vector<PageNode>& nodes() const { return nodes_; }
  const PageNode& node(size_t index) const { return nodes_.at(index); }

 private:
  void place(size_t parent, std::optional<size_t> sibling, PageChild child);
  void guard_depth(size_t node);
  std::optional<size_t> depth_parent(size_t node) const;

  std::vector<PageNode> nodes_;
  bool too_deep_ = false;
};

// Parses `html` with the HTML standard's tree construction (gumbo) and
// copies the result into a new tree; the copy stops at the first node
// placed too deep, which leaves `too_deep` set.
PageTree parse_page_tree(std::string_view html);

}  // namespace qm::tools
