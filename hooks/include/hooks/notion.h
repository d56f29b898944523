// The Notion connection's tool table as the policy hooks read it: which
// tools read workspace content, which write, which are offered, and which
// arguments leave the computer. Lookups by the exact model-facing name
// ("notion_search"); the server's hyphenated names are not keys. Pure
// functions over a constant table, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace qm::hooks {

// The argument names whose text must be masked; empty when there is no row.
std::span<const std::string_view> notion_egress_fields(std::string_view tool);
// Offered, status 1, and no writing kind.
bool notion_tool_info(std::string_view tool);
// A row with a reading kind (offered or not).
bool notion_tool_policy(std::string_view tool);
// A row with a writing kind.
bool notion_writes_out(std::string_view tool);

}  // namespace qm::hooks
