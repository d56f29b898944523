#include "desktop/turns/mcp_turn_tools.h"

#include "mcp/tool.h"
#include "store/store.h"

namespace qm::desktop {

const std::vector<store::ConnectedAccount>& setup_accounts(SetupInput& input) {
  if (!input.accounts) {
    input.accounts.emplace();
    if (input.store) {
      auto read = input.store->connected_accounts();
      if (read.ok()) *input.accounts = std::move(*read);
    }
  }
  return *input.accounts;
}

bool refresh_only(const SetupInput& input) { return input.refresh_scope.has_value(); }

void add_mcp_tools(core::ToolList& tools, SetupInput& input) {
  for (auto& tool : mcp::notion_tools(setup_accounts(input), refresh_only(input)))
    tools.push_back(std::move(tool));
}

}  // namespace qm::desktop
