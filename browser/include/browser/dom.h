// A flat copy of one whole-document reply of the browser, in document order
// (a node's children, then its shadow roots, then its frame's document), and
// the rules that read it: which element a press on a node counts for, and
// what a press or a key on an element starts (a link or a form submission).
// Built for one question and thrown away. The reply is read from its text in
// one pass with a stack of its own, so no nesting depth reaches the native
// stack; the connection's message cap bounds its size. Every member the page
// or the browser got wrong takes its default; nothing here fails or throws.
// A built index is a plain value, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/page_records.h"

namespace qm::browser {

struct DomNode {
  std::optional<size_t> parent;
  int64_t node_type = 0;
  std::string local_name;  // lower case, elements only
  // Names in lower case, each once; a page's few attributes are found
  // faster in a list than through a hash map.
  std::vector<std::pair<std::string, std::string>> attributes;
  int64_t backend_node_id = 0;
  int64_t node_id = 0;
  std::optional<std::string> base_url;      // documents only
  std::optional<std::string> document_url;  // documents only
  size_t scope = 0;
  std::vector<size_t> shadow_roots;
};

class DomIndex {
 public:
  enum class Key { enter, space };

  // The index of a reply's text, `{"root": {...}}`; empty when there is no
  // root or the text is not JSON.
  static DomIndex build(std::string_view reply_text);

  const std::vector<DomNode>& nodes() const { return nodes_; }
  std::optional<size_t> index_of_node_id(int64_t node_id) const;
  std::optional<size_t> index_of_backend(int64_t backend_node_id) const;
  std::optional<std::string> attribute(size_t node, std::string_view lower_name) const;
  std::optional<size_t> element_by_id(size_t scope, std::string_view id) const;
  bool is_labelable(size_t node) const;
  bool is_submit_button(size_t node) const;
  std::optional<size_t> form_owner(size_t node) const;
  std::optional<size_t> default_button(size_t form) const;
  std::optional<std::string> resolve_url(size_t node, std::string_view text) const;
  std::optional<Activation> form_submission(size_t element, std::optional<size_t> submitter) const;
  std::optional<Activation> press_activation(int64_t backend_node_id) const;
  std::optional<Activation> key_activation(size_t focused, Key key) const;
  // Whether a press the hit test placed on `hit` counts as one on `target`
  // (both backend node ids).
  bool activation_target(int64_t target, int64_t hit) const;

 private:
  friend class DomIndexBuilder;
  bool is_element(size_t node, std::string_view local_name) const;
  std::optional<size_t> document_of(size_t node) const;

  // Each id once, with the last node that has it, in ascending order of
  // id: two flat lists, laid out in one pass and searched by halving,
  // rather than a hash map's node for every node of the page.
  using IdList = std::vector<std::pair<int64_t, size_t>>;
  static std::optional<size_t> find_id(const IdList& ids, int64_t id);

  std::vector<DomNode> nodes_;
  IdList by_backend_;
  IdList by_node_id_;
};

}  // namespace qm::browser
