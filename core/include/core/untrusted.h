// The untrusted-content wrapper: text from outside the user's own typing
// reaches the model only inside an <untrusted-KIND ...> block, with any
// tag-like text inside defused so it cannot close the block or open another.
// Pure function.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::core {

using UntrustedAttributes = std::vector<std::pair<std::string, std::string>>;

// "<untrusted-K a=\"v\">\n" + defused content + "\n</untrusted-K>".
std::string wrap_untrusted(std::string_view kind, const UntrustedAttributes& attributes,
                           std::string_view content);

// Every "<" that, after optional white space, an optional "/" and optional
// white space, is followed by "untrusted" in any ASCII case becomes "‹".
std::string defuse_untrusted(std::string_view text);

}  // namespace qm::core
