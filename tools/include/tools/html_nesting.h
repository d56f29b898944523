// A cost guard for the tree builder. gumbo tests element scopes by walking
// its whole stack of open elements, so a page nested tens of thousands deep
// costs time that grows with the square of its depth. This pass reads the
// raw tags once, keeps a rough stack of open elements (implied ends of the
// common elements, raw text skipped, formatting elements reopened) and
// answers where that stack first grows past `limit`; the page check then
// parses only the text before that point first. The estimate decides
// nothing about the page: only a parsed tree does.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::tools {

inline constexpr size_t kNestingEstimateLimit = 512;

// The byte offset of the start tag at which the estimate first exceeds
// `limit`, or npos.
size_t nesting_estimate_cut(std::string_view html, size_t limit = kNestingEstimateLimit);

}  // namespace qm::tools
