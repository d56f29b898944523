// The pre-tool-call hook chain: every hook judges the call in order, every
// answer but allow is recorded in the log, rewrites are applied, and the
// caller gets one combined outcome. Runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/event_sink.h"
#include "core/hook.h"

namespace qm::core {

struct HookOutcome {
  std::vector<std::string> approvals;  // each reason once, in the order first given
  std::optional<std::string> denial;
  Json args;  // the payload after all rewrites
};

// A denial stops the chain; a failed append ends it with that failure.
Result<HookOutcome, SinkError> run_hooks(HookContext context, const HookChain& chain,
                                         EventSink& sink);

}  // namespace qm::core
