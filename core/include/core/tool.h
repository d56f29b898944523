// Tool: the interface every model tool implements. Tools are shared objects
// (std::shared_ptr) whose operations may be called from any thread; several
// turns may hold the same tool at once. The engine never runs two operations
// of one turn at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/model_types.h"
#include "core/project_scope.h"

namespace qm::core {

enum class ToolEffect : uint8_t {
  read_only = 0,
  create_or_update = 1,
  change_or_external = 2,
  conversation_only = 3,
};

// The approval a call runs under after the user approved its card.
struct ApprovalRecord {
  std::string call_id;
  std::string tool;
  std::optional<Json> resolved;  // the approval request's resolved value
  std::optional<Json> choice;    // the user's choice on the card, if any
  bool operator==(const ApprovalRecord&) const = default;
};

// The per-call context the engine builds for every tool call.
struct ToolContext {
  ProjectScope scope;
  std::string call_id;
  std::string tool_name;
  Uuid session_id;
  std::optional<Json> resolved;  // an approved call's card value
  // Present only when the call runs after its card was approved.
  std::optional<ApprovalRecord> approval;
};

struct ToolOutput {
  std::vector<Provenance> provenance;
  Json content;
  bool ok = true;
};

// A tool's failure: a description the engine writes into the call's result.
using ToolError = std::string;

class Tool {
 public:
  virtual ~Tool() = default;

  // A fresh spec each time; the name identifies the tool and must not change.
  virtual ToolSpec spec() const = 0;
  virtual ToolEffect effect() const = 0;

  // Asked only when a call is about to stop on an approval card; the value
  // becomes the card's resolved value. A preparation that reads the network
  // checks `stop` before each request and fails when Stop came: its failure
  // is the call's result, and the turn then ends cancelled. The batch waits
  // for it without watching Stop, so one that finishes raises its card.
  // Default: no value.
  virtual Result<std::optional<Json>, ToolError> prepare(const ToolContext& ctx, const Json& args,
                                                         const CancellationToken& stop);

  // True when the call always needs the user's approval.
  virtual bool overwrites(const ToolContext& ctx, const Json& args) const = 0;

  // Narrows an approved card's arguments by the user's choice. Default fails
  // with "this approval card has no parts to leave out".
  virtual Result<Json, std::string> leave_out(const Json& card_args, const Json& choice) const;

  // One sentence on how to find out whether an action of unknown outcome
  // took place. Default: "Check whether it happened before you ask for it again."
  virtual std::string retry_hint() const;

  // Runs the call. The engine races it against Stop and may abandon it at any
  // point: the context and arguments are the call's own copies, and `stop`
  // is cancelled when the engine stops waiting.
  virtual Result<ToolOutput, ToolError> call(ToolContext ctx, Json args,
                                             CancellationToken stop) = 0;
};

using ToolList = std::vector<std::shared_ptr<Tool>>;

}  // namespace qm::core
