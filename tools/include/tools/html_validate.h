// The check that an HTML page is self-contained and inert: no scripts,
// event handlers, forms, frames, plug-ins, media or outside resources, and
// stylesheets within the stylesheet rules. Every address must be an
// in-page anchor or an embedded image, except that links of `a` and `area`
// may go to web pages and mail addresses. The page is parsed into a
// PageTree and walked; then every start tag of the raw text is read once
// more, so that an element the tree builder drops (gumbo ignores markup
// inside `select` that newer parsers keep) is still judged. Pure
// functions; any thread, several at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/html_page_tree.h"

namespace qm::tools {

inline constexpr size_t kHtmlPageLimit = 2'097'152;

// Success, or the sentence naming the first problem found. `html` is UTF-8.
Result<void, std::string> validate_html_page(std::string_view html);

// The element and attribute rules for one element: its local name (any
// case), namespace and attributes with decoded values.
Result<void, std::string> check_element_rules(NodeNamespace space, std::string_view local_name,
                                              std::span<const AttributeView> attributes);
Result<void, std::string> check_element_rules(NodeNamespace space, std::string_view local_name,
                                              const std::vector<PageAttribute>& attributes);

// The depth walk over a finished tree: false when a node lies deeper than
// 256.
bool page_tree_within_depth(const PageTree& tree);

// The element and attribute rules over every start tag of the raw text,
// values decoded with decode_char_refs, and, past a select start tag, the
// stylesheet rules over the text that follows a style start tag up to its
// end tag, read as an HTML style holds it and (past an svg or math start
// tag) as a foreign one does.
Result<void, std::string> check_raw_start_tags(std::string_view html);

}  // namespace qm::tools
