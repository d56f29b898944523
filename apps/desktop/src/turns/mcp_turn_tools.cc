#include "desktop/turns/mcp_turn_tools.h"

#include "mail/accounts.h"
#include "mcp/tool.h"
#include "store/store.h"

namespace qm::desktop {

const std::vector<store::ConnectedAccount>& setup_accounts(SetupInput& input) {
  if (!input.accounts) {
    input.accounts.emplace();
    // A failed read is logged and leaves the turn without account tools.
    if (input.store) *input.accounts = mail::connected_accounts(*input.store);
  }
  return *input.accounts;
}

bool refresh_only(const SetupInput& input) { return input.refresh_scope.has_value(); }

void add_mcp_tools(core::ToolList& tools, SetupInput& input) {
  for (auto& tool : mcp::notion_tools(setup_accounts(input), refresh_only(input)))
    tools.push_back(std::move(tool));
}

}  // namespace qm::desktop
