// Hook: one policy hook of the chain the engine consults at turn start,
// before each model call and before each tool call. Shared objects whose
// operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "core/event.h"

namespace qm::core {

struct HookContext {
  std::string root;
  uint8_t setting = 0;
  std::optional<std::string> tool_id;  // absent at pre_model_call
  std::optional<std::string> tool;     // absent at pre_model_call
  Json payload;                        // the call's arguments, or the whole ModelRequest as JSON
  Uuid session_id;
};

class Hook {
 public:
  virtual ~Hook() = default;
  // Cannot fail: a hook that cannot decide answers one of its four decisions.
  virtual HookDecision evaluate(HookPoint point, const HookContext& ctx) = 0;
  // Whether the session holds outside content as of the given call; absent
  // means no opinion (the default).
  virtual std::optional<bool> classify_content(const Uuid& session_id,
                                               const std::optional<std::string>& call_id);
};

// One entry of a chain: the hook with the name of its type. The turn setup
// checks a chain by these names (which hooks it holds, in which order) and
// they are how a chain is described in logs and tests.
struct NamedHook {
  std::string type_name;  // "PathGuard", "ApprovalGate", ...
  std::shared_ptr<Hook> hook;
};

// Evaluated in list order.
using HookChain = std::vector<NamedHook>;

// The type names of a chain, in order.
std::vector<std::string> hook_type_names(const HookChain& chain);
// The first entry of that type, or null.
const NamedHook* find_hook(const HookChain& chain, std::string_view type_name);

}  // namespace qm::core
