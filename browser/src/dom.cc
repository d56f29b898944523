#include "browser/dom.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/json.h"
#include "base/url.h"

namespace qm::browser {
namespace {

constexpr int64_t kElement = 1;
constexpr int64_t kDocument = 9;
constexpr int64_t kFragment = 11;

// The white space of HTML attribute values.
std::string_view trim_html_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

constexpr uint32_t kNone = UINT32_MAX;

// How a node was reached, in the order a node's members are laid out.
enum class Relation : uint8_t { root, child, shadow_root, content_document };

// Where the nodes of the reply hang, as the text has them: a node's
// members may come in any order, so document order is worked out at the
// end. Each list is linked through its members, so no node allocates.
struct Links {
  uint32_t parent = kNone;
  uint32_t first_child = kNone, last_child = kNone;
  uint32_t first_shadow = kNone, last_shadow = kNone;
  uint32_t content_document = kNone;
  uint32_t next = kNone;
  Relation relation = Relation::root;
  uint8_t seen = 0;  // the lists met so far, one bit each
};

enum class Member {
  other,
  root,
  children,
  shadow_roots,
  content_document,
  attributes,
  node_type,
  backend_node_id,
  node_id,
  local_name,
  base_url,
  document_url,
};

Member member_named(std::string_view key, bool top) {
  if (top) return key == "root" ? Member::root : Member::other;
  // Most members of a node are none of these; the first letter tells.
  switch (key.empty() ? '\0' : key[0]) {
    case 'a':
      return key == "attributes" ? Member::attributes : Member::other;
    case 'b':
      if (key == "backendNodeId") return Member::backend_node_id;
      return key == "baseURL" ? Member::base_url : Member::other;
    case 'c':
      if (key == "children") return Member::children;
      return key == "contentDocument" ? Member::content_document : Member::other;
    case 'd':
      return key == "documentURL" ? Member::document_url : Member::other;
    case 'l':
      return key == "localName" ? Member::local_name : Member::other;
    case 'n':
      if (key == "nodeType") return Member::node_type;
      return key == "nodeId" ? Member::node_id : Member::other;
    case 's':
      return key == "shadowRoots" ? Member::shadow_roots : Member::other;
    default:
      return Member::other;
  }
}

}  // namespace

// The reading of the reply: a stack of the containers that matter (the
// reply, a node, a node's lists); every other container is only counted
// while it is passed over, so its depth costs nothing.
class DomIndexBuilder {
 public:
  using Sax = nlohmann::json_sax<Json>;

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool) { return scalar(Scalar{}); }
  bool number_integer(Sax::number_integer_t v) { return scalar(Scalar{.integer = v}); }
  bool number_unsigned(Sax::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Scalar{});
    return scalar(Scalar{.integer = static_cast<int64_t>(v)});
  }
  bool number_float(Sax::number_float_t, const Sax::string_t&) { return scalar(Scalar{}); }
  bool string(Sax::string_t& v) { return scalar(Scalar{.text = &v}); }
  bool binary(Sax::binary_t&) { return false; }

  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Sax::string_t& k) {
    if (skipping_ == 0) stack_.back().member = member_named(k, stack_.back().kind == Kind::reply);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  void reserve(size_t nodes) {
    raw_.reserve(nodes);
    links_.reserve(nodes);
  }

  // Lays the nodes out in document order from the root. A reply whose
  // lists came in that order already is taken as it stands.
  DomIndex finish() {
    DomIndex index;
    if (!root_) return index;
    std::vector<uint32_t> order;  // raw index of each final one
    if (in_order_ && *root_ == 0) {
      index.nodes_ = std::move(raw_);
    } else {
      order.reserve(raw_.size());
      std::vector<uint32_t> pending{*root_};
      while (!pending.empty()) {
        const uint32_t at = pending.back();
        pending.pop_back();
        order.push_back(at);
        const Links& link = links_[at];
        // Pushed last to first, so the children come out first, then the
        // shadow roots, then the frame's document.
        std::vector<uint32_t> kids;
        for (uint32_t k = link.first_child; k != kNone; k = links_[k].next) kids.push_back(k);
        for (uint32_t k = link.first_shadow; k != kNone; k = links_[k].next) kids.push_back(k);
        if (link.content_document != kNone) kids.push_back(link.content_document);
        pending.insert(pending.end(), kids.rbegin(), kids.rend());
      }
      std::vector<uint32_t> final_of(raw_.size(), kNone);
      for (size_t i = 0; i < order.size(); ++i) final_of[order[i]] = static_cast<uint32_t>(i);
      index.nodes_.reserve(order.size());
      std::vector<Links> reordered;
      reordered.reserve(order.size());
      for (const uint32_t raw : order) {
        index.nodes_.push_back(std::move(raw_[raw]));
        Links link = links_[raw];
        link.parent = link.parent == kNone ? kNone : final_of[link.parent];
        reordered.push_back(link);
      }
      links_ = std::move(reordered);
    }
    auto& nodes = index.nodes_;
    index.by_backend_.reserve(nodes.size());
    index.by_node_id_.reserve(nodes.size());
    for (size_t at = 0; at < nodes.size(); ++at) {
      DomNode& node = nodes[at];
      const Links& link = links_[at];
      node.parent = link.parent == kNone ? std::nullopt : std::optional<size_t>(link.parent);
      if (node.node_type == kElement) {
        for (char& c : node.local_name) c = ascii_lower(c);
      } else {
        node.local_name.clear();
      }
      if (node.node_type == kDocument) {
        if (!node.base_url) node.base_url = node.document_url;
      } else {
        node.base_url.reset();
        node.document_url.reset();
      }
      const bool own = link.relation != Relation::child || node.node_type == kDocument ||
                       node.node_type == kFragment;
      node.scope = own || !node.parent ? at : nodes[*node.parent].scope;
      if (link.relation == Relation::shadow_root && node.parent)
        nodes[*node.parent].shadow_roots.push_back(at);
      index.by_backend_[node.backend_node_id] = at;
      index.by_node_id_[node.node_id] = at;
    }
    return index;
  }

 private:
  enum class Kind { reply, node, children, shadow_roots, attributes };
  struct Frame {
    Kind kind;
    uint32_t node = 0;
    Member member = Member::other;
  };
  struct Scalar {
    std::optional<int64_t> integer;
    std::string* text = nullptr;
  };

  uint32_t new_node(uint32_t parent, Relation relation) {
    const auto made = static_cast<uint32_t>(raw_.size());
    raw_.emplace_back();
    Links& link = links_.emplace_back();
    link.relation = relation;
    if (parent == kNone) return made;
    link.parent = parent;
    raw_.back().parent = parent;
    Links& owner = links_[parent];
    // Document order is the text's order while a node's lists come as
    // children, shadow roots, frame document, each once.
    if (static_cast<uint8_t>(relation) < last_relation(owner)) in_order_ = false;
    if (relation == Relation::content_document) {
      owner.content_document = made;
      return made;
    }
    uint32_t& first = relation == Relation::child ? owner.first_child : owner.first_shadow;
    uint32_t& last = relation == Relation::child ? owner.last_child : owner.last_shadow;
    if (last == kNone)
      first = made;
    else
      links_[last].next = made;
    last = made;
    return made;
  }
  static uint8_t last_relation(const Links& link) {
    if (link.content_document != kNone) return 3;
    if (link.first_shadow != kNone) return 2;
    return link.first_child != kNone ? 1 : 0;
  }
  // A list member begins (again) on the node: a later one replaces it.
  void begin_list(uint32_t node, uint8_t bit) {
    Links& link = links_[node];
    if (link.seen & bit) in_order_ = false;
    link.seen |= bit;
    if (bit == 1) link.first_child = link.last_child = kNone;
    if (bit == 2) link.first_shadow = link.last_shadow = kNone;
    if (bit == 4) link.content_document = kNone;
  }

  // Where a value that begins now goes: a new node, a list of the node,
  // one of its fields, or nowhere.
  enum class Place { nothing, node, children, shadow_roots, attributes };
  Place place_of_value(bool is_container, bool is_array, uint32_t& node) {
    if (stack_.empty()) return Place::nothing;
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::reply:
        if (top.member != Member::root) return Place::nothing;
        if (root_) in_order_ = false;
        node = new_node(kNone, Relation::root);
        root_ = node;
        return Place::node;
      case Kind::children:
        node = new_node(top.node, Relation::child);
        return Place::node;
      case Kind::shadow_roots:
        node = new_node(top.node, Relation::shadow_root);
        return Place::node;
      case Kind::attributes:
        attribute_items_.emplace_back();
        return Place::nothing;
      case Kind::node:
        break;
    }
    switch (top.member) {
      case Member::children:
        begin_list(top.node, 1);
        node = top.node;
        return is_array ? Place::children : Place::nothing;
      case Member::shadow_roots:
        begin_list(top.node, 2);
        node = top.node;
        return is_array ? Place::shadow_roots : Place::nothing;
      case Member::attributes:
        raw_[top.node].attributes.clear();
        node = top.node;
        return is_array ? Place::attributes : Place::nothing;
      case Member::content_document: {
        begin_list(top.node, 4);
        node = new_node(top.node, Relation::content_document);
        return Place::node;
      }
      default:
        if (is_container) scalar_into(top, Scalar{});
        return Place::nothing;
    }
  }

  bool open(bool is_object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) {
      if (is_object) {
        stack_.push_back({Kind::reply});
      } else {
        skipping_ = 1;
      }
      return true;
    }
    uint32_t node = 0;
    const Place place = place_of_value(true, !is_object, node);
    switch (place) {
      case Place::node:
        if (is_object) {
          stack_.push_back({Kind::node, node});
        } else {
          skipping_ = 1;
        }
        break;
      case Place::children:
        stack_.push_back({Kind::children, node});
        break;
      case Place::shadow_roots:
        stack_.push_back({Kind::shadow_roots, node});
        break;
      case Place::attributes:
        attribute_items_.clear();
        stack_.push_back({Kind::attributes, node});
        break;
      case Place::nothing:
        skipping_ = 1;
        break;
    }
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (stack_.empty()) return true;
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.kind == Kind::attributes) {
      auto& attributes = raw_[frame.node].attributes;
      for (size_t i = 0; i + 1 < attribute_items_.size(); i += 2) {
        auto& name = attribute_items_[i];
        auto& value = attribute_items_[i + 1];
        if (!name || !value) continue;
        for (char& c : *name) c = ascii_lower(c);
        auto same = std::find_if(attributes.begin(), attributes.end(),
                                 [&](const auto& pair) { return pair.first == *name; });
        if (same != attributes.end())
          same->second = std::move(*value);
        else
          attributes.emplace_back(std::move(*name), std::move(*value));
      }
      attribute_items_.clear();
    }
    return true;
  }

  bool scalar(Scalar value) {
    if (skipping_ > 0 || stack_.empty()) return true;
    Frame& top = stack_.back();
    if (top.kind == Kind::attributes) {
      attribute_items_.emplace_back();
      if (value.text) attribute_items_.back() = std::move(*value.text);
      return true;
    }
    const bool field = top.kind == Kind::node && top.member != Member::children &&
                       top.member != Member::shadow_roots && top.member != Member::attributes &&
                       top.member != Member::content_document;
    if (field) {
      scalar_into(top, value);
    } else {
      uint32_t ignored = 0;
      place_of_value(false, false, ignored);
    }
    return true;
  }

  // A field of the node: the later of two members with one name wins.
  void scalar_into(const Frame& top, const Scalar& value) {
    DomNode& raw = raw_[top.node];
    const int64_t number = value.integer.value_or(0);
    switch (top.member) {
      case Member::node_type:
        raw.node_type = number;
        break;
      case Member::backend_node_id:
        raw.backend_node_id = number;
        break;
      case Member::node_id:
        raw.node_id = number;
        break;
      case Member::local_name:
        raw.local_name = value.text ? std::move(*value.text) : std::string();
        break;
      case Member::base_url:
        raw.base_url = value.text ? std::optional(std::move(*value.text)) : std::nullopt;
        break;
      case Member::document_url:
        raw.document_url = value.text ? std::optional(std::move(*value.text)) : std::nullopt;
        break;
      default:
        break;
    }
  }

  // Each node's own members as read; the parents, scopes and names are
  // put right once the whole reply is read.
  std::vector<DomNode> raw_;
  std::vector<Links> links_;
  bool in_order_ = true;
  std::optional<uint32_t> root_;
  std::vector<Frame> stack_;
  std::vector<std::optional<std::string>> attribute_items_;
  uint64_t skipping_ = 0;
};

DomIndex DomIndex::build(std::string_view reply_text) {
  DomIndexBuilder builder;
  // About one node for every hundred bytes of a browser's reply.
  builder.reserve(reply_text.size() / 100);
  // nlohmann's lexer would take a NUL byte for the end of the text.
  if (reply_text.find('\0') != std::string_view::npos) return {};
  const bool ok = Json::sax_parse(reply_text.begin(), reply_text.end(), &builder,
                                  Json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return {};
  return builder.finish();
}

std::optional<size_t> DomIndex::index_of_node_id(int64_t node_id) const {
  const auto found = by_node_id_.find(node_id);
  if (found == by_node_id_.end()) return std::nullopt;
  return found->second;
}

std::optional<size_t> DomIndex::index_of_backend(int64_t backend_node_id) const {
  const auto found = by_backend_.find(backend_node_id);
  if (found == by_backend_.end()) return std::nullopt;
  return found->second;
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
    return std::nullopt;
  }
  for (auto at = nodes_[node].parent; at; at = nodes_[*at].parent) {
    if (nodes_[*at].scope != scope) return std::nullopt;
    if (is_element(*at, "form")) return at;
  }
  return std::nullopt;
}

std::optional<size_t> DomIndex::default_button(size_t form) const {
  if (form >= nodes_.size()) return std::nullopt;
  const size_t scope = nodes_[form].scope;
  for (size_t i = scope; i < nodes_.size(); ++i)
    if (nodes_[i].scope == scope && is_submit_button(i) && form_owner(i) == form) return i;
  return std::nullopt;
}

std::optional<size_t> DomIndex::document_of(size_t node) const {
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
    const auto document = document_of(*form);
    if (!document || !nodes_[*document].document_url) return std::nullopt;
    address = url::parse(*nodes_[*document].document_url);
  }
  if (!address) return std::nullopt;
  if (get) address->query.reset();
  return Activation{Activation::Kind::form, address->href(), get};
}

namespace {
std::optional<Activation> press_from(const DomIndex& index, std::optional<size_t> at) {
  const auto& nodes = index.nodes();
  for (; at; at = nodes[*at].parent) {
    const DomNode& node = nodes[*at];
    if (node.node_type == kDocument) return std::nullopt;
    const bool link =
        node.node_type == kElement && (node.local_name == "a" || node.local_name == "area");
    if (link) {
      auto href = index.attribute(*at, "href");
      if (!href) href = index.attribute(*at, "xlink:href");
      if (href) {
        auto resolved = index.resolve_url(*at, *href);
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
      return labelled && is_labelable(*labelled) && *labelled == *aimed;
    }
    // The label's subtree follows it in document order: a node belongs to
    // it while its parent does, up to the first node that does not.
    for (size_t i = *at + 1; i < nodes_.size(); ++i) {
      const auto up = nodes_[i].parent;
      if (!up || *up < *at) return false;
      if (nodes_[i].scope == scope && is_labelable(i)) return i == *aimed;
    }
    return false;
  }
  return false;
}

}  // namespace qm::browser
