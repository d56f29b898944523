// Reading a whole-document reply into the index: one pass of the JSON
// reader's SAX interface with a stack of the reader's own.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "base/json.h"
#include "browser/dom.h"
#include "dom_reply_bytes.h"

namespace qm::browser {
namespace {

constexpr int64_t kElement = 1;
constexpr int64_t kDocument = 9;
constexpr int64_t kFragment = 11;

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

// Whether `key` is `name`, compared at a length known here, which the
// compiler does without a call.
template <size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return std::memcmp(key.data(), name, N - 1) == 0;
}

Member member_named(std::string_view key, bool top) {
  if (top) return key == "root" ? Member::root : Member::other;
  // Most members of a node are none of these; the length tells most apart.
  switch (key.size()) {
    case 6:
      return is(key, "nodeId") ? Member::node_id : Member::other;
    case 7:
      return is(key, "baseURL") ? Member::base_url : Member::other;
    case 8:
      if (is(key, "children")) return Member::children;
      return is(key, "nodeType") ? Member::node_type : Member::other;
    case 9:
      return is(key, "localName") ? Member::local_name : Member::other;
    case 10:
      return is(key, "attributes") ? Member::attributes : Member::other;
    case 11:
      if (is(key, "shadowRoots")) return Member::shadow_roots;
      return is(key, "documentURL") ? Member::document_url : Member::other;
    case 13:
      return is(key, "backendNodeId") ? Member::backend_node_id : Member::other;
    case 15:
      return is(key, "contentDocument") ? Member::content_document : Member::other;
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
      index.by_backend_.emplace_back(node.backend_node_id, at);
      index.by_node_id_.emplace_back(node.node_id, at);
    }
    key_by_id(index.by_backend_);
    key_by_id(index.by_node_id_);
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

  // Sorts (id, node) pairs listed in node order and keeps the last node of
  // each id. Whole pairs are compared, so a node's order among those of its
  // id holds without the buffer a stable sort takes; a browser numbers its
  // nodes as it makes them, so the list is often in order already.
  static void key_by_id(DomIndex::IdList& ids) {
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    size_t kept = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + 1 < ids.size() && ids[i + 1].first == ids[i].first) continue;
      ids[kept++] = ids[i];
    }
    ids.resize(kept);
  }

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
      attributes.reserve(attributes.size() + attribute_items_.size() / 2);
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
  const char* text = reply_text.data();
  const bool ok =
      Json::sax_parse(dom_reply::ReplyByte{text}, dom_reply::ReplyByte{text + reply_text.size()},
                      &builder, Json::input_format_t::json, /*strict=*/true,
                      /*ignore_comments=*/false);
  if (!ok) return {};
  return builder.finish();
}

}  // namespace qm::browser
