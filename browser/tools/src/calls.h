// The calls of the browser tools, each with what it reads of the chat.
#pragma once

#include "browser_tools/browser_tools.h"

namespace qm::browser::tools {

// Declares the work behind each browser tool as free functions, which BrowserTool::call picks
// between by kind. They share the manager and the tool context, and hand back a ToolResult. A call
// gets the arguments only if its tool has properties in its spec, and a stop token unless it lists
// the tabs or hands over to the user. Four also take the log by reference, so their caller must
// hold a non-null sink.
ToolResult open_page(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                     const Json& args, const CancellationToken& stop);
ToolResult click_call(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                      const Json& args, const CancellationToken& stop);
ToolResult type_call(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                     const Json& args, const CancellationToken& stop);
ToolResult select_call(core::EventSink& log, BrowserManager& manager, const ToolContext& ctx,
                       const Json& args, const CancellationToken& stop);
ToolResult scroll_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                       const CancellationToken& stop);
ToolResult snapshot_call(BrowserManager& manager, const ToolContext& ctx,
                         const CancellationToken& stop);
ToolResult back_call(BrowserManager& manager, const ToolContext& ctx,
                     const CancellationToken& stop);
// Takes no log, because BrowserTool::overwrites answers true for uploads whatever the chat has
// read.
ToolResult upload_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                       const CancellationToken& stop);
ToolResult tabs_call(BrowserManager& manager, const ToolContext& ctx);
ToolResult switch_tab_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                           const CancellationToken& stop);
ToolResult close_tab_call(BrowserManager& manager, const ToolContext& ctx, const Json& args,
                          const CancellationToken& stop);
ToolResult request_user_call(BrowserManager& manager, const ToolContext& ctx, const Json& args);

}  // namespace qm::browser::tools
