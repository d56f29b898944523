// Tests on an address as the page rules judge it, cleaned of every ASCII
// space and control character and lowered with ASCII rules, read in place
// instead of building the cleaned copy (which every address, image and
// stylesheet string of a page would otherwise cost).
#pragma once

#include <string_view>

namespace qm::tools {

// Whether the cleaned, lowered address begins with `prefix` (lower case).
// Every address begins with the empty prefix.
bool cleaned_address_starts_with(std::string_view address, std::string_view prefix);

// Whether nothing is left of the address once it is cleaned.
bool cleaned_address_is_empty(std::string_view address);

}  // namespace qm::tools
