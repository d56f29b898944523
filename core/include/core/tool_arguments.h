// Checking a tool call's arguments against the tool's input schema before
// the call runs. The checker understands the small subset of JSON Schema
// that the tools' schemas use (anyOf, type, enum, minimum/maximum,
// minLength/maxLength, minItems/maxItems, items, required, properties,
// additionalProperties) and ignores every other keyword. All functions are
// pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/tool.h"

namespace qm::core {

// {"type":"object","properties":properties,"required":[required...],
//  "additionalProperties":false}.
Json object_schema(Json properties, const std::vector<std::string>& required);

// Nothing when `value` fits `schema`; otherwise the first problem, named by
// `path` ("arguments" for the arguments object itself). Never fails on a
// malformed schema: keywords of the wrong kind are ignored.
std::optional<std::string> schema_walk(const Json& schema, const Json& value,
                                       const std::string& path);

// Nothing when `arguments` fit the tool's input_schema; otherwise
// "Invalid arguments: " + the first problem + ". Nothing was done; call the
// tool again with arguments that fit its schema." Has no other failure.
std::optional<std::string> check_tool_arguments(const Tool& tool, const Json& arguments);

// Adds a null member for every required property whose type admits null and
// that `arguments` lack. Does nothing unless both are objects.
void fill_nullable_required(const Json& schema, Json& arguments);

}  // namespace qm::core
