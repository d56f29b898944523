/*
 * Answers the hooks' questions about Notion tools from one constant table. Each public function
 * finds the row by exact name and tests its columns; a name without a row gives false or an empty
 * span. Adding a tool therefore means adding a row, with no change to the functions.
 */
#include "hooks/notion.h"

#include <array>
#include <vector>

namespace qm::hooks {
namespace {

// The columns of the Notion server definition's tool table that the hooks
// read. Kinds: 0 reads workspace content into the chat; 1 and 2 write.
struct NotionRow {
  std::string_view name;
  std::vector<int> kinds;
  bool offered;
  int status;
  std::vector<std::string_view> egress_fields;
};

// Built once, on first use, and never changed afterwards. The row pointers and spans handed out
// below stay valid because of that.
const std::vector<NotionRow>& rows() {
  static const std::vector<NotionRow> kRows = {
      {"notion_search", {0}, true, 1, {"query"}},
      {"notion_fetch", {0}, true, 1, {}},
      {"notion_get_comments", {0}, true, 1, {}},
      {"notion_get_users", {0}, false, 0, {}},
      {"notion_get_self", {0}, false, 0, {}},
      {"notion_get_teams", {0}, false, 0, {}},
      {"notion_create_pages", {1, 2}, false, 0, {}},
      {"notion_update_page", {1, 2}, false, 0, {}},
      {"notion_move_pages", {1, 2}, false, 0, {}},
      {"notion_duplicate_page", {1, 2}, false, 0, {}},
      {"notion_create_database", {1, 2}, false, 0, {}},
      {"notion_update_database", {1, 2}, false, 0, {}},
      {"notion_create_comment", {1, 2}, false, 0, {}},
  };
  return kRows;
}

const NotionRow* find_row(std::string_view tool) {
  for (const NotionRow& row : rows()) {
    if (row.name == tool) return &row;
  }
  return nullptr;
}

// `writing` picks the group to look for: kinds {1, 2} match true and not false, {0} the reverse.
bool has_kind(const NotionRow& row, bool writing) {
  for (int kind : row.kinds) {
    if (writing ? (kind == 1 || kind == 2) : kind == 0) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> notion_egress_fields(std::string_view tool) {
  const NotionRow* row = find_row(tool);
  if (row == nullptr) return {};
  return row->egress_fields;
}

// Narrower than notion_tool_policy: notion_get_users has a reading kind but is not offered, so it
// gives false here and true there.
bool notion_tool_info(std::string_view tool) {
  const NotionRow* row = find_row(tool);
  return row != nullptr && row->offered && row->status == 1 && !has_kind(*row, true);
}

bool notion_tool_policy(std::string_view tool) {
  const NotionRow* row = find_row(tool);
  return row != nullptr && has_kind(*row, false);
}

bool notion_writes_out(std::string_view tool) {
  const NotionRow* row = find_row(tool);
  return row != nullptr && has_kind(*row, true);
}

}  // namespace qm::hooks
