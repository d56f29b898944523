// The frame the project tools share: the approval check every write makes,
// the wrapper that runs a tool's blocking body, the digest
// and time texts, and a base class holding the default tool operations.
// Everything here is stateless and safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/tool.h"
#include "tools/error.h"

namespace qm::tools {

using core::ToolContext;
using core::ToolOutput;
using ToolResult = Result<ToolOutput, core::ToolError>;

// The context's approval record when it belongs to this very call; otherwise
// the sentence that starts with `action_label`.
Result<core::ApprovalRecord, std::string> check_card_approval(const ToolContext& ctx,
                                                              std::string_view action_label);
// True exactly when the approval record matches the call.
bool has_matching_approval(const ToolContext& ctx);

// True exactly when args is an object whose "replace" is the JSON value true.
bool replace_arg_overwrites(const Json& args);

// Runs `body` on the calling thread unless `stop` is already cancelled
// ("the tool call was stopped"). The engine calls every tool on one of the
// runtime's blocking workers and races that against Stop, so the body needs
// no thread of its own. A body that throws gives "the tool's task failed".
ToolResult run_tool_blocking(std::function<ToolResult()> body, const CancellationToken& stop);

// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file, read in pieces, never whole.
TResult<std::string> sha256_file(const std::string& path);
// UTC time as 2025-01-02T03:04:05[.fff|.ffffff|.fffffffff]+00:00.
std::string rfc3339_text(std::chrono::sys_time<std::chrono::nanoseconds> time);

// A tool output with `content` and nothing read.
ToolOutput plain_output(Json content);

// Base of the project tools: a fixed spec and effect, overwrites false.
class BasicTool : public core::Tool {
 public:
  core::ToolSpec spec() const override { return {name(), description(), input_schema()}; }
  bool overwrites(const ToolContext&, const Json&) const override { return false; }

 protected:
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual Json input_schema() const = 0;
};

}  // namespace qm::tools
