// The JSON value every folder shares. nlohmann::json keeps object members in a
// std::map, so members stay sorted by key in ascending byte order and print
// that way; integers and floating-point numbers stay distinct kinds, so 1 and
// 1.0 keep their written forms.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qm {

using Json = nlohmann::json;

}  // namespace qm

// The value type's member functions are compiled once, in json.cc, instead
// of in every source that uses JSON.
extern template class nlohmann::basic_json<>;

namespace qm {

// Compact JSON text of a value, object keys in ascending byte order; invalid
// UTF-8 in strings is replaced rather than throwing.
std::string to_json_text(const Json& value);

// Equality that also tells number kinds apart: 1 and 1.0 differ, as do 1 and
// 1u only when their values differ (both are integers).
bool json_identical(const Json& a, const Json& b);

// The kind of a JSON value as a short English noun ("a string", "an array",
// "null", ...) for error sentences.
std::string_view json_kind_name(const Json& value);

// A value as the readers of typed records name what they were given instead
// ("integer `7`", "string \"x\"", "sequence", "map", ...), for sentences
// such as "invalid type: <it>, expected a string". Never throws.
std::string describe_json_value(const Json& value);

}  // namespace qm
