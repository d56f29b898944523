/*
 * Works out what a press or key would set off in a page held as a flat list of nodes in document
 * order, where a parent precedes its children and a node's scope is the index of its tree's root.
 * Browser ids become list indexes first; a press then climbs the parents to a link or submit
 * button, while a key starts from the focused node. Both paths end in resolve_url or
 * form_submission, and an empty optional means no target could be worked out. The methods read the
 * list and its two sorted id tables without changing them.
 */
#include "browser/dom.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/url.h"

namespace qm::browser {
namespace {

constexpr int64_t kElement = 1;
constexpr int64_t kDocument = 9;

// The white space of HTML attribute values.
std::string_view trim_html_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The result is a view into the caller's text, so that text must outlive it. For " a b " first
  // is 1 and the last match is 3, which gives length 3 and "a b"; inner spaces stay.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// A binary search, so the list must be sorted by id with one entry to an id, as the builder's
// key_by_id leaves it.
std::optional<size_t> DomIndex::find_id(const IdList& ids, int64_t id) {
  const auto found = std::lower_bound(ids.begin(), ids.end(), id,
                                      [](const auto& entry, int64_t v) { return entry.first < v; });
  if (found == ids.end() || found->first != id) return std::nullopt;
  return found->second;
}

std::optional<size_t> DomIndex::index_of_node_id(int64_t node_id) const {
  return find_id(by_node_id_, node_id);
}

std::optional<size_t> DomIndex::index_of_backend(int64_t backend_node_id) const {
  return find_id(by_backend_, backend_node_id);
}

std::optional<std::string> DomIndex::attribute(size_t node, std::string_view lower_name) const {
  if (node >= nodes_.size()) return std::nullopt;
  for (const auto& [name, value] : nodes_[node].attributes)
    if (name == lower_name) return value;
  return std::nullopt;
}

bool DomIndex::is_element(size_t node, std::string_view local_name) const {
  return node < nodes_.size() && nodes_[node].node_type == kElement &&
         nodes_[node].local_name == local_name;
}

std::optional<size_t> DomIndex::element_by_id(size_t scope, std::string_view id) const {
  // A tree's root is its first node, so the scan can start at the scope itself. Nodes of shadow
  // trees and frames nested inside lie in the same range and are told apart by their own scope.
  // With duplicate ids the first in document order wins.
  for (size_t i = scope; i < nodes_.size(); ++i) {
    const DomNode& node = nodes_[i];
    if (node.scope != scope || node.node_type != kElement) continue;
    for (const auto& [name, value] : node.attributes)
      if (name == "id" && value == id) return i;
  }
  return std::nullopt;
}

namespace {
// A `type` attribute as the element's kind reads it; missing is "text".
std::string type_of(const std::optional<std::string>& type) {
  // A present but empty attribute gives an empty string, not "text"; " SUBMIT " gives "submit".
  return type ? lower_ascii(trim_html_space(*type)) : std::string("text");
}
}  // namespace

bool DomIndex::is_labelable(size_t node) const {
  if (node >= nodes_.size() || nodes_[node].node_type != kElement) return false;
  const std::string& name = nodes_[node].local_name;
  if (name == "button" || name == "meter" || name == "output" || name == "progress" ||
      name == "select" || name == "textarea")
    return true;
  return name == "input" && type_of(attribute(node, "type")) != "hidden";
}

bool DomIndex::is_submit_button(size_t node) const {
  if (is_element(node, "input")) {
    const std::string type = type_of(attribute(node, "type"));
    return type == "submit" || type == "image";
  }
  if (!is_element(node, "button")) return false;
  const auto type = attribute(node, "type");
  // A button submits unless its type says otherwise, so a missing type and an unknown one such as
  // "foo" both count as submit.
  if (!type) return true;
  const std::string kind = lower_ascii(trim_html_space(*type));
  return kind != "button" && kind != "reset";
}

std::optional<size_t> DomIndex::form_owner(size_t node) const {
  if (node >= nodes_.size()) return std::nullopt;
  const size_t scope = nodes_[node].scope;
  if (const auto named = attribute(node, "form")) {
    const auto form = element_by_id(scope, *named);
    if (form && is_element(*form, "form")) return form;
    // A form attribute settles the owner even when it names no form in this tree; an enclosing
    // form is not tried as a fallback.
    return std::nullopt;
  }
  for (auto at = nodes_[node].parent; at; at = nodes_[*at].parent) {
    // A shadow root's parent is its host, which has another scope, so a control in a shadow tree
    // does not reach a form around the host.
    if (nodes_[*at].scope != scope) return std::nullopt;
    if (is_element(*at, "form")) return at;
  }
  return std::nullopt;
}

std::optional<size_t> DomIndex::default_button(size_t form) const {
  if (form >= nodes_.size()) return std::nullopt;
  const size_t scope = nodes_[form].scope;
  // The whole tree is scanned, not just the form's subtree, because a button elsewhere can belong
  // to the form through its form attribute.
  for (size_t i = scope; i < nodes_.size(); ++i)
    if (nodes_[i].scope == scope && is_submit_button(i) && form_owner(i) == form) return i;
  return std::nullopt;
}

std::optional<size_t> DomIndex::document_of(size_t node) const {
  // The climb starts at the node itself and stops at the nearest document, so a node in a frame
  // gets the frame's document and not the outer page's.
  for (std::optional<size_t> at = node; at && *at < nodes_.size(); at = nodes_[*at].parent)
    if (nodes_[*at].node_type == kDocument) return at;
  return std::nullopt;
}

std::optional<std::string> DomIndex::resolve_url(size_t node, std::string_view text) const {
  const auto document = document_of(node);
  if (!document || !nodes_[*document].base_url) return std::nullopt;
  const auto base = url::parse(*nodes_[*document].base_url);
  if (!base) return std::nullopt;
  const auto resolved = url::parse(trim_html_space(text), &*base);
  if (!resolved) return std::nullopt;
  return resolved->href();
}

std::optional<Activation> DomIndex::form_submission(size_t element,
                                                    std::optional<size_t> submitter) const {
  const auto form = form_owner(element);
  if (!form) return std::nullopt;
  auto from_submitter = [&](std::string_view name) -> std::optional<std::string> {
    return submitter ? attribute(*submitter, name) : std::nullopt;
  };
  auto method = from_submitter("formmethod");
  if (!method) method = attribute(*form, "method");
  // No method means get, and so does an unknown one: "put" is neither "dialog" nor "post", so get
  // becomes true.
  const std::string how = lower_ascii(trim_html_space(method.value_or("get")));
  if (how == "dialog") return std::nullopt;
  const bool get = how != "post";
  auto action = from_submitter("formaction");
  if (!action) action = attribute(*form, "action");
  const std::string_view where = trim_html_space(action ? std::string_view(*action) : "");
  std::optional<url::Url> address;
  if (!where.empty()) {
    const auto resolved = resolve_url(*form, where);
    if (!resolved) return std::nullopt;
    address = url::parse(*resolved);
  } else {
    // An empty action submits to the document's own address, which can differ from the base URL
    // used for relative ones.
    const auto document = document_of(*form);
    if (!document || !nodes_[*document].document_url) return std::nullopt;
    address = url::parse(*nodes_[*document].document_url);
  }
  if (!address) return std::nullopt;
  // In a get submission the form's fields take the place of the query, so an action of "/find?a=1"
  // is reported as "/find"; a post keeps its query.
  if (get) address->query.reset();
  return Activation{Activation::Kind::form, address->href(), get};
}

namespace {
std::optional<Activation> press_from(const DomIndex& index, std::optional<size_t> at) {
  const auto& nodes = index.nodes();
  for (; at; at = nodes[*at].parent) {
    const DomNode& node = nodes[*at];
    // The document of a frame has the frame element as its parent; stopping here keeps a press
    // inside the frame from activating a link around it.
    if (node.node_type == kDocument) return std::nullopt;
    const bool link =
        node.node_type == kElement && (node.local_name == "a" || node.local_name == "area");
    if (link) {
      auto href = index.attribute(*at, "href");
      if (!href) href = index.attribute(*at, "xlink:href");
      if (href) {
        auto resolved = index.resolve_url(*at, *href);
        // The nearest link with an address decides: if that address cannot be resolved, the climb
        // ends instead of trying outer elements. A link without one is passed over.
        if (!resolved) return std::nullopt;
        return Activation{Activation::Kind::link, std::move(*resolved), false};
      }
      continue;
    }
    if (index.is_submit_button(*at)) return index.form_submission(*at, *at);
  }
  return std::nullopt;
}
}  // namespace

std::optional<Activation> DomIndex::press_activation(int64_t backend_node_id) const {
  const auto found = index_of_backend(backend_node_id);
  if (!found) return std::nullopt;
  return press_from(*this, found);
}

std::optional<Activation> DomIndex::key_activation(size_t focused, Key key) const {
  if (focused >= nodes_.size()) return std::nullopt;
  if (key == Key::space)
    return is_submit_button(focused) ? form_submission(focused, focused) : std::nullopt;
  if (is_element(focused, "a") || is_element(focused, "area")) return press_from(*this, focused);
  if (is_submit_button(focused)) return form_submission(focused, focused);
  if (is_element(focused, "input")) {
    const auto form = form_owner(focused);
    if (!form) return std::nullopt;
    // A key in an input acts through the form's first submit button, so that button's formaction
    // and formmethod apply. Without such a button the form's own attributes are used.
    if (const auto button = default_button(*form)) return form_submission(*button, *button);
    return form_submission(focused, std::nullopt);
  }
  return std::nullopt;
}

bool DomIndex::activation_target(int64_t target, int64_t hit) const {
  const auto aimed = index_of_backend(target);
  const auto landed = index_of_backend(hit);
  if (!aimed || !landed) return false;
  for (std::optional<size_t> at = landed; at; at = nodes_[*at].parent)
    if (*at == *aimed) return true;
  const size_t scope = nodes_[*landed].scope;
  for (std::optional<size_t> at = landed; at && nodes_[*at].scope == scope;
       at = nodes_[*at].parent) {
    if (!is_element(*at, "label")) continue;
    if (const auto named = attribute(*at, "for")) {
      const auto labelled = element_by_id(scope, *named);
      // A for attribute settles what the label stands for, so a control inside the label is not
      // considered when the id leads elsewhere or nowhere.
      return labelled && is_labelable(*labelled) && *labelled == *aimed;
    }
    // The label's subtree follows it in document order: a node belongs to
    // it while its parent does, up to the first node that does not.
    for (size_t i = *at + 1; i < nodes_.size(); ++i) {
      const auto up = nodes_[i].parent;
      // With the label at 5, node 6 under 5 and node 7 under 6 are inside; a node 8 under 3 is the
      // first one outside, and the search ends.
      if (!up || *up < *at) return false;
      // The label stands for its first labelable descendant, so that one gives the answer either
      // way. Nodes of nested shadow trees have another scope and are skipped.
      if (nodes_[i].scope == scope && is_labelable(i)) return i == *aimed;
    }
    return false;
  }
  return false;
}

}  // namespace qm::browser
