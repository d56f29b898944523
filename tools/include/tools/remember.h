// The remember tool: the model adds, replaces or removes one line of project
// memory, saved under the memory lock with the revision check. The tool
// holds the memory key, which is wiped when the tool goes.
#pragma once

#include <memory>

#include "core/tool.h"
#include "tools/memory.h"
#include "tools/tool_frame.h"

namespace qm::tools {

std::shared_ptr<core::Tool> make_remember_tool(MemoryKey key);

// The body, on the calling thread. `today` is the local date as YYYY-MM-DD.
ToolResult remember_call(const MemoryKey& key, const ToolContext& ctx, const Json& args,
                         const std::string& today);

// The cleaned one-line fact, or the refusal.
Result<std::string, std::string> clean_memory_fact(const Json& fact);

// The new memory text and the diff for one action.
struct MemoryEdit {
  std::string text;
  std::string diff;
};
Result<MemoryEdit, std::string> edit_memory_text(std::string_view text, const Json& args,
                                                 const std::string& today);

}  // namespace qm::tools
