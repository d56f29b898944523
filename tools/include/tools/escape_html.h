// Text placed into HTML the project writes (document previews, dashboard
// pages): "&", "<", ">" and the double quote become entities; the
// apostrophe stays, so values go in double-quoted attributes only. It is the
// file guard's XML escaper, so the Word parts and the pages escape alike.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "file-guard/xml.h"

namespace qm::tools {

inline std::string escape_html(std::string_view text) { return fileguard::escape_xml(text); }

}  // namespace qm::tools
