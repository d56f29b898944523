// The page tree's operations. Placement and the depth guard follow the
// tree builder's callbacks one to one, so the tree can be filled by a
// builder that calls back as well as by a copy of a finished parse.
#include "tools/html_page_tree.h"

#include <algorithm>
#include <stdexcept>

namespace qm::tools {

PageTree::PageTree() { nodes_.push_back(PageNode{std::nullopt, DocumentData{}, {}}); }

size_t PageTree::new_node(NodeData data) {
  nodes_.push_back(PageNode{std::nullopt, std::move(data), {}});
  return nodes_.size() - 1;
}

size_t PageTree::make_element(ElementName name, std::vector<PageAttribute> attributes,
                              bool is_template, bool integration_point) {
  std::optional<size_t> contents;
  if (is_template) contents = new_node(DocumentData{});
  const size_t element =
      new_node(ElementData{std::move(name), std::move(attributes), contents, integration_point});
  if (contents) std::get<DocumentData>(nodes_[*contents].data).host = element;
  return element;
}

void PageTree::add_doctype(std::string_view, std::string_view, std::string_view) {
  append_child(0, new_node(OtherData{}));
}

std::optional<size_t> PageTree::depth_parent(size_t node) const {
  const PageNode& n = nodes_.at(node);
  if (const auto* document = std::get_if<DocumentData>(&n.data)) return document->host;
  return n.parent;
}

void PageTree::guard_depth(size_t node) {
  size_t at = node;
  for (size_t steps = 0; steps < kDepthLimit; ++steps) {
    auto up = depth_parent(at);
    if (!up) return;
    at = *up;
  }
  if (depth_parent(at)) too_deep_ = true;
}

void PageTree::detach(size_t node) {
  PageNode& n = nodes_.at(node);
  if (!n.parent) return;
  auto& siblings = nodes_.at(*n.parent).children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  n.parent.reset();
}

void PageTree::place(size_t parent, std::optional<size_t> sibling, PageChild child) {
  auto position = [&]() -> size_t {
    const auto& children = nodes_.at(parent).children;
    if (!sibling) return children.size();
    auto at = std::find(children.begin(), children.end(), *sibling);
    if (at == children.end()) throw std::logic_error("a node is among its parent's children");
    return static_cast<size_t>(at - children.begin());
  };
  size_t index;
  if (auto* text = std::get_if<std::string>(&child)) {
    const size_t k = position();
    if (k > 0) {
      const size_t before = nodes_.at(parent).children[k - 1];
      if (auto* existing = std::get_if<TextData>(&nodes_[before].data)) {
        existing->text += *text;
        return;
      }
    }
    index = new_node(TextData{std::move(*text)});
  } else {
    index = std::get<size_t>(child);
    if (index >= nodes_.size())
      throw std::logic_error("the tree builder only places nodes it made");
    detach(index);
  }
  // Looked up again: detaching the child from this same parent can shift
  // the sibling.
  const size_t k = position();
  auto& children = nodes_.at(parent).children;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(k), index);
  nodes_[index].parent = parent;
  guard_depth(index);
}

void PageTree::append_child(size_t parent, PageChild child) {
  place(parent, std::nullopt, std::move(child));
}

void PageTree::insert_before(size_t sibling, PageChild child) {
  auto parent = nodes_.at(sibling).parent;
  if (!parent) throw std::logic_error("the tree builder only inserts before attached nodes");
  place(*parent, sibling, std::move(child));
}

void PageTree::insert_before_or_append(size_t element, size_t previous_element, PageChild child) {
  if (nodes_.at(element).parent)
    insert_before(element, std::move(child));
  else
    append_child(previous_element, std::move(child));
}

void PageTree::move_children(size_t from, size_t to) {
  std::vector<size_t> moving = std::move(nodes_.at(from).children);
  nodes_.at(from).children.clear();
  for (size_t child : moving) {
    nodes_[child].parent.reset();
    append_child(to, child);
  }
}

void PageTree::add_missing_attributes(size_t node, std::vector<PageAttribute> attributes) {
  auto* element = std::get_if<ElementData>(&nodes_.at(node).data);
  if (element == nullptr) return;
  for (auto& attribute : attributes) {
    const bool present =
        std::any_of(element->attributes.begin(), element->attributes.end(),
                    [&](const PageAttribute& a) { return a.name == attribute.name; });
    if (!present) element->attributes.push_back(std::move(attribute));
  }
}

const ElementName& PageTree::element_name(size_t node) const {
  const auto* element = std::get_if<ElementData>(&nodes_.at(node).data);
  if (element == nullptr) throw std::logic_error("the tree builder only asks for element names");
  return element->name;
}

size_t PageTree::template_contents(size_t node) const {
  const auto* element = std::get_if<ElementData>(&nodes_.at(node).data);
  if (element == nullptr || !element->template_contents)
    throw std::logic_error("the tree builder only asks templates for their contents");
  return *element->template_contents;
}

}  // namespace qm::tools
