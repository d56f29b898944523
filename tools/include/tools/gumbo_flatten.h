// gumbo's clean-up recurses once per level of its tree, so freeing a tree
// nested tens of thousands deep would run out of stack. Readers that find a
// tree past their depth limit make it flat first: every node a child of the
// document and no other node with children, so that the clean-up still
// frees every node but recurses once.
#pragma once

#include <gumbo.h>

namespace qm::tools {

// Makes `output`'s tree flat, with `options`' allocator; call it right
// before gumbo_destroy_output, as the tree means nothing afterwards.
void flatten_gumbo_output(const GumboOptions& options, GumboOutput& output);

}  // namespace qm::tools
