// The quoted form a piece of outside text takes inside an error sentence:
// double quotes around it, with quotes, backslashes and control characters
// escaped, so the sentence shows exactly what was refused and stays on one
// line.
#pragma once

#include <string>
#include <string_view>

namespace qm {

std::string quote_for_message(std::string_view text);

}  // namespace qm
