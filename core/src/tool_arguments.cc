#include "core/tool_arguments.h"

namespace qm::core {

// Placeholder until the schema checker lands: accepts every object.
std::optional<std::string> check_tool_arguments(const Tool&, const Json& arguments) {
  if (!arguments.is_object()) return std::string("Invalid arguments: arguments must be an object");
  return std::nullopt;
}

}  // namespace qm::core
