// JSON string text for the writers that put records together by hand.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Appends `text` as a JSON string, quotes included: quotes, backslashes and
// control characters escaped (the short forms where JSON has them), every
// other byte as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm
