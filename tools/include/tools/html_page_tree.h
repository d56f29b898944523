// The page tree: the document an HTML page parses into, kept as one array
// of small nodes that refer to each other by 32-bit index, with only what
// the page check reads (element names, attributes, texts and the shape).
// Children are linked lists threaded through the nodes; every text lives
// in the tree's own string storage or in memory the tree holds (the tree
// builder's output, whose texts need no copy), and every view the tree
// answers points there and stays valid as long as the tree. Nothing is
// ever removed, so nodes the tree builder detaches stay visible by index.
// While the tree grows it watches the nesting depth: `too_deep` is set as
// soon as a node is placed below more than 256 ancestors. A template's
// contents are a Document node hosted by its template element and count
// one level below it. One tree belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::tools {

enum class NodeNamespace : uint8_t { html, svg, mathml };
enum class NodeKind : uint8_t { document, element, text, other };

struct ElementName {
  NodeNamespace space = NodeNamespace::html;
  std::string_view local;  // as the tree builder delivers it
  std::optional<std::string_view> prefix;
};

// An attribute's qualified name: prefix, namespace (empty for none) and
// local name.
struct AttributeView {
  std::optional<std::string_view> prefix;
  std::string_view space;
  std::string_view local;
  std::string_view value;  // character references decoded
  bool same_name(const AttributeView& other) const {
    return prefix == other.prefix && space == other.space && local == other.local;
  }
};

// An attribute holding its own texts, for callers that build attribute
// lists of their own.
struct AttributeName {
  std::optional<std::string> prefix;
  std::string space;
  std::string local;
  bool operator==(const AttributeName&) const = default;
};
struct PageAttribute {
  AttributeName name;
  std::string value;
};

// Data of the nodes `new_node` makes; elements come from `make_element`.
struct DocumentData {
  std::optional<size_t> host;  // the template element whose contents this is
};
struct TextData {
  std::string_view text;
};
// Comments, doctypes and processing instructions, their texts dropped.
struct OtherData {};
using NodeData = std::variant<DocumentData, TextData, OtherData>;

// A child to place: a node by index, or a text.
using PageChild = std::variant<size_t, std::string_view>;

// Whether the texts handed to the tree are copied into it, or are views
// into memory the tree holds (`PageTree::hold`) and stay where they are.
enum class TextStorage : uint8_t { copy, held };

class PageTree {
 public:
  static constexpr size_t kDepthLimit = 256;

  // Node 0 is the page's root, a Document without host.
  PageTree();
  PageTree(PageTree&&) noexcept;
  PageTree& operator=(PageTree&&) noexcept;
  ~PageTree();

  size_t new_node(NodeData data);
  // For a template, its contents node is made first and linked both ways.
  // The name and attributes are copied into the tree unless `storage` says
  // they are held (a prefix is always copied).
  size_t make_element(const ElementName& name, std::span<const AttributeView> attributes,
                      bool is_template, bool integration_point,
                      TextStorage storage = TextStorage::copy);
  // An Other node appended to the root; the texts are not kept.
  void add_doctype(std::string_view name, std::string_view public_id, std::string_view system_id);

  // A text placed right after a Text node extends it; any node is first
  // detached from where it is. Both run the depth guard on what they place.
  void append_child(size_t parent, PageChild child, TextStorage storage = TextStorage::copy);
  void insert_before(size_t sibling, PageChild child);
  void insert_before_or_append(size_t element, size_t previous_element, PageChild child);
  void move_children(size_t from, size_t to);
  void detach(size_t node);
  // Adds the attributes whose qualified names the element lacks.
  void add_missing_attributes(size_t node, std::span<const AttributeView> attributes);

  // These throw std::logic_error on nodes of another kind (a fault of the
  // tree builder, never of the page).
  ElementName element_name(size_t node) const;
  size_t template_contents(size_t node) const;

  bool too_deep() const { return too_deep_; }

  // Keeps `owner` until the tree ends, after everything else of the tree
  // is freed: the memory held texts point into.
  void hold(std::shared_ptr<void> owner) { held_ = std::move(owner); }

  // Reading. Indices outside the tree throw std::out_of_range.
  size_t size() const { return node_count_; }
  NodeKind kind(size_t node) const { return at(node).kind; }
  std::optional<size_t> parent(size_t node) const { return link(at(node).parent); }
  std::optional<size_t> first_child(size_t node) const { return link(at(node).first_child); }
  std::optional<size_t> next_sibling(size_t node) const { return link(at(node).next); }
  std::vector<size_t> children(size_t node) const;
  // Of a Document: the template element it belongs to.
  std::optional<size_t> host(size_t node) const;
  // Of an element: its contents node when it is a template.
  std::optional<size_t> template_contents_of(size_t node) const;
  bool integration_point(size_t node) const { return at(node).integration_point; }
  // Of an element; empty for other kinds.
  std::span<const AttributeView> attributes(size_t node) const;
  // Of a Text; empty for other kinds.
  std::string_view text(size_t node) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // A few dozen bytes: links, the kind, and one text (a Text's content or
  // an element's local name) with an element's attributes.
  struct Node {
    uint32_t parent = kNone, first_child = kNone, last_child = kNone, next = kNone,
             previous = kNone;
    uint32_t link = kNone;  // a Document's host, a template's contents
    NodeKind kind = NodeKind::other;
    NodeNamespace space = NodeNamespace::html;
    bool integration_point = false;
    uint32_t text_size = 0;
    const char* text = nullptr;
    const AttributeView* attributes = nullptr;
    uint32_t attribute_count = 0;
    uint32_t prefix = kNone;  // index into prefixes_
  };
  // Nodes sit in blocks that never move; a block stays well below the
  // size at which the allocator maps fresh pages for each request.
  static constexpr size_t kBlockNodes = 1024;
  class Arena;

  static std::optional<size_t> link(uint32_t value) {
    return value == kNone ? std::nullopt : std::optional<size_t>(value);
  }
  const Node& at(size_t node) const {
    if (node >= node_count_) no_such_node();
    return slot(static_cast<uint32_t>(node));
  }
  [[noreturn]] static void no_such_node();
  Node& at(size_t node) { return const_cast<Node&>(std::as_const(*this).at(node)); }
  Node& slot(uint32_t node) { return node_blocks_[node / kBlockNodes][node % kBlockNodes]; }
  const Node& slot(uint32_t node) const {
    return node_blocks_[node / kBlockNodes][node % kBlockNodes];
  }
  uint32_t add_node(const Node& node);
  uint32_t add_text_node(std::string_view text, TextStorage storage);
  std::string_view keep(std::string_view text);
  std::string_view store(std::string_view text, TextStorage storage) {
    return storage == TextStorage::held ? text : keep(text);
  }
  void extend_text(Node& node, std::string_view more);
  void place(size_t parent, std::optional<size_t> sibling, PageChild child,
             TextStorage storage = TextStorage::copy);
  void guard_depth(size_t node);
  uint32_t depth_parent(uint32_t node) const;

  std::shared_ptr<void> held_;  // first, so the last to go
  std::vector<std::unique_ptr<Node[]>> node_blocks_;
  size_t node_count_ = 0;
  std::vector<std::string_view> prefixes_;
  std::unique_ptr<Arena> arena_;
  bool too_deep_ = false;
};

// Parses `html` with the HTML standard's tree construction (gumbo) and
// copies the result into a new tree; the copy stops at the first node
// placed too deep, which leaves `too_deep` set.
PageTree parse_page_tree(std::string_view html);

}  // namespace qm::tools
