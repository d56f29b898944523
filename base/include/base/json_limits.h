// Reading JSON text that comes from outside (tool arguments, tool servers,
// files, the interface's messages) with a limit on nesting. nlohmann's parser
// itself does not recurse, but nearly everything done with the value
// afterwards does (copying, comparing, dumping, our own walks), so a text of
// a hundred thousand "[" would overflow the stack there. The limit is the
// strict reader's, so stored records and outside texts agree on what is too
// deep. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace qm {

inline constexpr size_t kJsonMaxDepth = kStrictJsonMaxDepth;

struct JsonParseError {
  enum class Kind {
    too_deep,  // refused before parsing
    syntax,    // the parser's own refusal
  };
  Kind kind = Kind::syntax;
  // too_deep: "the value is nested deeper than N levels"; syntax: the
  // parser's full description ("[json.exception.parse_error.101] ...").
  std::string message;
  // The 1-based position of the byte where reading stopped (for too_deep,
  // the bracket that opens the level beyond the limit); 0 when unknown.
  size_t byte = 0;
};

// The 0-based offset of the first "[" or "{" that opens a level deeper than
// `max_depth`, or none when the nesting stays within it. Brackets inside
// strings do not count. Text that is not JSON gets some answer and fails to
// parse anyway.
std::optional<size_t> json_nesting_beyond(std::string_view text, size_t max_depth = kJsonMaxDepth);

// The nesting depth of a value held in memory: 0 for a scalar, 1 for an
// array or object of scalars, and so on. Walks without recursion, so any
// value can be measured.
size_t json_depth(const Json& value);

// Json::parse of `text`, after refusing nesting deeper than `max_depth`.
// Never throws.
Result<Json, JsonParseError> parse_json_bounded(std::string_view text,
                                                size_t max_depth = kJsonMaxDepth);

}  // namespace qm
