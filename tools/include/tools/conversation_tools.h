// ask_user and task_list: the two tools that only talk to the user. Neither
// blocks; their calls answer at once. The turn engine handles ask_user calls
// itself (the card pauses the turn) and records task_list results.
#pragma once

#include <memory>

#include "core/tool.h"
#include "tools/tool_frame.h"

namespace qm::tools {

std::shared_ptr<core::Tool> make_ask_user_tool();
std::shared_ptr<core::Tool> make_task_list_tool();

}  // namespace qm::tools
