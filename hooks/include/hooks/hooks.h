// The six policy hooks of this module. Each acts at one hook point, inspects
// the call or request in hand and answers one decision; at every other point
// it allows. Hooks never fail: every problem ends in one of the four
// decisions. They are immutable once built, keep no per-call state, and may
// be evaluated from several threads at once (ConnectorTaint's scans share the
// process-wide taint cache behind its lock).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/event_sink.h"
#include "core/hook.h"
#include "hooks/taint.h"

namespace qm::hooks {

// Denies any call whose `permission_level` is the text "full_access".
class FullAccessDeny final : public core::Hook {
 public:
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;
};

// Denies a call whose `path`, `filename`, `from` or `to` text is absolute or
// climbs out with "..". Only screens arguments; the tools confine paths.
class PathGuard final : public core::Hook {
 public:
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;
};

// Asks approval for MCP tools and for calls that replace a file, and in
// strict mode for every new document.
class ApprovalGate final : public core::Hook {
 public:
  explicit ApprovalGate(bool strict) : strict_(strict) {}
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;

 private:
  const bool strict_;
};

// Masks identifiers in the whole model request before every model call.
class PiiRedact final : public core::Hook {
 public:
  explicit PiiRedact(bool enabled) : enabled_(enabled) {}
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;

 private:
  const bool enabled_;
};

// Masks identifiers in the outgoing text arguments of the web search, mail
// search and Notion tools.
class WebEgressRedact final : public core::Hook {
 public:
  explicit WebEgressRedact(bool enabled) : enabled_(enabled) {}
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;

 private:
  const bool enabled_;
};

// Once the chat has taken in content the user did not type, asks approval
// for tools that write or send data out, for browser actions, for saving to
// memory and for fetching addresses that came from nowhere in the chat.
class ConnectorTaint final : public core::Hook {
 public:
  explicit ConnectorTaint(std::shared_ptr<core::EventSink> log,
                          TaintCache& cache = TaintCache::global())
      : log_(std::move(log)), cache_(cache) {}
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;
  std::optional<bool> classify_content(const Uuid& session_id,
                                       const std::optional<std::string>& call_id) override;

 private:
  const std::shared_ptr<core::EventSink> log_;
  TaintCache& cache_;
};

}  // namespace qm::hooks
