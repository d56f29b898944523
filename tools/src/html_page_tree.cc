// The page tree's operations. Placement and the depth guard follow the
// tree builder's callbacks one to one, so the tree can be filled by a
// builder that calls back as well as by a copy of a finished parse.
#include "tools/html_page_tree.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace qm::tools {

// The tree's texts and attribute lists, in blocks that never move, so
// views into them stay valid while more are added. A text that grows at
// the end of the newest block grows in place; otherwise it is copied to
// fresh room.
class PageTree::Arena {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // Room for `size` bytes, contiguous, at a multiple of `align`.
  char* take(size_t size, size_t align = 1) {
    // Padding that brings end_ up to a multiple of align: an address 3 past a multiple of 8 gives
    // (8 - 3) % 8 = 5, an aligned one gives 0.
    size_t pad = (align - reinterpret_cast<uintptr_t>(end_) % align) % align;
    if (size + pad > room_) {
      // A request larger than kBlock gets a block sized for it, and the extra align bytes leave
      // room for the padding worked out again below. What was left of the previous block is not
      // used again.
      const size_t block = std::max(size + align, kBlock);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
      end_ = block_start_ = blocks_.back().get();
      room_ = block;
      pad = (align - reinterpret_cast<uintptr_t>(end_) % align) % align;
    }
    char* out = end_ + pad;
    end_ = out + size;
    room_ -= size + pad;
    return out;
  }
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* out = take(text.size());
    std::memcpy(out, text.data(), text.size());
    return {out, text.size()};
  }
  // The `count` items at `row` followed by `more`: grown in place when the
  // row is the newest block's and ends where the room begins, else copied
  // to fresh room. Texts and attribute lists both grow this way, held
  // texts too.
  template <class T>
  T* append(const T* row, size_t count, std::span<const T> more) {
    static_assert(std::is_trivially_copyable_v<T>);
    const size_t bytes = more.size() * sizeof(T);
    const char* row_end = reinterpret_cast<const char*>(row + count);
    // A held text lies outside the arena and could happen to end right where the newest block
    // begins; the block_start_ test keeps it from passing as the arena's own. The new bytes must
    // also fit, or take would open another block and split the row.
    if (count > 0 && reinterpret_cast<const char*>(row) >= block_start_ && row_end == end_ &&
        bytes <= room_) {
      // The end of a row is already aligned for T, so take adds no padding and the new items land
      // directly behind the old ones.
      if (bytes > 0) std::memcpy(take(bytes, alignof(T)), more.data(), bytes);
      return const_cast<T*>(row);
    }
    // An old row in the arena stays where it is, so views of the shorter version remain readable.
    T* out = reinterpret_cast<T*>(take(count * sizeof(T) + bytes, alignof(T)));
    if (count > 0) std::memcpy(out, row, count * sizeof(T));
    if (bytes > 0) std::memcpy(out + count, more.data(), bytes);
    return out;
  }
  std::string_view extend(std::string_view text, std::string_view more) {
    return {append(text.data(), text.size(), std::span<const char>(more)),
            text.size() + more.size()};
  }
  // Room for `count` attributes in a row.
  AttributeView* take_attributes(size_t count) {
    // Blocks are freed as plain chars, so no destructor runs for what was built in them.
    static_assert(std::is_trivially_destructible_v<AttributeView>);
    char* room = take(count * sizeof(AttributeView), alignof(AttributeView));
    return reinterpret_cast<AttributeView*>(room);
  }
  AttributeView keep(const AttributeView& attribute) {
    AttributeView out;
    if (attribute.prefix) out.prefix = keep(*attribute.prefix);
    out.space = keep(attribute.space);
    out.local = keep(attribute.local);
    out.value = keep(attribute.value);
    return out;
  }
  // The attributes in a row of the arena's, their texts copied or held.
  AttributeView* keep_row(std::span<const AttributeView> attributes, TextStorage storage) {
    // With held storage only the views are copied, so the caller's texts must outlive the tree.
    AttributeView* row = take_attributes(attributes.size());
    for (size_t i = 0; i < attributes.size(); ++i)
      new (row + i)
          AttributeView(storage == TextStorage::held ? attributes[i] : keep(attributes[i]));
    return row;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_start_ = nullptr;
  // First free byte of the newest block, with room_ bytes left from there on; take moves both
  // together.
  char* end_ = nullptr;
  size_t room_ = 0;
};

// The document is node 0, where add_doctype appends and the depth walk starts.
PageTree::PageTree() : arena_(std::make_unique<Arena>()) {
  Node root;
  root.kind = NodeKind::document;
  add_node(root);
}
// Defaulted here, where Arena is a complete type. A move hands over the arena without moving its
// blocks, so the text pointers in the nodes stay valid.
PageTree::PageTree(PageTree&&) noexcept = default;
PageTree& PageTree::operator=(PageTree&&) noexcept = default;
PageTree::~PageTree() = default;

void PageTree::no_such_node() { throw std::out_of_range("the page tree has no such node"); }

// Appends a node and returns its index, which must stay below kNone because that value means "no
// node" in every link. Nodes live in fixed blocks: a count that is a multiple of kBlockNodes means
// the last block is full, or none exists yet. Earlier nodes never move, so references to them
// survive an add.
uint32_t PageTree::add_node(const Node& node) {
  if (node_count_ >= kNone) throw std::length_error("a page tree holds fewer nodes");
  if (node_count_ % kBlockNodes == 0)
    node_blocks_.push_back(std::make_unique_for_overwrite<Node[]>(kBlockNodes));
  const auto index = static_cast<uint32_t>(node_count_++);
  slot(index) = node;
  return index;
}

std::string_view PageTree::keep(std::string_view text) { return arena_->keep(text); }

size_t PageTree::new_node(NodeData data) {
  Node node;
  if (const auto* document = std::get_if<DocumentData>(&data)) {
    node.kind = NodeKind::document;
    if (document->host) {
      // Called for its check alone, before the index is narrowed to 32 bits.
      at(*document->host);
      node.link = static_cast<uint32_t>(*document->host);
    }
  } else if (const auto* text = std::get_if<TextData>(&data)) {
    return add_text_node(text->text, TextStorage::copy);
  }
  return add_node(node);
}

uint32_t PageTree::add_text_node(std::string_view text, TextStorage storage) {
  Node node;
  node.kind = NodeKind::text;
  const std::string_view stored = store(text, storage);
  node.text = stored.data();
  node.text_size = static_cast<uint32_t>(stored.size());
  return add_node(node);
}

// Makes a detached element. With held storage, the local name and attribute texts must outlive the
// tree; a prefix is copied either way.
size_t PageTree::make_element(const ElementName& name, std::span<const AttributeView> attributes,
                              bool is_template, bool integration_point, TextStorage storage) {
  uint32_t contents = kNone;
  // The contents document is made first, so its index is the lower one: in a tree of 5 nodes it
  // becomes 5 and the template 6.
  if (is_template) contents = static_cast<uint32_t>(new_node(DocumentData{}));
  Node node;
  node.kind = NodeKind::element;
  node.space = name.space;
  node.integration_point = integration_point;
  node.link = contents;
  const std::string_view local = store(name.local, storage);
  node.text = local.data();
  node.text_size = static_cast<uint32_t>(local.size());
  if (name.prefix) {
    // Prefixes sit in a side list and the node holds only the position; kNone there means no
    // prefix.
    node.prefix = static_cast<uint32_t>(prefixes_.size());
    prefixes_.push_back(keep(*name.prefix));
  }
  node.attribute_count = static_cast<uint32_t>(attributes.size());
  if (!attributes.empty()) node.attributes = arena_->keep_row(attributes, storage);
  const uint32_t element = add_node(node);
  // The link runs both ways: the template points to its contents, and the contents to the template
  // as host, which lets depth counting climb out of them.
  if (contents != kNone) slot(contents).link = element;
  return element;
}

// The doctype's three strings are dropped; just a placeholder node is left under the document.
void PageTree::add_doctype(std::string_view, std::string_view, std::string_view) {
  append_child(0, new_node(OtherData{}));
}

// One step up for depth counting. A document steps to its host, so template contents count as
// nested below their template.
uint32_t PageTree::depth_parent(uint32_t node) const {
  const Node& n = slot(node);
  return n.kind == NodeKind::document ? n.link : n.parent;
}

// Sets too_deep_ when the node has more than kDepthLimit ancestors. With a limit of 3, a third
// ancestor that has no parent passes, and a fourth sets the flag. The climb is bounded, so a very
// deep tree costs no more per placement. Descendants of a moved node are not measured again;
// page_tree_within_depth covers those.
void PageTree::guard_depth(size_t node) {
  uint32_t up = static_cast<uint32_t>(node);
  for (size_t steps = 0; steps < kDepthLimit; ++steps) {
    up = depth_parent(up);
    if (up == kNone) return;
  }
  if (depth_parent(up) != kNone) too_deep_ = true;
}

// Unlinks a node from its parent and siblings but keeps its own children. A missing neighbour
// means the node was first or last, so the parent's end pointer is mended instead.
void PageTree::detach(size_t node) {
  Node& n = at(node);
  if (n.parent == kNone) return;
  Node& parent = slot(n.parent);
  if (n.previous == kNone)
    parent.first_child = n.next;
  else
    slot(n.previous).next = n.next;
  if (n.next == kNone)
    parent.last_child = n.previous;
  else
    slot(n.next).previous = n.previous;
  n.parent = n.next = n.previous = kNone;
}

void PageTree::extend_text(Node& node, std::string_view more) {
  const std::string_view grown = arena_->extend({node.text, node.text_size}, more);
  node.text = grown.data();
  node.text_size = static_cast<uint32_t>(grown.size());
}

void PageTree::place(size_t parent, std::optional<size_t> sibling, PageChild child,
                     TextStorage storage) {
  at(parent);
  if (sibling && slot(*sibling).parent != parent)
    throw std::logic_error("a node is among its parent's children");
  uint32_t index;
  if (const auto* text = std::get_if<std::string_view>(&child)) {
    // Text placed right after a text node joins it: "cd" appended behind "ab" leaves one node
    // holding "abcd" and adds none. The depth is unchanged, so returning early is fine.
    const uint32_t before = sibling ? slot(*sibling).previous : slot(parent).last_child;
    if (before != kNone && slot(before).kind == NodeKind::text) {
      extend_text(slot(before), *text);
      return;
    }
    index = add_text_node(*text, storage);
  } else {
    index = static_cast<uint32_t>(std::get<size_t>(child));
    if (index >= node_count_) throw std::logic_error("the tree builder only places nodes it made");
    detach(index);
    // This fails when the child is the sibling itself, since the detach has just cleared its
    // parent.
    if (sibling && slot(*sibling).parent != parent)
      throw std::logic_error("a node is among its parent's children");
  }
  // The links are read after the detach: detaching the child from this
  // same parent can change the sibling's neighbours.
  Node& p = slot(parent);
  Node& n = slot(index);
  n.parent = static_cast<uint32_t>(parent);
  // When appending, the child's next link stays kNone, as it is detached at this point.
  if (!sibling) {
    n.previous = p.last_child;
    if (p.last_child == kNone)
      p.first_child = index;
    else
      slot(p.last_child).next = index;
    p.last_child = index;
  } else {
    // Placing B before C in A, C gives B the neighbours A and C, then points A's next and C's
    // previous at B.
    Node& s = slot(*sibling);
    n.next = static_cast<uint32_t>(*sibling);
    n.previous = s.previous;
    if (s.previous == kNone)
      p.first_child = index;
    else
      slot(s.previous).next = index;
    s.previous = index;
  }
  // Must follow the linking, because it climbs through the parent link just set.
  guard_depth(index);
}

void PageTree::append_child(size_t parent, PageChild child, TextStorage storage) {
  place(parent, std::nullopt, std::move(child), storage);
}

void PageTree::insert_before(size_t sibling, PageChild child) {
  const uint32_t parent = at(sibling).parent;
  if (parent == kNone)
    throw std::logic_error("the tree builder only inserts before attached nodes");
  place(parent, sibling, std::move(child));
}

void PageTree::insert_before_or_append(size_t element, size_t previous_element, PageChild child) {
  if (at(element).parent != kNone)
    insert_before(element, std::move(child));
  else
    append_child(previous_element, std::move(child));
}

void PageTree::move_children(size_t from, size_t to) {
  uint32_t child = at(from).first_child;
  // The list is emptied first and each child's links are cleared before it is appended, so the
  // detach in place finds nothing to undo.
  slot(from).first_child = slot(from).last_child = kNone;
  while (child != kNone) {
    const uint32_t next = slot(child).next;
    slot(child).parent = slot(child).next = slot(child).previous = kNone;
    // Passed as a node, not as text, so neighbouring text nodes stay separate here.
    append_child(to, static_cast<size_t>(child));
    child = next;
  }
}

void PageTree::add_missing_attributes(size_t node, std::span<const AttributeView> attributes) {
  Node& element = at(node);
  if (element.kind != NodeKind::element) return;
  for (const auto& attribute : attributes) {
    // Read anew each round, as the row may have moved and grown. A name repeated in the input is
    // thus added once, with its first value, and an attribute the element already has keeps its
    // value.
    const std::span<const AttributeView> own(element.attributes, element.attribute_count);
    if (std::any_of(own.begin(), own.end(),
                    [&](const AttributeView& a) { return a.same_name(attribute); }))
      continue;
    // An element's attributes are one row (rare: only the tree builder's
    // merge of a repeated <html> or <body> tag gets here).
    const AttributeView kept = arena_->keep(attribute);
    element.attributes =
        arena_->append(element.attributes, own.size(), std::span<const AttributeView>(&kept, 1));
    ++element.attribute_count;
  }
}

ElementName PageTree::element_name(size_t node) const {
  const Node& n = at(node);
  if (n.kind != NodeKind::element)
    throw std::logic_error("the tree builder only asks for element names");
  ElementName name{n.space, {n.text, n.text_size}, std::nullopt};
  if (n.prefix != kNone) name.prefix = prefixes_[n.prefix];
  return name;
}

// For callers that know the node is a template: it throws where template_contents_of returns
// nothing.
size_t PageTree::template_contents(size_t node) const {
  const Node& n = at(node);
  if (n.kind != NodeKind::element || n.link == kNone)
    throw std::logic_error("the tree builder only asks templates for their contents");
  return n.link;
}

std::vector<size_t> PageTree::children(size_t node) const {
  std::vector<size_t> out;
  for (uint32_t child = at(node).first_child; child != kNone; child = slot(child).next)
    out.push_back(child);
  return out;
}

// The kind is tested because the same link field holds the contents when the node is an element.
std::optional<size_t> PageTree::host(size_t node) const {
  const Node& n = at(node);
  return n.kind == NodeKind::document ? link(n.link) : std::nullopt;
}

std::optional<size_t> PageTree::template_contents_of(size_t node) const {
  const Node& n = at(node);
  return n.kind == NodeKind::element ? link(n.link) : std::nullopt;
}

std::span<const AttributeView> PageTree::attributes(size_t node) const {
  const Node& n = at(node);
  if (n.kind != NodeKind::element) return {};
  return {n.attributes, n.attribute_count};
}

std::string_view PageTree::text(size_t node) const {
  const Node& n = at(node);
  // An element keeps its local name in the same field, so without the kind test tag names would
  // come out as page text.
  return n.kind == NodeKind::text ? std::string_view(n.text, n.text_size) : std::string_view();
}

}  // namespace qm::tools
