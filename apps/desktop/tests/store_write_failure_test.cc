// What a failed write of the store tells the user: the folder named where
// the user can act on it, the store's sentence otherwise.
#include "desktop/state/store_write_failure.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// Runs a table of store error codes through store_write_failure_text and compares each result with
// the exact sentence the user is to read.
TEST(StoreWriteFailureText, NamesTheDataFolderWhereTheUserCanAct) {
  // The path of the database file goes in, and the sentences name the folder that holds it,
  // without events.db. With no path the disk_full sentence drops the folder and the commas around
  // it.
  const std::filesystem::path db = "/home/ann/.local/share/Tolvane Co/events.db";
  struct Case {
    const char* code;
    std::optional<std::filesystem::path> db;
    std::string text;
  } cases[] = {
      {"disk_full", db,
       "The disk that holds Quenmoor's data folder, /home/ann/.local/share/Tolvane Co, is full, so "
       "Quenmoor couldn't save this chat. Free some space, then try again."},
      {"disk_full", std::nullopt,
       "The disk that holds Quenmoor's data folder is full, so Quenmoor couldn't save this chat. "
       "Free some space, then try again."},
      {"read_only", db,
       "Quenmoor's data folder, /home/ann/.local/share/Tolvane Co, can't be written to, so "
       "Quenmoor couldn't save this chat. Check its permissions, then try again."},
      {"permission_denied", db,
       "Quenmoor's data folder, /home/ann/.local/share/Tolvane Co, can't be written to, so "
       "Quenmoor couldn't save this chat. Check its permissions, then try again."},
      {"busy", db, "database is locked"},
      {"other", db, "database is locked"},
  };
  // Each case passes the same store message. The disk_full, read_only and permission_denied codes
  // replace it, while busy and other give it back unchanged even with a path at hand.
  for (const auto& c : cases)
    EXPECT_EQ(store_write_failure_text(c.code, "database is locked", c.db), c.text) << c.code;
}

}  // namespace
}  // namespace qm::desktop
