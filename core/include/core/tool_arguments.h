// Checking a tool call's arguments against the tool's input schema before
// the call runs. The checker understands the subset of JSON Schema that the
// tools' schemas use.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "core/tool.h"

namespace qm::core {

// Nothing when `arguments` fit the tool's input_schema; otherwise
// "Invalid arguments: " followed by the first mismatch's description, the
// root being named "arguments". Has no other failure.
std::optional<std::string> check_tool_arguments(const Tool& tool, const Json& arguments);

}  // namespace qm::core
