// The tools a turn gets from the MCP servers, and the connected accounts
// the setup reads once for every step that needs them.
#pragma once

#include <vector>

#include "core/tool.h"
#include "desktop/turns/turn_setup.h"
#include "store/accounts.h"

namespace qm::desktop {

// The setup's connected accounts, read from its store on first use and kept
// in the input; a store that cannot be read gives none, so no connector's
// tools are offered.
const std::vector<store::ConnectedAccount>& setup_accounts(SetupInput& input);

// Whether the turn is limited to what a dashboard refresh may use.
bool refresh_only(const SetupInput& input);

// Appends the Notion server's tools for the turn (none without an enabled
// Notion account or without pinned schemas).
void add_mcp_tools(core::ToolList& tools, SetupInput& input);

}  // namespace qm::desktop
