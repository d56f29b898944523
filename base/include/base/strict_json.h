// A strict reader of JSON text for stored records: the text must hold one
// JSON value followed by nothing but white space, no object may name a
// member twice, and nesting is limited. Built on nlohmann's SAX interface so
// that duplicates are seen before the value is assembled into a map (which
// would silently keep only one of them). Numbers keep their written kind:
// an integer written with a fraction or an exponent reads as a float, and an
// integer beyond 64 bits reads as a float too, so readers that want integers
// can refuse both. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm {

struct JsonReadError {
  enum class Kind {
    syntax,  // not JSON, or trailing text after the value
    eof,     // the text ended inside the value
    data,    // well-formed JSON of the wrong shape (duplicates, depth, members)
  };
  Kind kind = Kind::syntax;
  std::string message;
};

// Nesting of arrays and objects deeper than this is refused.
inline constexpr size_t kStrictJsonMaxDepth = 128;

// Reads `text` as one JSON value. Refuses trailing text other than space,
// tab, line feed and carriage return, a member given twice in one object,
// nesting deeper than `max_depth` and ill-formed UTF-8 in strings.
Result<Json, JsonReadError> parse_strict_json(std::string_view text,
                                              size_t max_depth = kStrictJsonMaxDepth);

}  // namespace qm
