// What the sign-in tests share: a store that refuses the accounts list's
// writes, a consent address with one pair changed on the way, and the
// checks of a sign-in's answer and tab and of a disconnect's outcome.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/dispatcher.h"
#include "opener/opener.h"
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

// A sign-in's answer and the page its browser tab got: connected (the
// answer `status`) when `sentence` is empty, else refused with it ("*refused*":
// any sentence naming the store's refusal); the page holds `page`, with
// 400 for a state mismatch and 200 for everything else.
inline void expect_sign_in(const Answer& a, const qm::testing::OpenedPage& tab,
                           const std::string& sentence, const std::string& status,
                           const std::string& page) {
  if (sentence.empty()) {
    ASSERT_TRUE(a.ok()) << a.json_text();
    EXPECT_EQ(a.json_text(), status);
  } else if (sentence == "*refused*") {
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.value.get<std::string>().find("refused"), std::string::npos) << a.json_text();
  } else {
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.value.get<std::string>(), sentence);
  }
  EXPECT_EQ(tab.status, page == "State mismatch." ? 400 : 200) << tab.error;
  EXPECT_NE(tab.body.find(page), std::string::npos) << tab.body;
}

// A disconnect's outcome: done when `sentence` is empty, else refused with
// it ("*": any sentence naming the store's refusal).
template <class Error>
void expect_disconnect(const Result<void, Error>& done, const std::string& sentence) {
  if (sentence == "*") {
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().message.find("refused"), std::string::npos) << done.error().text();
  } else {
    EXPECT_EQ(done.ok() ? "" : done.error().message, sentence);
  }
}

}  // namespace qm::desktop::sign_in_steps
