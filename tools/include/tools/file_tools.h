// The model's project file tools: list_files, read_file, search_files,
// rename_file and delete_file, and the guards other features share
// (risky extensions, the approval for replacing). Tool objects hold no
// state; their bodies run on a worker thread and may run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/tool.h"
#include "tools/tool_frame.h"

namespace qm::tools {

std::shared_ptr<core::Tool> make_list_files_tool();
std::shared_ptr<core::Tool> make_read_file_tool();
std::shared_ptr<core::Tool> make_search_files_tool();
std::shared_ptr<core::Tool> make_rename_file_tool();
std::shared_ptr<core::Tool> make_delete_file_tool();

// The bodies, callable directly on the current thread.
ToolResult list_files_call(const ToolContext& ctx, const Json& args);
ToolResult read_file_call(const ToolContext& ctx, const Json& args);
ToolResult search_files_call(const ToolContext& ctx, const Json& args);
ToolResult rename_file_call(const ToolContext& ctx, const Json& args);
ToolResult delete_file_call(const ToolContext& ctx, const Json& args);

// The lowercased extension of the path's file name, trailing dots and
// blanks dropped; nothing when the name has no ".".
std::optional<std::string> risky_extension(std::string_view path);
bool is_risky_extension(std::string_view extension);
// The refusal for opening a page, program or script in another app.
std::optional<std::string> is_risky_to_open(std::string_view path);
std::optional<std::string> rename_extension_rule(std::string_view from, std::string_view to);
// True when replacing was asked for and approved, false when not asked for.
Result<bool, std::string> approval_for_replace(const ToolContext& ctx, const Json& args);

}  // namespace qm::tools
