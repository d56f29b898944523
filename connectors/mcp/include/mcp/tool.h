// The pinned tools of an MCP server as model tools: which a turn gets, the
// call through the connection's session with its one retry, and the text
// the model reads of a result (bounded, and always inside the untrusted
// wrapper). A turn's list is decided without I/O or waiting: a server's
// state is met when a tool is called.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "core/tool.h"
#include "mcp/connection.h"
#include "mcp/definition.h"
#include "store/accounts.h"

namespace qm::mcp {

inline constexpr size_t kMaxResultChars = 100000;
inline constexpr const char* kResultCut =
    "\n\n[The rest was cut: the reply was too long. Ask for a smaller part.]";

class McpTool final : public core::Tool {
 public:
  McpTool(std::shared_ptr<McpConnection> connection, const McpToolDef& def, Json input_schema)
      : connection_(std::move(connection)), def_(def), input_schema_(std::move(input_schema)) {}

  core::ToolSpec spec() const override;
  core::ToolEffect effect() const override { return core::ToolEffect::read_only; }
  bool overwrites(const core::ToolContext&, const Json&) const override { return false; }
  Result<core::ToolOutput, core::ToolError> call(core::ToolContext ctx, Json args,
                                                 CancellationToken stop) override;

  const McpToolDef& def() const { return def_; }

 private:
  std::shared_ptr<McpConnection> connection_;
  const McpToolDef& def_;
  Json input_schema_;
};

// The tools a turn gets from the connection's server.
core::ToolList turn_tools(const std::shared_ptr<McpConnection>& connection,
                          const std::vector<store::ConnectedAccount>& accounts, bool refresh_only);
// One tools/call through the session, connecting as needed, retried once
// after the server refused or ended the session.
Result<core::ToolOutput, McpFailure> call_tool(McpConnection& connection, const McpToolDef& row,
                                               const Json& arguments,
                                               const CancellationToken& stop);
// The result as the model reads it, before wrapping.
std::string tool_result_text(const Json& result);
core::ToolOutput tool_output(const McpServerDef& def, const McpToolDef& row, const Json& result);
// The account label in the probe tool's answer.
std::optional<std::string> workspace_name(std::string_view text);

std::shared_ptr<McpConnection> notion_server();
core::ToolList notion_tools(const std::vector<store::ConnectedAccount>& accounts,
                            bool refresh_only);

}  // namespace qm::mcp
