// Default behaviour the engine's interfaces give their implementations.
#include "core/hook.h"
#include "core/model_provider.h"
#include "core/tool.h"

namespace qm::core {

// Succeeds with an empty optional, so a tool that doesn't override this reports no prepared value
// rather than an error.
Result<std::optional<Json>, ToolError> Tool::prepare(const ToolContext&, const Json&,
                                                     const CancellationToken&) {
  return std::optional<Json>();
}

Result<Json, std::string> Tool::leave_out(const Json&, const Json&) const {
  return Err(std::string("this approval card has no parts to leave out"));
}

std::string Tool::retry_hint() const {
  return "Check whether it happened before you ask for it again.";
}

// No value is distinct from both true and false.
std::optional<bool> Hook::classify_content(const Uuid&, const std::optional<std::string>&) {
  return std::nullopt;
}

// Message "a" with causes "b" and "c" reads "a: b: c".
std::string ModelError::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

}  // namespace qm::core
