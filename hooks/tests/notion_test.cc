/*
 * Checks the Notion lookups against one table: three yes-or-no answers and the list of argument
 * fields whose text leaves with the call. The loop puts each row's name to all four functions.
 * Names must match exactly, and an unknown one, the empty name included, gets false and an empty
 * list.
 */
#include "hooks/notion.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::hooks {
namespace {

TEST(NotionTables, Lookups) {
  // The info tools are a subset of the readers: the users, self and teams tools are readers
  // without being info. No row is both reader and writer.
  struct Row {
    const char* name;
    bool info, reader, writer;
    std::vector<std::string_view> egress;
  };
  const std::vector<Row> rows = {
      {"notion_search", true, true, false, {"query"}},
      {"notion_fetch", true, true, false, {}},
      {"notion_get_comments", true, true, false, {}},
      {"notion_get_users", false, true, false, {}},
      {"notion_get_self", false, true, false, {}},
      {"notion_get_teams", false, true, false, {}},
      {"notion_create_pages", false, false, true, {}},
      {"notion_update_page", false, false, true, {}},
      {"notion_move_pages", false, false, true, {}},
      {"notion_duplicate_page", false, false, true, {}},
      {"notion_create_database", false, false, true, {}},
      {"notion_update_database", false, false, true, {}},
      {"notion_create_comment", false, false, true, {}},
      // The server's hyphenated form and other cases find no row.
      {"notion-search", false, false, false, {}},
      {"Notion_search", false, false, false, {}},
      {"", false, false, false, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(notion_tool_info(row.name), row.info) << row.name;
    EXPECT_EQ(notion_tool_policy(row.name), row.reader) << row.name;
    EXPECT_EQ(notion_writes_out(row.name), row.writer) << row.name;
    const auto egress = notion_egress_fields(row.name);
    EXPECT_EQ(std::vector<std::string_view>(egress.begin(), egress.end()), row.egress) << row.name;
  }
}

}  // namespace
}  // namespace qm::hooks
