/*
 * Checks the stored list of connected accounts and the stored notices, both kept as JSON text
 * under keys of a key-value table. Each test opens its own database, plants raw rows with kv_set
 * where it needs old or broken data, and calls the account or notice functions. It then looks at
 * two things: what those functions return, and through stored() what they left in the row. The
 * second matters because a plain read of the accounts can itself write, by folding an old row or
 * adding a notice.
 */
#include <gtest/gtest.h>

#include "feature_db.h"
#include "store/accounts.h"
#include "store/event_log.h"
#include "store/notices.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::connections_test {
namespace {

using namespace qm::store::testing;

ConnectedAccount account(const char* provider, const char* id, const char* email = "a@x.com") {
  return ConnectedAccount{provider, id, email, std::nullopt, {"mail"}, "2025-01-01T00:00:00Z",
                          true};
}

std::string stored(Connection& db, std::string_view key) {
  auto v = kv_get(db, key);
  return v.ok() && *v ? **v : "<none>";
}

TEST(Connections, NothingStoredReadsEmptyAndWritesNothing) {
  auto db = open_db();
  EXPECT_TRUE(connected_accounts(db.get())->empty());
  EXPECT_EQ(stored(db.get(), kAccountsKey), "<none>");
}

TEST(Connections, FoldsTheOldGoogleRowOnce) {
  auto db = open_db();
  ASSERT_TRUE(
      kv_set(db.get(), kLegacyGoogleKey, R"({"email":"me@x.com","connected_at":"2024-05-01"})")
          .ok());
  auto list = connected_accounts(db.get());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The old row carries only an email and a time: the email doubles as the account id, and the
  // account comes out enabled, with no label or scopes.
  EXPECT_EQ(
      (*list)[0],
      (ConnectedAccount{"google", "me@x.com", "me@x.com", std::nullopt, {}, "2024-05-01", true}));
  EXPECT_EQ(stored(db.get(), kLegacyGoogleKey), "<none>");
  EXPECT_EQ(
      stored(db.get(), kAccountsKey),
      R"([{"provider":"google","account_id":"me@x.com","email":"me@x.com","label":null,"scopes":[],"connected_at":"2024-05-01","enabled":true}])");

  // Valid JSON, but a bare string instead of an object: the old row is dropped and an empty list
  // is written, so the fold isn't tried again.
  auto unreadable = open_db();
  ASSERT_TRUE(kv_set(unreadable.get(), kLegacyGoogleKey, "\"me@x.com\"").ok());
  EXPECT_TRUE(connected_accounts(unreadable.get())->empty());
  EXPECT_EQ(stored(unreadable.get(), kAccountsKey), "[]");
  EXPECT_EQ(stored(unreadable.get(), kLegacyGoogleKey), "<none>");

  // Removing an account that is not there still folds the old row.
  auto remove = open_db();
  ASSERT_TRUE(
      kv_set(remove.get(), kLegacyGoogleKey, R"({"email":"me@x.com","connected_at":"2024"})").ok());
  EXPECT_FALSE(*remove_connected_account(remove.get(), "microsoft", "me@x.com"));
  EXPECT_EQ(connected_accounts(remove.get())->size(), 1u);

  // When both exist, the list wins and the old row stays untouched.
  auto both = open_db();
  ASSERT_TRUE(
      kv_set(both.get(), kLegacyGoogleKey, R"({"email":"old@x.com","connected_at":"2024"})").ok());
  // Even an empty list counts as existing, so the old account must not come back through it.
  ASSERT_TRUE(kv_set(both.get(), kAccountsKey, "[]").ok());
  EXPECT_TRUE(connected_accounts(both.get())->empty());
  EXPECT_NE(stored(both.get(), kLegacyGoogleKey), "<none>");
}

TEST(Connections, AnUnreadableListResetsWithOneNoticeWhileUnseen) {
  auto db = open_db();
  // This parses as JSON but lacks the label, scopes, connected_at and enabled fields.
  const std::string broken = R"([{"provider":"google","account_id":"a","email":"a"}])";
  ASSERT_TRUE(kv_set(db.get(), kAccountsKey, broken).ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(connected_accounts(db.get())->empty());
  EXPECT_EQ(stored(db.get(), kAccountsKey), broken);  // kept until the next save
  EXPECT_EQ(notices(db.get())->size(), 1u);
  ASSERT_TRUE(mark_notices_seen(db.get(), {AppNoticeKind::connections_reset}).ok());
  // The first notice is now seen, so another failed read adds a second one behind it.
  EXPECT_TRUE(connected_accounts(db.get())->empty());
  auto list = *notices(db.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].seen);
  EXPECT_FALSE(list[1].seen);
  ASSERT_TRUE(save_connected_account(db.get(), account("google", "a")).ok());
  EXPECT_EQ(connected_accounts(db.get())->size(), 1u);
}

TEST(Connections, SaveReplacesInPlaceByProviderAndCaselessId) {
  auto db = open_db();
  ASSERT_TRUE(save_connected_account(db.get(), account("google", "Ann@X.com")).ok());
  ASSERT_TRUE(save_connected_account(db.get(), account("microsoft", "ann@x.com")).ok());
  // Differs from the first id only in case, so it takes over slot 0 with the new email; the
  // microsoft entry with the same id stays separate.
  ASSERT_TRUE(save_connected_account(db.get(), account("google", "ann@x.COM", "new@x.com")).ok());
  auto list = *connected_accounts(db.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].provider, "google");
  EXPECT_EQ(list[0].email, "new@x.com");
  EXPECT_EQ(list[1].provider, "microsoft");

  auto removed = remove_connected_account(db.get(), "google", "ANN@x.com");
  ASSERT_TRUE(removed.ok() && *removed);
  EXPECT_EQ((*removed)->email, "new@x.com");
  EXPECT_EQ(connected_accounts(db.get())->size(), 1u);
}

TEST(Connections, UpdatesLabelAndSwitch) {
  auto db = open_db();
  ASSERT_TRUE(save_connected_account(db.get(), account("google", "a")).ok());
  // The outer spaces are trimmed and the tab is removed, not turned into a space.
  auto updated = update_connection(db.get(), "google", "A", std::string("  Work\tmail  "), false);
  ASSERT_TRUE(updated.ok()) << updated.error().full_text();
  EXPECT_EQ(updated->label, "Workmail");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ((*connected_accounts(db.get()))[0], *updated);
  // An absent label or switch means leave it as it is, whereas the blank label below clears the
  // stored one.
  auto unchanged = update_connection(db.get(), "google", "a", std::nullopt, std::nullopt);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, *updated);
  auto cleared = update_connection(db.get(), "google", "a", std::string("   "), std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->label, std::nullopt);

  auto too_long = update_connection(db.get(), "google", "a", std::string(41, 'x'), std::nullopt);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().headline(), "a label can be at most 40 characters");
  auto missing = update_connection(db.get(), "microsoft", "Nobody@x.com", std::nullopt, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().headline(), "Nobody@x.com is not connected");
  // SQLite returns 1 here only outside a transaction, so the refused updates left none open.
  EXPECT_EQ(sqlite3_get_autocommit(db.get().raw()), 1);
}

TEST(Connections, NoticesOnTheConnection) {
  auto db = open_db();
  EXPECT_TRUE(notices(db.get())->empty());
  ASSERT_TRUE(store_notice(db.get(), AppNoticeKind::database_moved_aside).ok());
  ASSERT_TRUE(store_notice(db.get(), AppNoticeKind::database_moved_aside).ok());
  ASSERT_TRUE(store_notice(db.get(), AppNoticeKind::scheduled_run_not_started).ok());
  ASSERT_TRUE(store_notice(db.get(), AppNoticeKind::scheduled_run_not_started).ok());
  // Four stores leave three notices: one of the repeats was not added again.
  EXPECT_EQ(notices(db.get())->size(), 3u);
  ASSERT_TRUE(kv_set(db.get(), kNoticesKey, "garbage").ok());
  EXPECT_TRUE(notices(db.get())->empty());
  // Even with no kinds to mark, the call replaces the unreadable text with an empty list.
  ASSERT_TRUE(mark_notices_seen(db.get(), {}).ok());
  EXPECT_EQ(stored(db.get(), kNoticesKey), "[]");
}

}  // namespace
}  // namespace qm::store::connections_test
