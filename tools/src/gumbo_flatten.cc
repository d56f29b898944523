/*
 * Moves every node below the document into the document's own child list, using an explicit stack
 * instead of recursion so that a very deep tree cannot exhaust the call stack.
 */
#include "tools/gumbo_flatten.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qm::tools {

void flatten_gumbo_output(const GumboOptions& options, GumboOutput& output) {
  std::vector<GumboNode*> nodes;
  std::vector<GumboNode*> stack{output.document};
  while (!stack.empty()) {
    GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT &&
        node->type != GUMBO_NODE_TEMPLATE)
      continue;
    GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      auto* child = static_cast<GumboNode*>(children.data[i]);
      nodes.push_back(child);
      stack.push_back(child);
    }
    // Keeps each pointer in one list; if it stayed here too, freeing the output would reach the
    // node twice.
    children.length = 0;
  }
  if (nodes.empty()) return;
  GumboVector& top = output.document->v.document.children;
  void* room = options.allocator(options.userdata, nodes.size() * sizeof(void*));
  if (room == nullptr) std::abort();
  std::memcpy(room, nodes.data(), nodes.size() * sizeof(void*));
  // The walk set this list's length to zero, but its old buffer still has to be freed.
  options.deallocator(options.userdata, top.data);
  top.data = static_cast<void**>(room);
  top.length = top.capacity = static_cast<unsigned>(nodes.size());
}

}  // namespace qm::tools
