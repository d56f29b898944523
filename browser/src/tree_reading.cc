// Reading a page's accessibility tree too large to ask for at once: the
// root, then only the nodes the outline reaches within its budget, each
// reply held to a cap of its own. A node is read alone (its subtree may be
// the rest of the page), except the children of a wide node, read with
// their subtrees a page at a time; so a page of a few hundred thousand
// elements side by side costs the snapshot what the outline shows, not the
// page.
#include <unordered_map>
#include <unordered_set>

#include "browser/snapshot.h"
#include "browser/tab.h"

namespace qm::browser {
namespace {

// A node with more children than this is wide: its children are read with
// their subtrees, a page at a time.
constexpr size_t kChildrenAtOnce = 64;
// The nodes asked for at once, their calls all sent before the first reply
// is awaited.
constexpr size_t kChildPage = 200;
// The calls one snapshot may make.
constexpr size_t kMaxReads = 6000;

const Json& member_of(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

bool timed_out(const Error& error) { return error.message.ends_with(" timed out"); }

// A read that may be given up for a cut snapshot: the page was too large
// or too slow to answer, while the browser itself is still there.
bool page_too_much(const Error& error) {
  return error.message == kPageTooLarge || timed_out(error);
}

// The browser names a node of the document by its element's backend id;
// a node of its own making (a list marker's text) has a negative one.
std::optional<int64_t> backend_id_of(const std::string& node_id) {
  if (node_id.empty() || node_id.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : node_id) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return std::nullopt;
  return value;
}

struct TreeBuilder {
  BrowserTab::Tree& tree;
  std::unordered_set<std::string> have;
  std::unordered_map<std::string, std::string> parent_of;
  std::unordered_map<std::string, size_t> child_count;

  void add(const Json& piece) {
    const Json& id = member_of(piece, "nodeId");
    if (!id.is_string() || !have.insert(id.get<std::string>()).second) return;
    const Json& children = member_of(piece, "childIds");
    size_t count = 0;
    if (children.is_array())
      for (const Json& child : children)
        if (child.is_string()) {
          parent_of.try_emplace(child.get<std::string>(), id.get<std::string>());
          ++count;
        }
    child_count[id.get<std::string>()] = count;
    tree.nodes.push_back(piece);
  }
  void add_all(const Json& reply) {
    const Json& listed = member_of(reply, "nodes");
    if (listed.is_array())
      for (const Json& piece : listed) add(piece);
  }
};

}  // namespace

BResult<BrowserTab::Tree> BrowserTab::read_tree_in_pieces(const CancellationToken& token) {
  // Node ids stay the same from one piece to the next only while the
  // browser keeps its accessibility tree for the protocol.
  auto enabled = call("Accessibility.enable", Json::object(), token);
  if (!enabled.ok()) return Err(std::move(enabled).error());
  struct Disable {
    const BrowserTab& tab;
    ~Disable() { tab.send_no_reply("Accessibility.disable", Json::object()); }
  } disable{*this};
  Tree tree;
  tree.nodes = Json::array();
  TreeBuilder builder{tree};
  auto root = call_capped("Accessibility.getRootAXNode", Json::object(), kTreePieceBytes, token);
  if (!root.ok()) {
    if (!page_too_much(root.error())) return Err(std::move(root).error());
    tree.cut = true;
    tree.stalled = timed_out(root.error());
    return tree;
  }
  builder.add(member_of(*root, "node"));
  std::unordered_set<std::string> tried;
  size_t reads = 0;
  // A failure that ends the reading; a time-out means the page has stopped
  // answering, and every later read would wait as long.
  std::optional<Error> failure;
  auto give_up = [&](const Error& error) {
    tree.cut = true;
    if (!page_too_much(error)) failure = error;
    if (timed_out(error)) tree.stalled = true;
  };
  auto read_alone = [&](int64_t backend) {
    return CdpConnection::begin(connection, "Accessibility.getPartialAXTree",
                                {{"backendNodeId", backend}, {"fetchRelatives", false}}, session_id,
                                kTreePieceBytes);
  };
  // The outline is drawn again after every round: only the nodes it reaches
  // within its budget and depth are read.
  while (!failure && !tree.stalled) {
    if (token.cancelled() || reads >= kMaxReads) {
      tree.cut = true;
      break;
    }
    RefTable scratch;
    {
      std::lock_guard lock(state_mutex);
      scratch = state.refs;
    }
    std::vector<std::string> missing;
    (void)snapshot::render(tree.nodes, scratch, snapshot::kBudget, &missing);
    // The nodes to read this round, in the order the outline meets them: a
    // child of a wide node with its subtree (items of a list are small), any
    // other node alone (its subtree may be the rest of the page).
    struct Read {
      std::string id;
      bool with_subtree;
      PendingCall call;
    };
    std::vector<Read> round;
    for (const auto& id : missing) {
      if (round.size() == kChildPage || reads >= kMaxReads) break;
      if (!tried.insert(id).second) continue;
      const auto backend = backend_id_of(id);
      const auto parent = builder.parent_of.find(id);
      if (!backend || parent == builder.parent_of.end()) continue;
      const bool wide = builder.child_count[parent->second] > kChildrenAtOnce;
      ++reads;
      round.push_back(
          {id, wide,
           wide ? CdpConnection::begin(connection, "Accessibility.queryAXTree",
                                       {{"backendNodeId", *backend}}, session_id, kTreeChildBytes)
                : read_alone(*backend)});
    }
    if (round.empty()) break;
    for (auto& read : round) {
      auto reply = read.call.wait(token);
      if (failure || tree.stalled) continue;
      if (!reply.ok() && read.with_subtree && reply.error().message == kPageTooLarge) {
        // Too large with its subtree: alone, its children read as any are.
        ++reads;
        reply = read_alone(*backend_id_of(read.id)).wait(token);
      }
      if (!reply.ok()) {
        give_up(reply.error());
        continue;
      }
      // Only a reply that begins with the node asked for is the node's.
      const Json& listed = member_of(*reply, "nodes");
      if (!listed.is_array() || listed.empty() || member_of(listed.front(), "nodeId") != read.id)
        continue;
      if (read.with_subtree)
        builder.add_all(*reply);
      else
        builder.add(listed.front());
    }
  }
  if (failure) return Err(std::move(*failure));
  return tree;
}

}  // namespace qm::browser
