// The tree builder: gumbo parses the whole page, then one iterative walk
// copies its tree into a PageTree.
#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "tools/gumbo_flatten.h"
#include "tools/html_page_tree.h"

namespace qm::tools {
namespace {

const GumboVector& children_of(const GumboNode& node) {
  return node.type == GUMBO_NODE_DOCUMENT ? node.v.document.children : node.v.element.children;
}

// An element's name as views: gumbo's own tag names, or an unknown name
// lowered into `scratch`.
ElementName name_of(const GumboElement& element, std::string& scratch) {
  ElementName name;
  name.space = element.tag_namespace == GUMBO_NAMESPACE_SVG      ? NodeNamespace::svg
               : element.tag_namespace == GUMBO_NAMESPACE_MATHML ? NodeNamespace::mathml
                                                                 : NodeNamespace::html;
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    name.local = gumbo_normalized_tagname(element.tag);
  } else {
    GumboStringPiece piece = element.original_tag;
    if (piece.length > 0) gumbo_tag_from_original_text(&piece);
    // The tokenizer lowers tag names; gumbo hands back the text as written.
    scratch.assign(piece.data == nullptr ? "" : piece.data, piece.length);
    for (char& c : scratch) c = ascii_lower(c);
    name.local = scratch;
  }
  return name;
}

// The element's attributes as views into gumbo's strings, in `out`.
void attributes_of(const GumboElement& element, std::vector<AttributeView>& out) {
  out.clear();
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
    AttributeView attribute;
    attribute.local = a->name;
    switch (a->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK:
        attribute.prefix = "xlink";
        attribute.space = "http://www.w3.org/1999/xlink";
        break;
      case GUMBO_ATTR_NAMESPACE_XML:
        attribute.prefix = "xml";
        attribute.space = "http://www.w3.org/XML/1998/namespace";
        break;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        if (attribute.local != "xmlns") attribute.prefix = "xmlns";
        attribute.space = "http://www.w3.org/2000/xmlns/";
        break;
      default:
        break;
    }
    attribute.value = a->value;
    out.push_back(attribute);
  }
}

void copy_tree(const GumboOutput& output, PageTree& tree) {
  if (output.document->v.document.has_doctype) tree.add_doctype({}, {}, {});
  struct Frame {
    const GumboNode* node;
    size_t target;
    unsigned next_child = 0;
  };
  std::vector<Frame> stack{{output.document, 0}};
  std::string name_scratch;
  std::vector<AttributeView> attributes;
  while (!stack.empty() && !tree.too_deep()) {
    Frame& frame = stack.back();
    const GumboVector& children = children_of(*frame.node);
    if (frame.next_child >= children.length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
    const size_t parent = frame.target;
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const bool is_template = child->type == GUMBO_NODE_TEMPLATE;
        attributes_of(child->v.element, attributes);
        // gumbo's texts live as long as the tree; only an unknown tag's
        // name, lowered into the scratch, must be copied.
        const TextStorage storage =
            child->v.element.tag == GUMBO_TAG_UNKNOWN ? TextStorage::copy : TextStorage::held;
        const size_t element = tree.make_element(name_of(child->v.element, name_scratch),
                                                 attributes, is_template, false, storage);
        tree.append_child(parent, element);
        // `frame` may dangle once the stack grows.
        stack.push_back({child, is_template ? tree.template_contents(element) : element});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        tree.append_child(parent, std::string_view(child->v.text.text), TextStorage::held);
        break;
      default:
        tree.append_child(parent, tree.new_node(OtherData{}));
        break;
    }
  }
}

}  // namespace

PageTree parse_page_tree(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  PageTree tree;
  // The tree holds gumbo's output, so its texts are views into it; the
  // output is freed after the rest of the tree.
  tree.hold(std::shared_ptr<GumboOutput>(
      output, [](GumboOutput* out) { gumbo_destroy_output(&kGumboDefaultOptions, out); }));
  copy_tree(*output, tree);
  // A tree the copy found within the depth limit is at most that deep.
  if (tree.too_deep()) flatten_gumbo_output(options, *output);
  return tree;
}

}  // namespace qm::tools
