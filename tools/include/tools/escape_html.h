// Text placed into HTML the project writes (document previews, dashboard
// pages): "&", "<", ">" and the double quote become entities, in that
// order; the apostrophe stays, so values go in double-quoted attributes
// only. The same escaping serves XML text and double-quoted XML attributes
// (the Word parts). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm::tools {

std::string escape_html(std::string_view text);

}  // namespace qm::tools
