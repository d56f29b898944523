/*
 * Checks that the record of disconnected accounts and the access-token cache both treat spellings
 * of an address that differ only in letter case as one account.
 */
#include "connectors_google/records.h"

#include <gtest/gtest.h>

namespace qm::connectors::google::records_test {
namespace {

TEST(GoogleRecords, OneEntryPerAddressWhateverItsLetterCase) {
  DisconnectedAccounts record;
  record.mark("Ada@Example.com", "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(record.contains("ada@example.COM"));
  EXPECT_FALSE(record.contains("bob@example.com"));
  store::ConnectedAccount same, again;
  same.email = "ada@example.com";
  same.connected_at = "2026-01-01T00:00:00+00:00";
  // The connection time equals the recorded one, so this is the connection that was ended and its
  // mark must stay. Only a later time, as in the next call, counts as a reconnection.
  record.forget_reconnected({same});
  EXPECT_TRUE(record.contains("Ada@Example.com")) << "the disconnected connection itself";
  again = same;
  again.connected_at = "2026-02-01T00:00:00+00:00";
  record.forget_reconnected({again});
  EXPECT_FALSE(record.contains("Ada@Example.com")) << "connected again since";

  cache_google_token("Cy@Example.com", "t", 3600);
  EXPECT_EQ(google_token_cache().get(account_key("cy@example.com")), "t");
  // A third spelling removes the entry stored under the first.
  forget_google_token("CY@example.com");
  EXPECT_EQ(google_token_cache().get(account_key("cy@example.com")), std::nullopt);
}

}  // namespace
}  // namespace qm::connectors::google::records_test
