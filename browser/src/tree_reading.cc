// Reading a page's accessibility tree too large to ask for at once: the
// root, then only the nodes the outline reaches within its budget, each
// reply held to a cap of its own. A node is read alone (its subtree may be
// the rest of the page), except the children of a wide node, read with
// their subtrees a page at a time; so a page of a few hundred thousand
// elements side by side costs the snapshot what the outline shows, not the
// page.
#include <unordered_map>
#include <unordered_set>

#include "browser/manager.h"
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

const Json& tree_member(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

bool read_timed_out(const Error& error) { return error.message.ends_with(" timed out"); }

std::chrono::nanoseconds reading_time_left(const CdpClock& clock, CdpClock::Instant deadline) {
  const auto now = clock.now();
  return deadline > now ? std::chrono::nanoseconds(deadline - now) : std::chrono::nanoseconds(0);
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
    const Json& id = tree_member(piece, "nodeId");
    if (!id.is_string() || !have.insert(id.get<std::string>()).second) return;
    const Json& children = tree_member(piece, "childIds");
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
    const Json& listed = tree_member(reply, "nodes");
    if (listed.is_array())
      for (const Json& piece : listed) add(piece);
  }
};

}  // namespace

BResult<BrowserTab::Tree> BrowserTab::read_tree_in_pieces(CdpClock::Instant deadline,
                                                          const CancellationToken& token) {
  const CdpClock& clock = *manager.clock();
  Tree tree;
  // A read whose time ran out is left waiting: the page is still building
  // its answer, and the next snapshot must know.
  auto ran_out = [&](PendingCall& call) {
    tree.cut = tree.late = true;
    if (!call.answered()) tree.unfinished = std::move(call);
  };
  // Node ids stay the same from one piece to the next only while the
  // browser keeps its accessibility tree for the protocol.
  auto enabling =
      CdpConnection::begin(connection, "Accessibility.enable", Json::object(), session_id);
  auto enabled = enabling.wait(token, reading_time_left(clock, deadline), true);
  if (!enabled.ok()) {
    if (!read_timed_out(enabled.error())) return Err(std::move(enabled).error());
    ran_out(enabling);
    return tree;
  }
  struct Disable {
    const BrowserTab& tab;
    ~Disable() { tab.send_no_reply("Accessibility.disable", Json::object()); }
  } disable{*this};
  TreeBuilder builder{tree};
  auto rooting = CdpConnection::begin(connection, "Accessibility.getRootAXNode", Json::object(),
                                      session_id, kTreePieceBytes);
  auto root = rooting.wait(token, reading_time_left(clock, deadline), true);
  if (!root.ok()) {
    if (read_timed_out(root.error())) {
      ran_out(rooting);
      return tree;
    }
    if (root.error().message != kPageTooLarge) return Err(std::move(root).error());
    tree.cut = true;
    return tree;
  }
  builder.add(tree_member(*root, "node"));
  std::unordered_set<std::string> tried;
  size_t reads = 0;
  // A failure that ends the reading: the tab or the browser went.
  std::optional<Error> failure;
  auto read_alone = [&](int64_t backend) {
    return CdpConnection::begin(connection, "Accessibility.getPartialAXTree",
                                {{"backendNodeId", backend}, {"fetchRelatives", false}}, session_id,
                                kTreePieceBytes);
  };
  // The outline is drawn again after every round: only the nodes it reaches
  // within its budget and depth are read.
  while (!failure && !tree.late) {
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
      if (failure || tree.late) break;
      auto reply = read.call.wait(token, reading_time_left(clock, deadline), true);
      if (!reply.ok() && read.with_subtree && reply.error().message == kPageTooLarge) {
        // Too large with its subtree: alone, its children read as any are.
        ++reads;
        read.call = read_alone(*backend_id_of(read.id));
        reply = read.call.wait(token, reading_time_left(clock, deadline), true);
      }
      if (!reply.ok()) {
        if (read_timed_out(reply.error()))
          ran_out(read.call);
        else if (reply.error().message == kPageTooLarge)
          tree.cut = true;
        else
          failure = reply.error();
        continue;
      }
      // Only a reply that begins with the node asked for is the node's.
      const Json& listed = tree_member(*reply, "nodes");
      if (!listed.is_array() || listed.empty() || tree_member(listed.front(), "nodeId") != read.id)
        continue;
      if (read.with_subtree)
        builder.add_all(*reply);
      else
        builder.add(listed.front());
    }
    // The round's last read is the one the page answers last.
    if (tree.late && !round.empty() && !round.back().call.answered())
      tree.unfinished = std::move(round.back().call);
  }
  if (failure) return Err(std::move(*failure));
  return tree;
}

}  // namespace qm::browser
