// Change records (where a hook's rewrite differs from what it was given, as
// JSON Pointer paths within a size budget) and the small list helpers the
// approval cards use. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::core {

// {"changed": [paths...], "changed_count": n}; the paths kept add up to at
// most 2048 bytes (each costing its JSON string length plus one), the count
// includes those left out. 1 and 1.0 differ.
Json json_changes(const Json& before, const Json& after);
// {"changed": null, "changed_count": null}.
Json unknown_changes();

// One line per attachment: "name" (kind, size) from sender — "subject",
// "?" for any member that is missing or not a string.
std::vector<std::string> attachment_lines(const Json* list);
// Each JSON string wrapped in double quotes; other values skipped.
std::vector<std::string> quoted_list(const Json& values);
// The address between the last "<" and the last ">", else the whole text;
// trimmed of white space.
std::string address_part(std::string_view text);
std::vector<std::string> address_list(const Json& values);

// RFC 6901 escaping of one key: "~" as "~0", "/" as "~1".
std::string escape_pointer_token(std::string_view key);
// Trims Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qm::core
