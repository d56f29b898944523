/*
 * Checks the text forms of the stored notices and connected accounts by passing literal JSON in
 * and comparing the exact JSON, values or error text that comes out. The notice tests thread one
 * optional text through adding, marking seen and reading back, so each step works on the output of
 * the step before. The account tests read a list, compare it field by field and write it again
 * with the defaults filled in. No database is opened: everything here is strings and values.
 */
#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/notices.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::notices_accounts_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Instant t(int s) { return Instant(seconds(1767225600 + s)); }  // 2026-01-01T00:00:00Z + s

TEST(Notices, RepeatSuppressedKindsWaitUntilSeen) {
  auto text = add_notice_to_text(std::nullopt, AppNoticeKind::connections_reset, t(0));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"kind":"connections_reset","at":"2026-01-01T00:00:00Z","seen":false}])");
  // The stored notice is still unseen, so adding the same kind again gives no text at all instead
  // of an unchanged copy.
  EXPECT_FALSE(add_notice_to_text(text, AppNoticeKind::connections_reset, t(1)));
  text = mark_seen_text(text, {AppNoticeKind::connections_reset});
  text = add_notice_to_text(text, AppNoticeKind::connections_reset, t(2));
  ASSERT_TRUE(text);
  // Marking seen keeps the old entry and only lifts the suppression, so the notice from t(0) and
  // the one from t(2) are both listed.
  EXPECT_EQ(notices_or_empty(text).size(), 2u);
  // Other kinds are added every time.
  auto twice = add_notice_to_text(add_notice_to_text(std::nullopt, AppNoticeKind::signed_out, t(0)),
                                  AppNoticeKind::signed_out, t(1));
  EXPECT_EQ(notices_or_empty(twice).size(), 2u);
}

TEST(Notices, KeepsTheNewest50) {
  std::optional<std::string> text;
  for (int i = 1; i <= 51; ++i)
    text = add_notice_to_text(text, AppNoticeKind::database_moved_aside, t(i));
  auto list = notices_or_empty(text);
  // 51 notices went in at t(1) to t(51). The one from t(1) is dropped, and the rest stay oldest
  // first.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().at, t(2));
  EXPECT_EQ(list.back().at, t(51));
}

TEST(Notices, ReadsToleratingWhatItMust) {
  // 01:00 at +01:00 is midnight UTC, which is how it is written back below. The absent `seen`
  // reads as false.
  auto list = notices_or_empty(R"([{"kind":"from_the_future","at":"2026-01-01T01:00:00+01:00"}])");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, AppNoticeKind::unknown);
  EXPECT_FALSE(list[0].seen);
  EXPECT_EQ(notices_json(list), R"([{"kind":"unknown","at":"2026-01-01T00:00:00Z","seen":false}])");
  // One bad entry empties the whole list. In order: no time, a time that can't be parsed, an
  // object in place of the list, cut-off JSON, a number for `seen`, and a repeated key.
  for (const char* unreadable :
       {R"([{"kind":"signed_out"}])", R"([{"kind":"signed_out","at":"yesterday"}])",
        R"({"kind":"signed_out"})", "[",
        R"([{"kind":"signed_out","at":"2026-01-01T00:00:00Z","seen":1}])",
        R"([{"kind":"signed_out","kind":"signed_out","at":"2026-01-01T00:00:00Z"}])"}) {
    EXPECT_TRUE(notices_or_empty(std::string(unreadable)).empty()) << unreadable;
  }
  EXPECT_EQ(mark_seen_text(std::string("not json"), {AppNoticeKind::signed_out}), "[]");
  const std::string one = R"([{"kind":"signed_out","at":"2026-01-01T00:00:00.250Z","seen":false}])";
  EXPECT_EQ(mark_seen_text(one, {}), one);
  EXPECT_EQ(app_notice_kind_text(AppNoticeKind::scheduled_run_not_recorded),
            "scheduled_run_not_recorded");
}

TEST(Notices, TimesCarryAFractionOnlyWhenThereIsOne) {
  auto text = add_notice_to_text(std::nullopt, AppNoticeKind::signed_out, t(0) + milliseconds(7));
  EXPECT_EQ(*text, R"([{"kind":"signed_out","at":"2026-01-01T00:00:00.007Z","seen":false}])");
}

TEST(Accounts, ReadsAndWritesTheList) {
  auto list = read_accounts(
      R"([{"provider":"google","account_id":"A@x.com","email":"a@x.com","connected_at":"2025"},
          {"provider":"microsoft","account_id":"id","email":"b@y.com","label":"Work","scopes":["mail"],
           "connected_at":"2026","enabled":false,"extra":1}])");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // Absent `label`, `scopes` and `enabled` read as none, empty and true, and the capital in the
  // account id is kept.
  EXPECT_EQ((*list)[0],
            (ConnectedAccount{"google", "A@x.com", "a@x.com", std::nullopt, {}, "2025", true}));
  EXPECT_EQ(
      accounts_json(*list),
      R"([{"provider":"google","account_id":"A@x.com","email":"a@x.com","label":null,"scopes":[],"connected_at":"2025","enabled":true},)"
      R"({"provider":"microsoft","account_id":"id","email":"b@y.com","label":"Work","scopes":["mail"],"connected_at":"2026","enabled":false}])");
  // Letter case is ignored for the account but counts for the provider.
  EXPECT_TRUE((*list)[0].is("google", "a@X.COM"));
  EXPECT_FALSE((*list)[0].is("Google", "a@x.com"));
  // `connected_at` is required, `enabled` may be absent but not null, and a second value after the
  // list is refused.
  for (const char* bad :
       {R"([{"provider":"google","account_id":"a","email":"a"}])", R"({})",
        R"([{"provider":"google","account_id":"a","email":"a","connected_at":"x","enabled":null}])",
        R"([] [])"}) {
    EXPECT_FALSE(read_accounts(bad).ok()) << bad;
  }
}

TEST(Accounts, ReadsTheOldGoogleRow) {
  auto a = read_legacy_google(R"({"email":"me@x.com","connected_at":"2024-01-01"})");
  ASSERT_TRUE(a.ok());
  // The old row has no account id, so its email fills both fields.
  EXPECT_EQ(*a, (ConnectedAccount{
                    "google", "me@x.com", "me@x.com", std::nullopt, {}, "2024-01-01", true}));
  EXPECT_FALSE(read_legacy_google(R"({"connected_at":"2024"})").ok());
  EXPECT_FALSE(read_legacy_google("\"me@x.com\"").ok());
}

TEST(Accounts, Labels) {
  const std::string forty(40, 'x');
  EXPECT_EQ(*normalize_label(forty), forty);
  EXPECT_EQ(*normalize_label("  " + forty + " "), forty);
  EXPECT_EQ(normalize_label(forty + "y").error(), "a label can be at most 40 characters");
  EXPECT_EQ(*normalize_label("   "), std::nullopt);
  // Control characters are dropped, not turned into spaces. U+0085 counts as one, though it takes
  // two bytes in UTF-8.
  EXPECT_EQ(*normalize_label("Work\tmail"), "Workmail");
  EXPECT_EQ(*normalize_label("Work\nmail\u0085"), "Workmail");
  // The length is taken after the clean-up: 41 characters go in, 40 remain, and the label passes.
  EXPECT_EQ(*normalize_label(std::string(40, 'x') + "\x01"), forty);
}

}  // namespace
}  // namespace qm::store::notices_accounts_test
