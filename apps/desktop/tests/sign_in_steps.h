// What the sign-in tests share: a store that refuses the accounts list's
// writes, and a consent address with one pair changed on the way.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/store.h"

namespace qm::desktop::sign_in_steps {

// Makes the store refuse every write of the accounts list (a trigger on
// the writer's own connection), or takes that back.
inline void refuse_account_writes(store::Store& store, bool refuse) {
  auto done = store.with_connection([refuse](store::Connection& db) {
    if (!refuse) {
      (void)db.execute("DROP TRIGGER IF EXISTS temp.qm_refuse_insert");
      return db.execute("DROP TRIGGER IF EXISTS temp.qm_refuse_update");
    }
    for (const char* op : {"insert", "update"}) {
      auto made = db.execute(std::string("CREATE TEMP TRIGGER qm_refuse_") + op + " BEFORE " + op +
                             " ON kv WHEN NEW.key = 'connections.accounts' BEGIN SELECT "
                             "RAISE(ABORT, 'the disk refused the write'); END");
      if (!made.ok()) return made;
    }
    return Result<void, store::StoreError>();
  });
  ASSERT_TRUE(done.ok()) << done.error().full_text();
}

// The address with the value of the pair `key` (not the first) replaced.
inline std::string replace_pair(std::string url, const std::string& key, const std::string& value) {
  const auto at = url.find("&" + key + "=");
  const auto end = url.find('&', at + 1);
  return url.substr(0, at) + "&" + key + "=" + value + url.substr(end);
}

}  // namespace qm::desktop::sign_in_steps
