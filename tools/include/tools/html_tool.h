// create_html: the model writes a self-contained HTML page into the
// project. The page must pass validate_html_page before anything else is
// looked at, a new page never overwrites a file, and with `replace` true
// and the user's approval an existing page is replaced, its previous
// version moved to the project trash. The tool holds no state; its body
// runs on the engine's blocking worker.
#pragma once

#include <memory>

#include "base/cancellation.h"
#include "core/tool.h"
#include "tools/tool_frame.h"

namespace qm::tools {

// The body: {bytes, path, [previous_version], replaced, sha256}, or the
// first refusal; nothing is written on a refusal.
ToolResult save_html_page(const ToolContext& ctx, const Json& args, const CancellationToken& stop);

std::shared_ptr<core::Tool> make_create_html_tool();

}  // namespace qm::tools
